// directory: where the files beside the executable live: api.json (the
// store, store/store_file.h), credentials.json (access/credentials.h) and the
// store's lock. The one place that decides it, in this order:
// - the directory that the caller names (veltrane-catalogue --dir);
// - $VELTRANE_HOME, when set and not empty;
// - beside the running executable, when api.json is there (a symlink
//   counts) or this process may write in that directory;
// - else $XDG_DATA_HOME/veltrane, or ~/.local/share/veltrane when
//   XDG_DATA_HOME is unset, empty or not absolute. Missing directories on
//   that path are created with mode 700 (XDG's rule), whatever the umask.
//
// Paths are strings; the directory is decided afresh from the system on every
// call, so a caller that locates again sees a directory moved meanwhile.
// locate() names a data-home directory in one INFO line, the first time in
// the process that it answers one. Errors are Error values carrying the
// system's message, e.g. "No such file or directory (os error 2)".
// Thread-safe (no state but the flag of that line).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace veltrane::home {

// The store's file name.
inline constexpr std::string_view kStoreFileName = "api.json";
// The variable that names the directory.
inline constexpr std::string_view kHomeVariable = "VELTRANE_HOME";

// Which rule gave the directory.
enum class Source { kGiven, kHomeVariable, kExecutable, kDataHome };

struct Located {
  std::string dir;  // absolute, symlinks resolved
  Source source = Source::kExecutable;
  bool created = false;  // kDataHome: this call made the directory
  // kDataHome: the line that names it, e.g. "catalogue directory:
  // /home/u/.local/share/veltrane (created), since /usr/bin, the
  // executable's directory, holds no api.json and is not writable".
  std::string notice;
};

// The directory by the rules above (`dir` first, when given). Errors: a
// given or VELTRANE_HOME directory that cannot be resolved ("No such file or
// directory (os error 2)", "Not a directory (os error 20)"; VELTRANE_HOME's
// prefixed "VELTRANE_HOME=DIR: "); "cannot determine the executable's path:
// REASON"; "cannot make the catalogue directory DIR: REASON"; no data home
// when HOME is unset too.
Result<Located> find(const std::optional<std::string>& dir = std::nullopt);

// find()'s directory; the first data-home directory of the process is named
// in one INFO line.
Result<std::string> locate(const std::optional<std::string>& dir = std::nullopt);

// The path of the file `name` in the directory `dir`.
std::string path_in(std::string_view dir, std::string_view name);

// The directory part of `path`: "." when it has none, "/" for a name at
// the root.
std::string parent_of(const std::string& path);

}  // namespace veltrane::home
