#include "home/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "home/directory.h"

namespace veltrane::home {
namespace {

constexpr int kMaxSymlinks = 40;

Error os_error(int err) { return make_error(os_error_message(err)); }

}  // namespace

Stamp stamp_of(const struct stat& st) {
  return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
               static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

Result<Stamp> stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return stamp_of(st);
}

Result<Content> read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  Content content;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  content.stamp = stamp_of(st);
  content.mode = static_cast<uint32_t>(st.st_mode & 07777);
  content.owner = static_cast<uint32_t>(st.st_uid);
  // Sized from the file's length (+1 sees the end in one pass); a file that
  // grows meanwhile is read to its end.
  Bytes& text = content.text;
  text.reserve(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1
                                                     : size_t{65536});
  for (;;) {
    char* room = text.room(1);
    ssize_t n = ::read(fd, room, text.spare());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    text.commit(static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<std::string> follow_symlinks(std::string path) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (hops == kMaxSymlinks) return os_error(ELOOP);
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return os_error(errno);
    if (static_cast<size_t>(n) == target.size()) continue;  // grew meanwhile: look again
    target.resize(static_cast<size_t>(n));
    path = target.starts_with('/') ? target : parent_of(path) + "/" + target;
  }
}

}  // namespace veltrane::home
