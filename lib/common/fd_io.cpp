#include "common/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

namespace veltrane {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<std::string> read_whole_file(const std::string& path, std::size_t limit) {
  const bool standard_input = path == "-";
  const int fd = standard_input ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_message(errno));
  std::string text;
  char buffer[65536];
  int err = 0;
  bool too_large = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (static_cast<std::size_t>(n) > limit - text.size()) {
      too_large = true;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!standard_input) ::close(fd);
  if (err != 0) return make_error(os_error_message(err));
  if (too_large) return make_error("larger than " + std::to_string(limit) + " bytes");
  return text;
}

}  // namespace veltrane
