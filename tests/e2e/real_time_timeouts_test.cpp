// The read timeout of the real binary at its real 30 seconds (the library
// tests cover the same rules with short timeouts). Slow: under the CTest
// label "slow", outside the default run (`ctest -LE slow`).
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/http_server.h"

namespace veltrane::test {
namespace {

using namespace std::chrono_literals;

// A server that never answers makes the call fail after the 30-second read
// timeout.
TEST(RealTimeTimeouts, MissingResponseHeadTimesOut) {
  TestHttpServer http([](const RecordedRequest&) {
    Reply reply;
    reply.mode = Reply::Mode::kNeverAnswer;
    return reply;
  });
  auto server = started({record("silent", "GET", http.url("/silent"))});
  const auto begin = std::chrono::steady_clock::now();
  // Not before its time: the clock starts before the call is written, so
  // the whole timeout lies inside what is measured (29 s leaves a second of
  // leeway for rounding). And not much later: the answer must come within
  // 50 s, 20 s of slack for a loaded machine, while a timeout twice as long
  // would still fail.
  EXPECT_EQ(server->request(call_line(1, "silent"), std::chrono::seconds(50)),
            error_line(1, -32603, "error sending request for url (" + http.url("/silent") + ")"));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(29));
  EXPECT_EQ(server->finish(), 0);
}

// 100 Continue every 20 ms, for ever: the head timeout still ends the call,
// since it counts from the start of the request.
TEST(RealTimeTimeouts, EndlessInterimResponsesEndAtTheHeadTimeout) {
  TestHttpServer http([](const RecordedRequest&) {
    return Reply::raw({{20ms, "HTTP/1.1 100 Continue\r\n\r\n"}}, 0);
  });
  auto server = started({record("flood", "GET", http.url("/flood"))});
  EXPECT_EQ(server->request(call_line(1, "flood"), 90s),
            error_line(1, -32603, "error sending request for url (" + http.url("/flood") + ")"));
  EXPECT_EQ(server->finish(), 0);
}

}  // namespace
}  // namespace veltrane::test
