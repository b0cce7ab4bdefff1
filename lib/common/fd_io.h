// Blocking whole-buffer writes to a file descriptor. Thread-safe (no state).
#pragma once

#include <string_view>

namespace veltrane {

// Writes all of `data` to `fd`, retrying on EINTR and short writes. Returns
// 0, or the errno of the first failed write (EAGAIN included: for a
// non-blocking descriptor that is full, the caller decides how to wait).
int write_all(int fd, std::string_view data);

}  // namespace veltrane
