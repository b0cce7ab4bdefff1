// credentials.json as a file on disk, the real binary in a fresh directory
// each time: a file that someone else could change is refused at start-up
// and kept out at a reload, and a key rotated on disk is sent by the next
// call even while the catalogue waits for another process's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "e2e/credentials_files.h"
#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

TEST(CredentialsFileTest, AFileThatSomeoneElseCouldChangeStopsTheServerAtStartUp) {
  TempDir target_dir;  // where a symlinked credentials.json points
  // Each case exposes the file in `dir` and gives the reason the server
  // names; an empty reason when this user cannot set the case up.
  struct Case {
    const char* what;
    std::function<std::string(const TempDir& dir)> expose;
  };
  const Case cases[] = {
      {"group can write it",
       [](const TempDir& dir) {
         const std::string file = dir.file("credentials.json");
         EXPECT_EQ(::chmod(file.c_str(), 0620), 0);
         return "group or others can write it (mode 0620); run: chmod 600 " + file;
       }},
      {"others can write it",
       [](const TempDir& dir) {
         const std::string file = dir.file("credentials.json");
         EXPECT_EQ(::chmod(file.c_str(), 0602), 0);
         return "group or others can write it (mode 0602); run: chmod 600 " + file;
       }},
      {"group can write its directory",
       [](const TempDir& dir) {
         EXPECT_EQ(::chmod(dir.path().c_str(), 0770), 0);
         return "group or others can write its directory " + dir.path() +
                " (mode 0770); run: chmod go-w " + dir.path();
       }},
      {"others can write the directory of the file that a symbolic link names",
       [&](const TempDir& dir) {
         const std::string file = dir.file("credentials.json");
         const std::string target = target_dir.file("credentials.json");
         EXPECT_EQ(std::rename(file.c_str(), target.c_str()), 0);
         EXPECT_EQ(::symlink(target.c_str(), file.c_str()), 0);
         EXPECT_EQ(::chmod(target_dir.path().c_str(), 0703), 0);
         return "group or others can write its directory " + target_dir.path() +
                " (mode 0703); run: chmod go-w " + target_dir.path();
       }},
      {"another user owns it",
       [](const TempDir& dir) -> std::string {
         const std::string file = dir.file("credentials.json");
         if (::geteuid() != 0 || ::chown(file.c_str(), 65534, -1) != 0) return "";
         return "it belongs to another user (uid 65534)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reason;
    auto server = ServerProcess::start(std::nullopt, [&](const TempDir& dir) {
      write_credentials(dir, R"([{"origin": "https://a.test", "headers": {"X-Key": "1"}}])");
      reason = c.expose(dir);
    });
    if (reason.empty()) continue;
    server->write_line(kInitializeRequest);
    EXPECT_EQ(server->wait_exit(), 1);
    EXPECT_EQ(server->stderr_text(), "Error: credentials.json: " + reason + "\n");
    EXPECT_FALSE(server->api_json().has_value());
    ASSERT_EQ(::chmod(server->dir().path().c_str(), 0700), 0);
  }
}

TEST(CredentialsFileTest, AReloadOfAFileThatOthersCouldChangeKeepsTheCredentialsInUse) {
  TestHttpServer http;
  const std::string origin = quoted(http.url(""));
  auto server =
      started_with_credentials({record("a", "GET", http.url("/a"))},
                               R"([{"origin": )" + origin + R"(, "headers": {"X-Key": "one"}}])");
  const std::string dir = server->dir().path();
  const std::string path = server->dir().file("credentials.json");
  uint64_t id = 1;
  auto sent_key = [&]() -> std::optional<std::string> {
    http.clear_requests();
    EXPECT_EQ(server->request(call_line(id, "a")), tool_result_line(id, "{}"));
    ++id;
    if (http.request_count() != 1) return std::string("no request");
    return http.requests()[0].header("x-key");
  };
  // Waits until the log shows `line` `times` times in all, and then, one
  // round trip later, neither that line more often nor a WARN but `warns`.
  auto logged = [&](const std::string& line, size_t times, size_t warns) {
    EXPECT_TRUE(server->wait_for_stderr([&](const std::string& err) {
      return occurrences(err, line) >= times;
    })) << server->stderr_text();
    sent_key();
    EXPECT_EQ(occurrences(server->stderr_text(), line), times);
    EXPECT_EQ(occurrences(server->stderr_text(), "WARN"), warns) << server->stderr_text();
  };
  const std::string kept = "credentials.json not reloaded, the credentials in use stay: ";

  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  logged(kept + "group or others can write it (mode 0660); run: chmod 600 " + path, 1, 1);
  EXPECT_EQ(sent_key(), "one");
  // Back as it was: the credentials in use are the file's; nothing to log.
  // A call waits for the reload that this change asks for, so that it cannot
  // run after the next change and see that one too.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(sent_key(), "one");

  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  const std::string dir_refused = kept + "group or others can write its directory " + dir +
                                  " (mode 0770); run: chmod go-w " + dir;
  logged(dir_refused, 1, 2);
  replace_credentials(server->dir(),
                      R"([{"origin": )" + origin + R"(, "headers": {"X-Key": "two"}}])");
  logged(dir_refused, 2, 3);
  EXPECT_EQ(sent_key(), "one");

  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  logged("credentials.json loaded", 2, 3);
  EXPECT_EQ(sent_key(), "two");
  EXPECT_EQ(server->finish(), 0);
}

TEST(CredentialsFileTest, ARotatedKeyIsSentByTheNextCallWhileAChangeWaitsForTheLock) {
  TestHttpServer http;
  const std::string origin = quoted(http.url(""));
  const std::string a = record("a", "GET", http.url("/a"));
  auto server = started_with_credentials(
      {a}, R"([{"origin": )" + origin + R"(, "headers": {"X-Key": "one"}}])");
  // Another process holds the catalogue's lock, so the change waits for it.
  const std::string lock_path = server->api_json_path() + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ASSERT_TRUE(
      server->write_line(call_line(1, "add_or_update_api", record("b", "GET", "http://b.test/"))));
  EXPECT_EQ(server->request(request_line(2, "ping")), result_line(2, "{}"));

  // Another process's change of api.json is announced meanwhile.
  const std::string temp = server->api_json_path() + ".new";
  write_file(temp, store_of({a, record("c", "GET", "http://c.test/")}));
  ASSERT_EQ(std::rename(temp.c_str(), server->api_json_path().c_str()), 0);
  EXPECT_EQ(server->read_notification(),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  // The key rotated on disk is sent by the very next call.
  replace_credentials(server->dir(),
                      R"([{"origin": )" + origin + R"(, "headers": {"X-Key": "two"}}])");
  EXPECT_EQ(server->request(call_line(3, "a")), tool_result_line(3, "{}"));
  ASSERT_EQ(http.request_count(), 1u);
  EXPECT_EQ(http.requests()[0].header("x-key"), "two");

  // The change was waiting all along: it lands once the lock is free.
  ASSERT_EQ(::close(lock), 0);
  EXPECT_EQ(server->read_line(), tool_result_line(1, kOk));
  EXPECT_EQ(server->finish(), 0);
}
}  // namespace
}  // namespace veltrane::test
