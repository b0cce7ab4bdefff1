#include "home/watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace veltrane::home {

Watch::Watch(std::span<const WatchedFile> files) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  constexpr uint32_t kMask =
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;
  bool watching = false;
  for (const WatchedFile& file : files.first(std::min(files.size(), kMaxFiles))) {
    // The kernel gives a directory watched twice the same watch descriptor.
    int directory_watch = ::inotify_add_watch(fd_, file.dir.c_str(), kMask);
    watching = watching || directory_watch >= 0;
    files_.push_back(Entry{directory_watch, file.name, file.directory_counts});
  }
  if (!watching) {
    ::close(fd_);
    fd_ = -1;
  }
}

Watch::~Watch() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t Watch::drain() {
  uint64_t changed = 0;
  if (fd_ < 0) return changed;
  const uint64_t every =
      files_.size() == kMaxFiles ? ~uint64_t{0} : (uint64_t{1} << files_.size()) - 1;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return changed;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
        changed = every;
        continue;
      }
      std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      const bool directory_changed = name.empty() && (event->mask & IN_ATTRIB) != 0;
      for (size_t i = 0; i < files_.size(); ++i) {
        const Entry& file = files_[i];
        if (event->wd != file.directory_watch) continue;
        if (name == file.name || (file.directory_counts && directory_changed)) {
          changed |= uint64_t{1} << i;
        }
      }
    }
  }
}

}  // namespace veltrane::home
