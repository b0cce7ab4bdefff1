// The watch on the files beside the executable, as the server sets it up:
// api.json (and, for a symlinked one, its target in another directory) and
// credentials.json, whose directory's mode and owner count.
#include "home/watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "home/file.h"
#include "support/temp_dir.h"

namespace veltrane::home {
namespace {

using test::TempDir;
using test::write_file;

TEST(WatchTest, ReportsChangesOfTheFileAndOfTheCredentials) {
  TempDir dir;
  const std::string api_json = dir.file("api.json");
  write_file(api_json, "[]");
  const std::vector<WatchedFile> files = {{dir.path(), "api.json"},
                                          {dir.path(), "credentials.json", true}};
  Watch watch(files);
  ASSERT_GE(watch.fd(), 0);
  auto drained = [&watch] {
    const uint64_t changed = watch.drain();
    return std::pair((changed & 1) != 0, (changed & 2) != 0);
  };
  EXPECT_EQ(drained(), std::pair(false, false));
  write_file(dir.file("other.json"), "[]");
  EXPECT_EQ(drained(), std::pair(false, false));
  // Replaced as the store saves it: a temp file renamed over it.
  write_file(dir.file("api.json.tmp.1"), "[]");
  ASSERT_EQ(std::rename(dir.file("api.json.tmp.1").c_str(), api_json.c_str()), 0);
  EXPECT_EQ(drained(), std::pair(true, false));
  EXPECT_EQ(drained(), std::pair(false, false));
  write_file(api_json, "[ ]");  // an edit in place
  EXPECT_EQ(drained(), std::pair(true, false));

  const std::string credentials = dir.file("credentials.json");
  write_file(credentials, "[]");
  EXPECT_EQ(drained(), std::pair(false, true));
  ASSERT_EQ(::chmod(credentials.c_str(), 0600), 0);
  EXPECT_EQ(drained(), std::pair(false, true));
  Result<Content> read = home::read(credentials);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->mode, 0600u);
  ASSERT_EQ(::unlink(credentials.c_str()), 0);
  EXPECT_EQ(drained(), std::pair(false, true));
  // The directory's mode decides whether credentials.json may be used.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(drained(), std::pair(false, true));
}

TEST(WatchTest, TellsFilesOfTheSameNameInOtherDirectoriesApart) {
  TempDir dir;
  TempDir target;  // where a symlinked api.json points
  const std::vector<WatchedFile> files = {{dir.path(), "api.json"},
                                          {target.path(), "catalogue.json"}};
  Watch watch(files);
  ASSERT_GE(watch.fd(), 0);
  write_file(target.file("api.json"), "[]");
  write_file(dir.file("catalogue.json"), "[]");
  EXPECT_EQ(watch.drain(), 0u);
  write_file(target.file("catalogue.json"), "[]");
  EXPECT_EQ(watch.drain(), 2u);
  write_file(dir.file("api.json"), "[]");
  EXPECT_EQ(watch.drain(), 1u);
}

}  // namespace
}  // namespace veltrane::home
