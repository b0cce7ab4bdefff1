// store_file on a temporary directory: atomic replacement, first creation,
// the temp-file sweep and the lock.
#include "store/store_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace veltrane::store_file {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using namespace std::chrono_literals;

// Only builds the value and creates no file, so each test decides what stands at api.json: a file,
// a directory or nothing.
Location location_in(const TempDir& dir) {
  return Location{dir.file("api.json"), dir.file("api.json"), dir.path(), "api.json"};
}

// Lists every entry, directories included, so comparing with an exact set exposes a leftover temp
// file under whatever name it was made.
std::set<std::string> entries_of(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename());
  }
  return names;
}

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  // The child leaves through _exit, which skips the exit handlers and stdio buffers copied from
  // the test. The parent must reap it, since an ended child keeps its id until waitpid has
  // collected it.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Checks the bytes, the permission bits and the agreement of three stamps: the one replace
// returns, the one stamp gives afterwards and the one read returns with the text.
TEST(StoreFileTest, ReplaceWritesTheRunsKeepsTheModeAndLeavesNoTempFile) {
  TempDir dir;
  Location where = location_in(dir);
  write_file(where.path, "[]");
  // The mode is set explicitly so that the later check shows it was carried over to the replaced
  // file.
  ASSERT_EQ(::chmod(where.path.c_str(), 0640), 0);
  auto before = stamp(where);
  ASSERT_TRUE(before.ok());

  // The runs are joined with nothing between them, so the separators and line feeds must be in the
  // runs themselves.
  const std::vector<std::string_view> runs = {"[\n", "  {}", ",\n", "  {}", "\n]"};
  auto written = replace(where, runs);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(read_file(where.path), "[\n  {},\n  {}\n]");
  struct stat st {};
  ASSERT_EQ(::stat(where.path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(*written, *before);
  auto after = stamp(where);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *written);
  auto content = read(where);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->stamp, *written);
  EXPECT_EQ(std::string_view(content->text), "[\n  {},\n  {}\n]");
  EXPECT_EQ(entries_of(dir), std::set<std::string>{"api.json"});
}

TEST(StoreFileTest, FailedReplaceLeavesTheTargetAndNoTempFile) {
  TempDir dir;
  Location where = location_in(dir);
  // A directory at the target path makes the replacement fail whatever rights the test runs with,
  // which a write-protected file would not do for root.
  ASSERT_EQ(::mkdir(where.path.c_str(), 0755), 0);
  const std::vector<std::string_view> runs = {"[]"};
  auto written = replace(where, runs);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "Is a directory (os error 21)");
  // The one entry left is the directory itself.
  EXPECT_EQ(entries_of(dir), std::set<std::string>{"api.json"});
  auto content = read(where);
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().message, "Is a directory (os error 21)");
}

// Finding the file already there is a success with the value false, not an error.
TEST(StoreFileTest, CreateIfMissingNeverReplaces) {
  TempDir dir;
  Location where = location_in(dir);
  auto created = create_if_missing(where, "[]");
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  EXPECT_EQ(read_file(where.path), "[]");
  // Different content makes a second write of "[]" visible.
  write_file(where.path, "[1]");
  created = create_if_missing(where, "[]");
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(*created);
  EXPECT_EQ(read_file(where.path), "[1]");
  EXPECT_EQ(entries_of(dir), std::set<std::string>{"api.json"});
}

TEST(StoreFileTest, SweepRemovesOnlyTempFilesOfEndedProcesses) {
  TempDir dir;
  Location where = location_in(dir);
  const std::string ended = std::to_string(ended_process());
  const std::string live = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  // One row per file name, with the outcome expected in each of the two passes. Names whose suffix
  // is not a positive process id, optionally followed by a dot and a number, must survive both.
  struct Case {
    std::string name;
    bool removed_by_sweep;
    bool removed_when_own_is_stale;
  };
  const std::vector<Case> cases = {
      {"api.json.tmp." + ended, true, true},
      {"api.json.tmp." + ended + ".12", true, true},
      {"api.json.tmp." + live, false, false},
      {"api.json.tmp." + own, false, true},
      {"api.json.tmp." + own + ".0", false, true},
      {"api.json.tmp.", false, false},
      {"api.json.tmp.0", false, false},
      {"api.json.tmp.-" + ended, false, false},
      {"api.json.tmp." + ended + "x", false, false},
      {"api.json.tmp." + ended + ".", false, false},
      {"api.json.tmp." + ended + ".x", false, false},
      {"other.json.tmp." + ended, false, false},
      {"api.json", false, false},
      {"api.json.lock", false, false},
  };
  // Each pass writes all the files again, so those swept in the first are back for the second. For
  // example, the name ending in the test's own id and ".0" stays in the first pass and goes in the
  // second.
  for (bool own_is_stale : {false, true}) {
    SCOPED_TRACE(own_is_stale ? "own is stale" : "own is live");
    std::set<std::string> expected;
    for (const Case& c : cases) {
      write_file(dir.file(c.name), "x");
      if (!(own_is_stale ? c.removed_when_own_is_stale : c.removed_by_sweep))
        expected.insert(c.name);
    }
    sweep_temp_files(where, own_is_stale);
    EXPECT_EQ(entries_of(dir), expected);
  }
}

TEST(StoreFileTest, LockIsExclusiveAcrossOpenFiles) {
  TempDir dir;
  Location where = location_in(dir);
  // Probes the lock through a fresh open. A flock belongs to the open file description, so this
  // conflicts even within one process, and closing the descriptor drops a lock the probe did get.
  auto try_lock = [&where] {
    // Without O_CREAT the probe fails when the lock file is absent, so the last check also needs
    // the file to outlast the lock's release.
    int fd = ::open((where.path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
  };
  {
    auto lock = FileLock::acquire(where, 0ms);
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(try_lock());
    // Both objects exist during the next probe, so the lock must have passed to the new one
    // without being dropped.
    FileLock moved = std::move(*lock);
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());
}

}  // namespace
}  // namespace veltrane::store_file
