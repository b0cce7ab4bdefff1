// The session against clients that misbehave, end to end with the real
// binary: methods it does not know, a client that stops reading standard
// output, a client that never reads standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "support/child_process.h"
#include "support/http_server.h"

namespace veltrane::test {
namespace {

std::string store_with(const TestHttpServer& http) {
  return R"([{"name":"big","description":"d","url":")" + http.url("/big") +
         R"(","summary":"s","method":"GET","requestParam":[{"name":"q","position":"url"}]}])";
}

size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

TEST(SessionRobustness, UnknownMethodsNeverEndTheSession) {
  auto server = ServerProcess::start("[]");
  // Newer clients probe first; the server answers and waits for initialize.
  EXPECT_EQ(server->request(R"({"jsonrpc":"2.0","id":"p","method":"server/discover","params":{}})"),
            R"({"jsonrpc":"2.0","id":"p","error":{"code":-32601,"message":"server/discover"}})");
  ASSERT_TRUE(server->handshake());
  EXPECT_TRUE(server->write_line(R"({"jsonrpc":"2.0","method":"notifications/unknown"})"));
  EXPECT_EQ(server->request(request_line(1, "sampling/createMessage", "{}")),
            error_line(1, -32601, "sampling/createMessage"));
  EXPECT_EQ(server->request(request_line(2, "ping")), result_line(2, "{}"));
  EXPECT_EQ(server->finish(), 0);
}

TEST(SessionRobustness, AClientThatStopsReadingHoldsNoExchangeBack) {
  // Every reply is 300 KiB: far more than the pipe holds once a few are
  // waiting, and beyond the output's high-water mark after a dozen.
  const std::string body = R"({"v":")" + std::string(300 * 1024, 'x') + R"("})";
  TestHttpServer http([&](const RecordedRequest&) { return Reply::json(200, body); });
  auto server = ServerProcess::start(store_with(http));
  ASSERT_TRUE(server->handshake());
  constexpr int kCalls = 30;
  std::string lines;
  for (int i = 1; i <= kCalls; ++i) lines += call_line(i, "big", R"({"q":"a"})") + "\n";
  ASSERT_TRUE(server->write(lines));
  // Nothing is read from standard output, yet every exchange completes: the
  // loop logs each outcome while the replies wait.
  EXPECT_TRUE(server->wait_for_stderr([](const std::string& text) {
    return count_containing(log_messages(text), "call api res: Ok") == kCalls;
  })) << server->stderr_text().size();
  // Then the client reads: every reply is there, whole.
  const std::string expected_text = R"({"v":")" + std::string(300 * 1024, 'x') + R"("})";
  for (int i = 1; i <= kCalls; ++i) {
    std::optional<std::string> reply = server->read_line();
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(tool_text(*reply), nlohmann::json::parse(expected_text)) << i;
  }
  EXPECT_EQ(server->request(request_line(99, "ping")), result_line(99, "{}"));
  EXPECT_EQ(server->finish(), 0);
}

TEST(SessionRobustness, AClientThatNeverReadsStandardErrorIsServed) {
  // Each call logs a request line carrying its value: far more in all than
  // the pipe and the logger's queue hold together. Lines are written straight
  // to the pipe until it is full (what it takes of a line first, the rest
  // queued), and queued from then on; large ones fill the pipe part-way
  // through a line, small ones at a line's end.
  struct Case {
    size_t value_bytes;
    int calls;
  };
  for (const Case& c : {Case{16 * 1024, 300}, Case{3 * 1024 + 512, 400}}) {
    SCOPED_TRACE(c.value_bytes);
    TestHttpServer http;
    auto server = ServerProcess::start(store_with(http), {}, /*read_stderr=*/false);
    ASSERT_TRUE(server->handshake());
    const std::string value(c.value_bytes, 'q');
    for (int i = 1; i <= c.calls; ++i) {
      ASSERT_EQ(server->request(call_line(i, "big", R"({"q":")" + value + R"("})")),
                tool_result_line(i, "{}"))
          << i;
    }
    server->read_stderr_from_now();
    EXPECT_EQ(server->finish(), 0);
    std::vector<std::string> logs = log_messages(server->stderr_text());
    // One WARN line tells how many lines were dropped; with it, every line
    // emitted is accounted for, and no line is torn.
    std::vector<std::string> warnings;
    for (const std::string& line : logs) {
      if (line.find("log lines were dropped") != std::string::npos) warnings.push_back(line);
    }
    ASSERT_FALSE(warnings.empty()) << "nothing was dropped";
    size_t dropped = 0;
    for (const std::string& warning : warnings) dropped += std::stoul(warning);
    const size_t emitted = 2 + 2 * c.calls + 1;  // init success, started, 2 per call, stopped
    EXPECT_EQ(logs.size() - warnings.size() + dropped, emitted);
    EXPECT_EQ(logs.back(), "veltrane mcp server stopped");
  }
}

}  // namespace
}  // namespace veltrane::test
