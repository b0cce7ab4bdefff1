// directory: where the files beside the executable live: api.json (the
// store, store/store_file.h), credentials.json (access/credentials.h) and the
// store's lock. The one place that decides it: beside the running executable,
// or in the directory that the caller names (veltrane-catalogue --dir).
//
// Paths are strings; the directory is read afresh from the system on every
// call, so a caller that locates again sees a directory moved meanwhile.
// Errors are Error values carrying the system's message, e.g. "No such file
// or directory (os error 2)". Thread-safe (no state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace veltrane::home {

// The directory: `dir` when given (made absolute, its symlinks resolved),
// else that of the running executable (the executable's own symlinks
// resolved, so a symlink to the executable does not count). Error: `dir` is
// no directory that can be resolved ("No such file or directory (os error
// 2)", "Not a directory (os error 20)"); "cannot determine the executable's
// path: REASON" when the system cannot report it.
Result<std::string> locate(const std::optional<std::string>& dir = std::nullopt);

// The path of the file `name` in the directory `dir`.
std::string path_in(std::string_view dir, std::string_view name);

// The directory part of `path`: "." when it has none, "/" for a name at
// the root.
std::string parent_of(const std::string& path);

}  // namespace veltrane::home
