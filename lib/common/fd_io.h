// Blocking whole-buffer writes to a file descriptor, and whole-file reads.
// Thread-safe (no state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace veltrane {

// Writes all of `data` to `fd`, retrying on EINTR and short writes. Returns
// 0, or the errno of the first failed write (EAGAIN included: for a
// non-blocking descriptor that is full, the caller decides how to wait).
int write_all(int fd, std::string_view data);

// The whole content of the file at `path`, or of standard input for "-",
// read to its end. Error: the errno text of the open or of a failed read
// (os_error_message), or "larger than LIMIT bytes" once more than `limit`
// bytes have come.
Result<std::string> read_whole_file(const std::string& path, std::size_t limit = SIZE_MAX);

}  // namespace veltrane
