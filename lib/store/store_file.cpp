#include "store/store_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "common/fd_io.h"
#include "common/text.h"
#include "home/directory.h"

namespace veltrane::store_file {
namespace {

Error os_error(int err) { return make_error(os_error_message(err)); }

// Writes `runs` to this process's temp file and syncs it; returns the open
// descriptor. The file takes `mode` when given (>= 0).
Result<int> write_temp(const std::string& temp, std::span<const std::string_view> runs, int mode) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  auto fail = [&](int err) -> Result<int> {
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error(err);
  };
  if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  for (std::string_view run : runs) {
    if (int err = write_all(fd, run); err != 0) return fail(err);
  }
  if (::fsync(fd) != 0) return fail(errno);
  return fd;
}

// Makes a rename or link in `dir` durable. A failure does not undo it, so it
// is not reported.
void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The process id in a temp file name "<name>.tmp.<pid>" or
// "<name>.tmp.<pid>.<n>", or 0 when `entry` is no such name.
pid_t temp_file_owner(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return 0;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(".tmp.")) return 0;
  entry.remove_prefix(5);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == entry.data()) return 0;
  std::string_view rest(end, static_cast<size_t>(entry.data() + entry.size() - end));
  if (rest.empty()) return pid;
  if (rest.size() < 2 || rest[0] != '.') return 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return 0;
  }
  return pid;
}

}  // namespace

Result<Location> locate(const std::string& dir) {
  Location where;
  where.link = home::path_in(dir, home::kStoreFileName);
  auto path = home::follow_symlinks(where.link);
  if (!path) return std::move(path).error();
  where.path = std::move(*path);
  where.dir = home::parent_of(where.path);
  where.name = where.path.substr(where.path.rfind('/') + 1);
  return where;
}

Result<home::Stamp> stamp(const Location& where) { return home::stamp(where.link); }

Result<home::Content> read(const Location& where) { return home::read(where.link); }

namespace {

// The lock file's content: "<pid> <generation>", padded to a fixed length so
// that every record overwrites the whole of the last one.
constexpr size_t kLockRecordBytes = 48;

struct LockRecord {
  pid_t pid = 0;
  uint64_t generation = 0;
};

// What the lock file at `fd` records; zeros for what it does not hold.
LockRecord read_lock_record(int fd) {
  char text[kLockRecordBytes + 1];
  ssize_t n = ::pread(fd, text, kLockRecordBytes, 0);
  LockRecord record;
  if (n <= 0) return record;
  const char* at = text;
  const char* end = text + n;
  auto skip_spaces = [&] {
    while (at < end && *at == ' ') ++at;
  };
  skip_spaces();
  auto parsed = std::from_chars(at, end, record.pid);
  if (parsed.ec != std::errc()) return LockRecord{};
  at = parsed.ptr;
  skip_spaces();
  if (std::from_chars(at, end, record.generation).ec != std::errc()) record.generation = 0;
  return record;
}

std::string lock_path(const Location& where) { return where.path + ".lock"; }

// How long a waiter sleeps between two tries, at most: short, so that a
// lock let go is taken up soon (flock has no timed wait).
constexpr std::chrono::milliseconds kLockPoll{2};

Error held_by_another(int fd) {
  pid_t holder = read_lock_record(fd).pid;
  if (holder > 0 && holder != ::getpid() && process_runs(holder)) {
    return make_error("another process (pid " + std::to_string(holder) +
                      ") holds the catalogue lock");
  }
  return make_error("another process holds the catalogue lock");
}

}  // namespace

