// store_file: the store's file on disk, api.json in the directory of the
// files beside the executable (home/directory.h), shared by every process
// that acts on that directory. Bytes and file-system rules only; it knows
// nothing of records.
//
// - locate(): where the file is in that directory; a symlinked api.json is
//   followed to the file that is read and replaced (the link itself stays).
// - read() / stamp(): the whole file with the Stamp of what was read, or the
//   Stamp alone (one stat), so a reader can tell whether the file changed.
// - FileLock: the exclusive lock that every process takes around a change
//   (flock on "<file>.lock" beside the file), waited for a bounded time.
//   The lock file also records the holder's process id and a save
//   generation that every save increments, so that a process can tell
//   exactly whether another process saved since it last looked.
// - version(): the Stamp and the save generation together, for that test.
// - replace(): atomic replacement: "<file>.tmp.<pid>", fsync, rename, fsync
//   of the directory; the file's mode is kept. A crash leaves the old or the
//   new content, whole, and at most a temp file that a later sweep removes.
// - create_if_missing(): the first content, written to a temp file and
//   linked into place, so the file never exists empty or partly written.
// - sweep_temp_files(): removes temp files of processes that no longer run.
// - watched_files(): the names whose change may change the file, for the
//   watch on the files beside the executable (home/watch.h).
//
// Errors are Error values carrying the system's message, e.g. "No such file
// or directory (os error 2)". The functions are thread-safe; one FileLock is
// used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "home/file.h"
#include "home/watch.h"

namespace veltrane::store_file {

struct Location {
  std::string link;  // <the directory of home::locate>/api.json
  std::string path;  // the file itself: `link` with symlinks followed
  std::string dir;   // the directory of `path`
  std::string name;  // the last component of `path`
};

// api.json in the directory `dir` (absolute, as home::locate gives it), its
// symlinks followed. Error: api.json is a symlink loop.
Result<Location> locate(const std::string& dir);

// The Stamp of the file now (stat, symlinks followed); the stat's error when
// it fails (e.g. the file is missing).
Result<home::Stamp> stamp(const Location& where);

// The whole file. Error: the open's or read's error (a directory fails with
// "Is a directory (os error 21)").
Result<home::Content> read(const Location& where);

// The saves counted in the lock file since it was made; 0 when it does not
// exist or holds no count. Read without taking the lock.
uint64_t save_generation(const Location& where);

// One version of the file as far as this process can tell: its Stamp (none
// while the file does not exist) and the save generation of the lock file.
// Two versions that compare equal hold the same bytes, unless the file was
// edited in place without a change of size or times.
struct Version {
  bool exists = false;
  home::Stamp stamp;
  uint64_t generation = 0;
  bool operator==(const Version&) const = default;
};

// The file's Version now, with the save generation read from the lock file
// or, when the caller holds the lock, the one given. A missing file is a
// Version that does not exist; Error: any other failure of the stat.
Result<Version> version(const Location& where, std::optional<uint64_t> generation = {});

// An exclusive lock shared by all processes of the directory, held until the
// object is destroyed (which releases it).
class FileLock {
 public:
  // Takes the lock, waiting at most `patience` for a holder to let go, and
  // writes this process's id into the lock file. Error: the lock file cannot
  // be opened or created (e.g. a read-only directory) or flock fails; after
  // `patience`, "another process (pid N) holds the catalogue lock" (the pid
  // left out when the holder did not record a live one); at once when
  // `give_up` turns true while waiting, "the catalogue is shutting down".
  static Result<FileLock> acquire(const Location& where, std::chrono::milliseconds patience,
                                  const std::atomic<bool>* give_up = nullptr);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

  // The save generation recorded in the lock file.
  uint64_t generation() const { return generation_; }
  // Records one more save (generation() + 1), once the new file is in place.
  void count_save();

 private:
  FileLock(int fd, uint64_t generation) : fd_(fd), generation_(generation) {}
  void record() const;
  int fd_ = -1;
  uint64_t generation_ = 0;
};

// Replaces the file's content with the concatenation of `runs` (a few large
// pieces: one write each) atomically (see above). Returns the Stamp of the
// new file. On error the file is unchanged and no temp file of this process
// remains. Call under the FileLock.
Result<home::Stamp> replace(const Location& where, std::span<const std::string_view> runs);

// Creates the file with `text` when it does not exist, never replacing an
// existing one. true when this call created it. Call under the FileLock.
Result<bool> create_if_missing(const Location& where, std::string_view text);

// The temp file name of process `pid`: "<file>.tmp.<pid>".
std::string temp_path(const Location& where, pid_t pid);

// Removes temp files ("<file>.tmp.<pid>", and the "<file>.tmp.<pid>.<n>" of
// earlier versions) whose process no longer runs. Files of running processes
// are never touched, except this process's own when `own_is_stale` (at
// start-up, when such a file was left by an earlier process of the same id).
// Call under the FileLock. Failures are ignored.
void sweep_temp_files(const Location& where, bool own_is_stale);

// Removes this process's temp file, if one is left.
void remove_own_temp_file(const Location& where);

// The files whose change may change the store's file: api.json's name in
// its directory, and the file that a symlinked api.json names in its own.
std::vector<home::WatchedFile> watched_files(const Location& where);

}  // namespace veltrane::store_file
