// The loopback test server itself, driven over raw sockets: the client tests
// and the end-to-end tests rely on its framing being right.
#include "support/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace veltrane::test {
namespace {

// Drives the loopback server over a plain blocking socket, so the tests check the bytes on the
// wire and not a client library's view of them. The helper gathers what one connection receives in
// a single buffer that is never cleared, so a later read returns the earlier replies too. Most
// tests give the server a handler that turns a recorded request into a reply, send literal request
// text, then compare the stream with the server's own records and counts.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Without this limit a server that stops answering would block recv, and the test program, for
    // good. It has to be set before the first read.
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The result is kept for the test to check, because a fatal assertion cannot be used in a
    // constructor.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(fd_); }

  bool connected() const { return connected_; }
  void send_text(const std::string& text) {
    // A failed ASSERT here marks the test as failed but leaves only this function, so the caller
    // runs on to its next read.
    ASSERT_EQ(send(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  // Reads until `text` has been seen in the stream, the peer closes, or 5 s.
  std::string read_until(const std::string& text) {
    // The search covers the whole buffer, so text split over two recv calls is still found. Text
    // that has arrived earlier returns at once, so waiting for a second reply needs text the first
    // one lacks.
    while (received_.find(text) == std::string::npos) {
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // Zero means the peer has closed, a negative value an error or the timeout. Both end the
      // read quietly, and the caller judges by the text it gets.
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }
  // Everything until the peer closes (or 5 s).
  std::string read_to_close() { return read_until(std::string(1, '\0') + "never"); }
  // What has arrived already, without waiting.
  std::string arrived() {
    char buffer[4096];
    // With nothing queued this returns -1 at once and the buffer stays as it was. One call takes
    // at most 4096 bytes.
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) received_.append(buffer, static_cast<size_t>(n));
    return received_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

TEST(TestHttpServer, PipelinedRequestsOnOneConnectionAreParsedAndAnsweredInOrder) {
  TestHttpServer server([](const RecordedRequest& request) {
    return Reply::json(200, "{\"echo\":\"" + request.body + "\"}");
  });
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.connected());
  // Both requests leave in one send, so only the framing separates them. Content-Length 3 ends the
  // first body after "abc", and the next byte starts the PUT. The chunks of 2 and 1 bytes join to
  // "def", with the extension ";ext=1" ignored and the zero chunk ending the body.
  connection.send_text(
      "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Token:  v1 \r\nContent-Length: 3\r\n\r\nabc"
      "PUT /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nde\r\n1;ext=1\r\nf\r\n0\r\n\r\n");
  std::string received = connection.read_until("{\"echo\":\"def\"}");
  EXPECT_NE(received.find("{\"echo\":\"abc\"}"), std::string::npos) << received;
  EXPECT_LT(received.find("abc"), received.find("def"));
  // The body {"echo":"abc"} is 14 bytes long: 8 up to the colon, 5 for the quoted value and 1 for
  // the closing brace.
  EXPECT_NE(received.find("content-length: 14\r\n"), std::string::npos);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/a?x=1");
  // The header is sent as "X-Token" with spaces around its value, so this covers both lookup
  // without regard to case and trimming.
  EXPECT_EQ(requests[0].header("x-token"), "v1");
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "def");
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(TestHttpServer, HeadIsAnsweredWithoutBodyAndTheConnectionStaysUsable) {
  TestHttpServer server([](const RecordedRequest&) { return Reply::json(200, "{\"a\":1}"); });
  RawConnection connection(server.port());
  connection.send_text("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string received = connection.read_until("{\"a\":1}");
  // Two heads, one body: the HEAD reply announced 7 bytes but sent none.
  EXPECT_EQ(received.find("{\"a\":1}"), received.rfind("{\"a\":1}"));
  // The search starts at 1 to step over the status line of the first reply, which stands at 0.
  size_t second_head = received.find("HTTP/1.1", 1);
  ASSERT_NE(second_head, std::string::npos) << received;
  // The blank line that ends the first head must touch the second head. A body sent for HEAD would
  // stand between them.
  EXPECT_EQ(received.substr(second_head - 4, 4), "\r\n\r\n");
}

TEST(TestHttpServer, ScriptedMisbehaviour) {
  TestHttpServer server([](const RecordedRequest& request) {
    Reply reply = Reply::json(200, "0123456789");
    if (request.target == "/close") reply.mode = Reply::Mode::kCloseWithoutAnswer;
    if (request.target == "/stall") {
      // The first 4 of the 10 body bytes go out, "0123", and the other 6 follow after the pause.
      reply.stall_after = 4;
      reply.stall = std::chrono::milliseconds(300);
    }
    return reply;
  });
  {
    RawConnection connection(server.port());
    connection.send_text("GET /close HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(connection.read_to_close(), "");
  }
  {
    RawConnection connection(server.port());
    // Taken before the request is sent, so that the whole pause lies within the measured time.
    auto start = std::chrono::steady_clock::now();
    connection.send_text("GET /stall HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string part = connection.read_until("0123");
    EXPECT_EQ(part.find("456"), std::string::npos);
    std::string all = connection.read_to_close();
    EXPECT_NE(all.find("\r\n\r\n0123456789"), std::string::npos) << all;
    // The rest not before its time (a lower bound, which load cannot break).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
  // The request that was dropped without an answer counts as well as the stalled one.
  EXPECT_TRUE(server.wait_for_requests(2, std::chrono::seconds(1)));
}

TEST(TestHttpServer, HeldRepliesWaitForTheReleaseWhileOpenRequestsAreCounted) {
  TestHttpServer server([](const RecordedRequest& request) {
    Reply reply = Reply::json(200, "{\"at\":\"" + request.target + "\"}");
    reply.held = request.target != "/free";
    return reply;
  });
  RawConnection a(server.port()), b(server.port());
  a.send_text("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  b.send_text("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  // Both held requests must have reached the server before the third is sent, or the counts of 2
  // and 3 below would depend on timing.
  ASSERT_TRUE(server.wait_for_open_requests(2, std::chrono::seconds(5)));
  {
    // Served meanwhile, on the same loop; closed, it is no longer open.
    RawConnection unheld(server.port());
    unheld.send_text("GET /free HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(unheld.read_to_close().find("{\"at\":\"/free\"}"), std::string::npos);
  }
  EXPECT_EQ(a.arrived(), "");
  EXPECT_EQ(server.open_requests(), 2u);
  // The peak was /a, /b and /free together. It stays at 3 after /free has gone, while the current
  // count falls back to 2.
  EXPECT_EQ(server.max_open_requests(), 3u);

  server.release_held();
  EXPECT_NE(a.read_until("{\"at\":\"/a\"}").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(b.read_until("{\"at\":\"/b\"}").find("HTTP/1.1 200"), std::string::npos);
  // Released for good: a reply marked held later goes out at once.
  a.send_text("GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(a.read_to_close().find("{\"at\":\"/c\"}"), std::string::npos);
  EXPECT_EQ(server.max_open_requests(), 3u);
}

TEST(TestHttpServer, ScriptedRepliesSendTheirChunksInOrderAndCanRepeat) {
  using namespace std::chrono_literals;
  TestHttpServer server([](const RecordedRequest& request) {
    if (request.target == "/once") {
      return Reply::raw({{0ms, "HTTP/1.1 200 OK\r\n"}, {50ms, "a: 1\r\n\r\n"}});
    }
    // The second argument is the index of the chunk to repeat from: "<" goes out once, then "ab"
    // and "c" go round again.
    return Reply::raw({{0ms, "<"}, {10ms, "ab"}, {10ms, "c"}}, 1);
  });
  {
    RawConnection connection(server.port());
    connection.send_text("GET /once HTTP/1.1\r\nHost: h\r\n\r\n");
    // Exact equality shows that a raw reply is sent as written, with no header added, and that the
    // connection closes after its last chunk.
    EXPECT_EQ(connection.read_to_close(), "HTTP/1.1 200 OK\r\na: 1\r\n\r\n");
  }
  {
    RawConnection connection(server.port());
    connection.send_text("GET /repeat HTTP/1.1\r\nHost: h\r\n\r\n");
    // This text is complete only when "ab" has come for the third time, so the chunks must have
    // started over twice.
    std::string received = connection.read_until("abcabcab");
    EXPECT_EQ(received.rfind("<abcabcab", 0), 0u) << received;
  }
}

TEST(TestHttpServer, ServedLikePythonTheBodyOfAGetBecomesTheNextRequestLine) {
  TestHttpServer server;
  server.serve_like_python();
  RawConnection connection(server.port());
  ASSERT_TRUE(connection.connected());
  // The two body bytes of the first GET stay unread in the stream, so the next request line begins
  // with "{}GET".
  connection.send_text(
      "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"
      "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string received = connection.read_to_close();
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("HTTP/1.1 501 Not Implemented\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("Unsupported method ('{}GET')"), std::string::npos) << received;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The body is recorded as empty although the request announced 2 bytes, and the refused request
  // after it is recorded too.
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "{}GET");
}

}  // namespace
}  // namespace veltrane::test
