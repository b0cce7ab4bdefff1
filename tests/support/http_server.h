// TestHttpServer: a loopback HTTP/1.1 server for tests.
//
// Listens on 127.0.0.1 at an ephemeral port and serves every connection from
// one event-loop thread (epoll plus timers), so a thousand slow exchanges in
// flight cost no extra threads. Each request is parsed (Content-Length and
// chunked bodies), recorded, and answered with the Reply that the handler
// returns; the Reply can also delay the head, close without answering, never
// answer, stall part-way through the body, or be a script of raw byte chunks
// sent one after another with delays between them (endlessly when it says
// so), for misbehaving peers. Keep-alive is honoured unless the client or
// the Reply asks for a close. HEAD is answered with the head only
// (Content-Length still tells the size of the body).
//
// A request is open from the moment it has been read until its reply has
// been sent whole or its connection closed; the server counts the requests
// open now and the most it had open at once, so a test can check that
// exchanges overlapped without measuring time. A Reply marked `held` waits
// (its request open) until the test calls release_held(), which lets a test
// keep exchanges in flight for exactly as long as it needs them.
//
// The handler runs on the loop thread: it must return quickly and must not
// call back into the server; express waiting through Reply::delay,
// Reply::stall and Reply::held, never by sleeping.
//
// On failure to set up the socket the constructor aborts the test program
// with a message (there is nothing useful a test could do instead).
// Destruction stops the loop, closes every connection and joins the thread.
// All public member functions are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace veltrane::test {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as sent on the request line ("/p?q")
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;                                          // de-chunked

  // First value of header `name` (give it in lower case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // How many header lines named `name` (lower case) arrived.
  std::size_t header_count(std::string_view name) const;
};

struct Reply {
  enum class Mode {
    kAnswer,              // send the reply
    kCloseWithoutAnswer,  // close the connection after `delay`, nothing sent
    kNeverAnswer,         // keep the connection open, never send anything
  };

  int status = 200;
  // Sent in order. Content-Length is added unless a content-length or
  // transfer-encoding header is given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::kAnswer;
  std::chrono::milliseconds delay{0};  // before the head (or before closing)
  // When set: send the head and this many body bytes, wait `stall`, then send
  // the rest.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
  bool close = false;  // close the connection once this reply is sent
  // Held back, with nothing sent, until release_held() is called; then sent
  // as described here (`delay` counted from the release). Not held once
  // release_held() has been called.
  bool held = false;

  // Raw bytes sent after `delay` (counted from the end of the chunk before).
  struct Chunk {
    std::chrono::milliseconds delay{0};
    std::string bytes;
  };
  // When not empty, the reply is these chunks as they stand (status, headers,
  // body and stall are not used); `delay` and `close` still apply.
  std::vector<Chunk> script;
  // When set, after the last chunk the script goes on from this chunk, for
  // as long as the connection lasts.
  std::optional<std::size_t> repeat_from;

  // 200-style reply with content-type application/json.
  static Reply json(int status, std::string body);
  // A scripted reply; the connection closes after the last chunk.
  static Reply raw(std::vector<Chunk> script, std::optional<std::size_t> repeat_from = {});
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class TestHttpServer {
 public:
  // Starts serving at once. The default handler answers 200 with "{}".
  // Also raises the process's soft open-file limit to its hard limit, so a
  // thousand client and server sockets fit in one test process.
  explicit TestHttpServer(Handler handler = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path; `path` should start with "/".
  std::string url(std::string_view path = "/") const;

  // Replaces the handler for requests parsed from now on.
  void set_handler(Handler handler);

  // From now on serves as Python's http.server does: the body of a GET is
  // never read, so on a kept-alive connection its bytes are taken as the
  // start of the next request; a request whose method is none of the
  // standard ones is answered 501 with an HTML page, and the connection
  // closed. Such requests are recorded too.
  void serve_like_python();

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least `count` requests arrived; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted so far (shows whether the client reused one).
  std::size_t connection_count() const;

  // Requests read whose replies are not yet sent whole (and whose
  // connections are still open), now and at most at any one time.
  std::size_t open_requests() const;
  std::size_t max_open_requests() const;
  // Waits until at least `count` requests are open at once; false on timeout.
  bool wait_for_open_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Sends every held reply, and from now on holds none.
  void release_held();

 private:
  struct Loop;

  void record(RecordedRequest request);
  void count_open(bool opened);
  bool released() const;
  std::shared_ptr<const Handler> handler() const;

  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::size_t open_ = 0;
  std::size_t max_open_ = 0;
  bool released_ = false;  // release_held() was called
  std::atomic<bool> python_style_{false};
  std::shared_ptr<const Handler> handler_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

// A loopback port that nothing listens on, for refused-connection cases:
// kept bound, not listening, by this process until it ends, so that no
// server that another test starts meanwhile can take it.
int unused_loopback_port();

}  // namespace veltrane::test
