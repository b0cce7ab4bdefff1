// watch: one inotify descriptor over the files beside the executable, for
// everyone who reloads one of them (the server's reloads: api.json for the
// store, credentials.json for the credentials). The watch knows names and
// directories only: each user says which files it reads, and drain() says
// which of them may have changed.
//
// A file is watched through its directory (creating, replacing, editing,
// removing or renaming the name, and a change of its mode or owner), so a
// file that does not exist yet is watched too. Events that the kernel could
// not queue count as a change of every file.
//
// Not copyable; closes its descriptor when destroyed. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veltrane::home {

// A file that a Watch reports: `name` in the directory `dir`.
struct WatchedFile {
  std::string dir;
  std::string name;
  // A change of the mode or owner of `dir` itself counts as one of the file
  // (for a file whose trust depends on its directory).
  bool directory_counts = false;
};

class Watch {
 public:
  // The most files one watch reports.
  static constexpr size_t kMaxFiles = 64;

  Watch() = default;
  // Watches the directories of `files` (at most kMaxFiles; the rest are not
  // watched). Several files may share a directory.
  explicit Watch(std::span<const WatchedFile> files);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // Non-blocking descriptor, readable when events are pending; -1 when
  // inotify could not be set up for any of the directories.
  int fd() const { return fd_; }

  // Reads every pending event without blocking. Bit i is set when files[i]
  // (of the constructor's) may have changed; 0 when none may have.
  uint64_t drain();

 private:
  struct Entry {
    int directory_watch;
    std::string name;
    bool directory_counts;
  };

  int fd_ = -1;
  std::vector<Entry> files_;
};

}  // namespace veltrane::home
