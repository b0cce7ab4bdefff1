// The server at a real host's limits: a low open-file limit under many slow
// calls, another process stuck while holding the catalogue's lock, a
// deleted api.json, saves that a file stamp cannot tell apart, TLS with an
// untrusted and a trusted authority, and a host name that must resolve.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/tls_server.h"

namespace veltrane::test {
namespace {

using std::chrono::steady_clock;

std::string add_args(std::string_view name, std::string_view description = "d") {
  return R"({"name":)" + quoted(name) + R"(,"description":)" + quoted(description) +
         R"(,"url":"http://127.0.0.1:1/","summary":"s","method":"GET"})";
}

// Waits until `done` holds, asking again every 10 ms; false after 10 s.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = steady_clock::now() + 10s;
  while (!done()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The names list_api shows, and its total.
std::pair<std::set<std::string>, uint64_t> listed(ServerProcess& server, uint64_t id) {
  auto text =
      tool_text(server.request(call_line(id, "list_api", R"({"page":[1,1000]})")).value_or(""));
  std::set<std::string> names;
  for (const auto& api : text["data"]["list"]) names.insert(api["name"].get<std::string>());
  return {names, text["data"]["total"].get<uint64_t>()};
}

TEST(HostLimitsTest, TwoThousandSlowCallsAndAChangeAllSucceedUnderAnOpenFileLimitOf1024) {
  // This process holds the other end of every connection.
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 5000) GTEST_SKIP() << "the test needs 5000 open files of its own";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  TestHttpServer backend;
  backend.set_handler([](const RecordedRequest&) {
    Reply reply = Reply::json(200, R"({"ok":true})");
    reply.held = true;  // slow: answered only once the test lets go
    return reply;
  });
  SpawnOptions limited;
  limited.wrapper = {"prlimit", "--nofile=1024:1024"};
  auto server = ServerProcess::start(store_of({record("slow", "GET", backend.url("/slow"))}), {},
                                     true, limited);
  ASSERT_TRUE(server->handshake());

  constexpr int kCalls = 2000;
  std::string calls;
  for (int id = 1; id <= kCalls; ++id) calls += call_line(id, "slow") + "\n";
  ASSERT_TRUE(server->write(calls));
  // More calls are open at the backend than the limit would leave room for
  // if each took a connection of its own... and a change still finds the
  // descriptors it needs.
  ASSERT_TRUE(backend.wait_for_open_requests(100, 30s));
  EXPECT_EQ(server->request(call_line(kCalls + 1, "add_or_update_api", add_args("added")), 30s),
            tool_result_line(kCalls + 1, kOk));
  EXPECT_NE(server->api_json().value_or("").find("\"added\""), std::string::npos);

  backend.release_held();
  int good = 0;
  std::set<std::string> failures;
  for (int i = 0; i < kCalls; ++i) {
    std::string line = server->read_line(60s).value_or("(none)");
    if (tool_text(line) == nlohmann::json{{"ok", true}}) {
      ++good;
    } else {
      failures.insert(line);
    }
  }
  EXPECT_EQ(good, kCalls) << failures.size() << " distinct failures, e.g. " << *failures.begin();
  EXPECT_EQ(backend.request_count(), static_cast<size_t>(kCalls));
  EXPECT_EQ(server->finish(), 0);
}

// Another process that holds the catalogue's lock, recording its id in the
// lock file as servers do, until release() or its end.
class LockHolder {
 public:
  explicit LockHolder(const std::string& lock_path) {
    int held[2], release[2];
    EXPECT_EQ(::pipe(held), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the two pipe ends stay open: a copy of the server's input
      // would keep it from ever seeing its end.
      for (long fd = 3; fd < ::sysconf(_SC_OPEN_MAX); ++fd) {
        if (fd != held[1] && fd != release[0]) ::close(static_cast<int>(fd));
      }
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      std::string record = std::to_string(::getpid()) + " 0\n";
      (void)!::pwrite(fd, record.data(), record.size(), 0);
      (void)!::write(held[1], &ok, 1);
      (void)!::read(release[0], &ok, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char ok = 0;
    EXPECT_EQ(::read(held[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    ::close(held[0]);
    release_fd_ = release[1];
  }
  ~LockHolder() { release(); }

  pid_t pid() const { return pid_; }
  void release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);
    release_fd_ = -1;
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

TEST(HostLimitsTest, AStuckLockHolderDelaysNoReadAndAChangeGivesUpAfterFiveSeconds) {
  auto server = started({record("kept", "GET", "http://127.0.0.1:1/")});
  const std::string before = server->api_json().value_or("");
  auto holder = std::make_unique<LockHolder>(server->api_json_path() + ".lock");

  const auto sent = steady_clock::now();
  ASSERT_TRUE(server->write_line(call_line(1, "add_or_update_api", add_args("refused"))));
  // Lists sent after the change are answered before it.
  std::string tools = server->request(request_line(2, "tools/list")).value_or("");
  EXPECT_NE(tools.find(R"("name":"kept")"), std::string::npos) << tools;
  auto [names, total] = listed(*server, 3);
  EXPECT_EQ(names, std::set<std::string>{"kept"});
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(
      server->read_line(20s),
      tool_result_line(1, R"({"code":1,"data":null,"msg":"another process (pid )" +
                              std::to_string(holder->pid()) + R"() holds the catalogue lock"})"));
  const auto waited = steady_clock::now() - sent;
  EXPECT_GE(waited, 5s);
  std::printf("a change waited %lld ms before it was refused\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_EQ(server->api_json(), before);

  // A change waiting when the holder lets go goes through.
  ASSERT_TRUE(server->write_line(call_line(4, "add_or_update_api", add_args("after"))));
  std::this_thread::sleep_for(200ms);
  holder->release();
  EXPECT_EQ(server->read_line(), tool_result_line(4, kOk));
  EXPECT_NE(server->api_json().value_or("").find("\"after\""), std::string::npos);

  // The end of input does not wait for a change waiting for the lock: the
  // change is simply not made.
  const std::string changed = server->api_json().value_or("");
  holder = std::make_unique<LockHolder>(server->api_json_path() + ".lock");
  ASSERT_TRUE(server->write_line(call_line(5, "remove_api", R"({"name":"kept"})")));
  std::this_thread::sleep_for(200ms);
  server->close_stdin();
  EXPECT_EQ(server->wait_exit(5s), 0);
  EXPECT_EQ(server->api_json(), changed);
}

TEST(HostLimitsTest, ADeletedCatalogueIsEmptyInEverySessionUntilAChangeMakesItAnew) {
  auto first = started({record("gone", "GET", "http://127.0.0.1:1/")});
  auto second = ServerProcess::start_beside(*first);
  ASSERT_TRUE(second->handshake());
  ASSERT_EQ(::unlink(first->api_json_path().c_str()), 0);

  uint64_t id = 1;
  for (ServerProcess* server : {first.get(), second.get()}) {
    // Seen at the latest once the watch's reload is done.
    EXPECT_TRUE(eventually([&] {
      ++id;
      return server->request(request_line(id, "tools/list")) == result_line(id, R"({"tools":[]})");
    }));
    EXPECT_EQ(listed(*server, id++), (std::pair<std::set<std::string>, uint64_t>{{}, 0}));
    EXPECT_EQ(server->request(call_line(id, "gone")), error_line(id, -32602, "Unknown tool: gone"));
    ++id;
  }

  EXPECT_EQ(first->request(call_line(id, "add_or_update_api", add_args("fresh"))),
            tool_result_line(id, kOk));
  ++id;
  auto file = nlohmann::json::parse(first->api_json().value_or("null"));
  ASSERT_TRUE(file.is_array());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["name"], "fresh");
  for (ServerProcess* server : {first.get(), second.get()}) {
    EXPECT_TRUE(eventually([&] {
      return listed(*server, id++) == std::pair<std::set<std::string>, uint64_t>{{"fresh"}, 1};
    }));
  }
  EXPECT_EQ(first->finish(), 0);
  EXPECT_EQ(second->finish(), 0);
}

TEST(HostLimitsTest, SavesThatKeepTheFilesSizeAndTimesAreNotLost) {
  // Another process keeps replacing its record with one of the same size,
  // and the file's times are set back after each of its saves: only the
  // count of saves in the lock file tells that the file changed.
  auto first = started({});
  auto other = ServerProcess::start_beside(*first);
  ASSERT_TRUE(other->handshake());
  const std::string path = first->api_json_path();
  std::set<std::string> mine;
  uint64_t id = 1;
  for (int round = 0; round < 20; ++round) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string description = "v";  // one size, ten values
    description += std::to_string(round % 10);
    EXPECT_EQ(other->request(call_line(id, "add_or_update_api", add_args("theirs", description))),
              tool_result_line(id, kOk));
    ++id;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    std::string name = "mine";
    name += std::to_string(round);
    EXPECT_EQ(first->request(call_line(id, "add_or_update_api", add_args(name))),
              tool_result_line(id, kOk));
    ++id;
    mine.insert(name);
  }
  auto file = nlohmann::json::parse(first->api_json().value_or("null"));
  std::set<std::string> names;
  for (const auto& api : file) {
    names.insert(api["name"].get<std::string>());
    if (api["name"] == "theirs") {
      EXPECT_EQ(api["description"], "v9");
    }
  }
  mine.insert("theirs");
  EXPECT_EQ(names, mine);
  EXPECT_EQ(first->finish(), 0);
  EXPECT_EQ(other->finish(), 0);
}

TEST(HostLimitsTest, TlsBackendsAreCalledOnlyWhenTheirAuthorityIsTrusted) {
  TlsTestServer backend(R"({"secure":true})");
  const std::string store = store_of({record("secure", "GET", backend.url("/s"))});
  {
    // The system's authorities do not know the test's.
    auto server = ServerProcess::start(store);
    ASSERT_TRUE(server->handshake());
    EXPECT_EQ(server->request(call_line(1, "secure")),
              error_line(1, -32603, "error sending request for url (" + backend.url("/s") + ")"));
    EXPECT_EQ(server->finish(), 0);
  }
  EXPECT_EQ(backend.answered(), 0u);
  SpawnOptions trusting;
  trusting.env = {"SSL_CERT_FILE=" + backend.ca_file()};
  auto server = ServerProcess::start(store, {}, true, trusting);
  ASSERT_TRUE(server->handshake());
  EXPECT_EQ(server->request(call_line(1, "secure")), tool_result_line(1, R"({"secure":true})"));
  EXPECT_EQ(backend.answered(), 1u);
  EXPECT_EQ(server->finish(), 0);
}

TEST(HostLimitsTest, AHostNameIsResolvedAndCalled) {
  TestHttpServer backend;
  backend.set_handler([](const RecordedRequest&) { return Reply::json(200, R"({"named":1})"); });
  const std::string url = "http://localhost:" + std::to_string(backend.port()) + "/n";
  auto server = started({record("named", "GET", url)});
  EXPECT_EQ(server->request(call_line(1, "named")), tool_result_line(1, R"({"named":1})"));
  ASSERT_EQ(backend.request_count(), 1u);
  EXPECT_EQ(backend.requests()[0].header("host"), "localhost:" + std::to_string(backend.port()));
  EXPECT_EQ(server->finish(), 0);
}

}  // namespace
}  // namespace veltrane::test