uint64_t save_generation(const Location& where) {
  int fd = ::open(lock_path(where).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t generation = read_lock_record(fd).generation;
  ::close(fd);
  return generation;
}

Result<Version> version(const Location& where, std::optional<uint64_t> generation) {
  Version v;
  // A save read half-way (the new file with the old count, or the other way
  // round) only differs from both whole versions: it makes a reader look
  // once more, never miss a save.
  v.generation = generation ? *generation : save_generation(where);
  struct stat st {};
  if (::stat(where.link.c_str(), &st) != 0) {
    if (errno == ENOENT) return v;
    return os_error(errno);
  }
  v.exists = true;
  v.stamp = home::stamp_of(st);
  return v;
}

Result<FileLock> FileLock::acquire(const Location& where, std::chrono::milliseconds patience,
                                   const std::atomic<bool>* give_up) {
  const std::string path = lock_path(where);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err != EWOULDBLOCK) {
        ::close(fd);
        return os_error(err);
      }
      if (give_up != nullptr && give_up->load()) {
        ::close(fd);
        return make_error("the catalogue is shutting down");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        Error error = held_by_another(fd);
        ::close(fd);
        return error;
      }
      std::this_thread::sleep_for(kLockPoll);
    }
    // A lock file removed (by hand) while we waited no longer guards
    // anything: lock the one that is there now.
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      FileLock lock(fd, read_lock_record(fd).generation);
      lock.record();
      return lock;
    }
    ::close(fd);
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), generation_(other.generation_) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

void FileLock::count_save() {
  ++generation_;
  record();
}

// Writes this process's id and the generation; a failure leaves the record
// as it was, which at worst makes other processes read the file once more.
void FileLock::record() const {
  std::string text = std::to_string(::getpid()) + " " + std::to_string(generation_);
  text.resize(kLockRecordBytes - 1, ' ');
  text += '\n';
  (void)::pwrite(fd_, text.data(), text.size(), 0);
}

std::string temp_path(const Location& where, pid_t pid) {
  return where.path + ".tmp." + std::to_string(pid);
}

Result<home::Stamp> replace(const Location& where, std::span<const std::string_view> runs) {
  const std::string temp = temp_path(where, ::getpid());
  struct stat old {};
  int mode = ::stat(where.path.c_str(), &old) == 0 && S_ISREG(old.st_mode)
                 ? static_cast<int>(old.st_mode & 07777)
                 : -1;
  auto fd = write_temp(temp, runs, mode);
  if (!fd) return std::move(fd).error();
  if (::rename(temp.c_str(), where.path.c_str()) != 0) {
    int err = errno;
    ::close(*fd);
    ::unlink(temp.c_str());
    return os_error(err);
  }
  struct stat st {};
  int stat_rc = ::fstat(*fd, &st);
  int stat_err = errno;
  ::close(*fd);
  sync_directory(where.dir);
  if (stat_rc != 0) return os_error(stat_err);
  return home::stamp_of(st);
}

Result<bool> create_if_missing(const Location& where, std::string_view text) {
  struct stat st {};
  if (::lstat(where.path.c_str(), &st) == 0) return false;
  const std::string temp = temp_path(where, ::getpid());
  auto fd = write_temp(temp, {&text, 1}, -1);
  if (!fd) return std::move(fd).error();
  ::close(*fd);
  int rc = ::link(temp.c_str(), where.path.c_str());
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EEXIST) {
    // File systems without hard links: a rename that never replaces.
    rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, where.path.c_str(), RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  ::unlink(temp.c_str());
  if (err == EEXIST) return false;
  if (err != 0) return os_error(err);
  sync_directory(where.dir);
  return true;
}

void sweep_temp_files(const Location& where, bool own_is_stale) {
  DIR* dir = ::opendir(where.dir.c_str());
  if (dir == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    pid_t owner = temp_file_owner(entry->d_name, where.name);
    if (owner == 0) continue;
    if (owner == self ? !own_is_stale : process_runs(owner)) continue;
    (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

void remove_own_temp_file(const Location& where) {
  (void)::unlink(temp_path(where, ::getpid()).c_str());
}

std::vector<home::WatchedFile> watched_files(const Location& where) {
  const std::string link_name = where.link.substr(where.link.rfind('/') + 1);
  return {{home::parent_of(where.link), link_name}, {where.dir, where.name}};
}

}  // namespace veltrane::store_file
