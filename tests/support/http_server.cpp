/*
 * Serves scripted HTTP replies on a loopback port from one background thread running an epoll
 * loop. Bytes read from a connection collect in its buffer until a whole request parses; the
 * handler then picks a reply, which is sent at once, delayed, held, stalled midway or played chunk
 * by chunk. Connections belong to the loop thread alone and need no lock. What tests look at from
 * their own threads, such as recorded requests and counters, is guarded by mutex_, with arrived_
 * waking those who wait. An eventfd lets other threads wake the loop to release held replies or to
 * stop.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <unordered_map>

#include "common/text.h"

namespace veltrane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Prints the text for errno, so it has to follow the failed call directly.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "TestHttpServer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Codes without an entry still get a phrase, so the status line keeps its three parts.
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

// Each connection takes a descriptor, so the soft limit is raised to the hard one, which needs no
// privilege. A failure is ignored and leaves the old limit in force.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// kIncomplete means wait for more bytes and parse again from the start; kBad makes the caller
// close the connection without a reply.
enum class Parse { kIncomplete, kDone, kBad };

// Decodes a chunked body at the start of `in`; on kDone sets `consumed` to
// the bytes used (trailers included).
Parse dechunk(std::string_view in, std::string& body, std::size_t& consumed) {
  // For "4;x\r\nWiki\r\n0\r\n\r\n" the size line ends at 3 and pos becomes 5. The chunk needs 5 +
  // 4 + 2 = 11 bytes, "Wiki" is appended and pos moves to 11. The zero size line takes pos to 14,
  // the empty line there ends the trailers, and consumed is 16.
  std::size_t pos = 0;
  body.clear();
  for (;;) {
    std::size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return Parse::kIncomplete;
    std::string_view line = in.substr(pos, eol - pos);
    // Drops a chunk extension; without a semicolon, find gives npos and the line stays whole.
    line = line.substr(0, line.find(';'));
    line = trim(line);
    if (line.empty()) return Parse::kBad;
    std::size_t size = 0;
    for (char c : line) {
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return Parse::kBad;
      // Hexadecimal, so "1A" gives 1 * 16 + 10 = 26.
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailers up to an empty line.
      for (;;) {
        std::size_t end = in.find("\r\n", pos);
        if (end == std::string_view::npos) return Parse::kIncomplete;
        bool empty = end == pos;
        pos = end + 2;
        if (empty) {
          consumed = pos;
          return Parse::kDone;
        }
      }
    }
    // The 2 is for the line break that follows the chunk's data.
    if (in.size() < pos + size + 2) return Parse::kIncomplete;
    body.append(in.substr(pos, size));
    pos += size + 2;
  }
}

// Parses one request from the start of `in`. On kDone sets `consumed`.
// With `skip_get_body`, a GET is taken to end with its head, whatever its
// head says of a body.
Parse parse_request(std::string_view in, RecordedRequest& request, bool& keep_alive,
                    std::size_t& consumed, bool skip_get_body) {
  // Nothing is kept between calls: until the blank line has arrived the answer is kIncomplete, and
  // a later call starts over on the longer buffer.
  std::size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return Parse::kIncomplete;
  std::string_view head = in.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // Splitting at the first and last space keeps a target that itself contains spaces whole. "GET
  // /a HTTP/1.1" has them at 3 and 6, which gives the target "/a". With a single space both
  // searches agree and the line is rejected.
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Parse::kBad;
  request = RecordedRequest{};
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  // The version sets the default, which a connection header further down can override either way.
  keep_alive = version == "HTTP/1.1";

  std::optional<std::size_t> length;
  bool chunked = false;
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view header = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) return Parse::kBad;
    // Names are stored in lower case, which the exact comparisons in header() and header_count()
    // rely on.
    std::string name = ascii_lower(header.substr(0, colon));
    std::string value(trim(header.substr(colon + 1)));
    if (name == "content-length") {
      length = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "transfer-encoding" &&
               ascii_lower(value).find("chunked") != std::string::npos) {
      chunked = true;
    } else if (name == "connection") {
      std::string v = ascii_lower(value);
      if (v == "close") keep_alive = false;
      if (v == "keep-alive") keep_alive = true;
    }
    request.headers.emplace_back(std::move(name), std::move(value));
  }

  std::size_t body_start = head_end + 4;
  // Body bytes such a GET did send are not consumed; they stay in the buffer and are parsed as the
  // start of the next request.
  if (skip_get_body && request.method == "GET") {
    consumed = body_start;
    return Parse::kDone;
  }
  // Chunked framing takes precedence over a content-length given in the same head.
  if (chunked) {
    std::size_t used = 0;
    Parse result = dechunk(in.substr(body_start), request.body, used);
    if (result != Parse::kDone) return result;
    consumed = body_start + used;
    return Parse::kDone;
  }
  std::size_t size = length.value_or(0);
  if (in.size() < body_start + size) return Parse::kIncomplete;
  request.body = std::string(in.substr(body_start, size));
  consumed = body_start + size;
  return Parse::kDone;
}

// The comparison is case-sensitive, so "get" is not a standard method.
bool is_standard_method(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == known) return true;
  }
  return false;
}

// Python's answer to a request line it cannot serve: 501, an HTML page, and
// the connection closed.
Reply unsupported_method(const RecordedRequest& request) {
  Reply reply;
  reply.status = 501;
  reply.headers = {{"Content-Type", "text/html;charset=utf-8"}};
  reply.body = "<html><body><h1>Error response</h1><p>Unsupported method ('" + request.method +
               "')</p></body></html>\n";
  reply.close = true;
  return reply;
}

std::string render_head(const Reply& reply, std::size_t body_size) {
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  // A reply that brings its own content-length or transfer-encoding keeps it, even if it does not
  // fit the body, and no second one is added. Otherwise the length comes from body_size, so a body
  // of "{}" gives 2.
  bool framed = false;
  for (const auto& [name, value] : reply.headers) {
    std::string n = ascii_lower(name);
    if (n == "content-length" || n == "transfer-encoding") framed = true;
    head += name + ": " + value + "\r\n";
  }
  if (!framed) head += "content-length: " + std::to_string(body_size) + "\r\n";
  if (reply.close) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

// Pass the name in lower case, as parsing stores it. Of repeated headers the first is returned;
// header_count tells whether there were more.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& header : headers) count += header.first == name ? 1 : 0;
  return count;
}

Reply Reply::json(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"content-type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

// The chunks go out byte for byte with no head added, so the script must contain its own status
// line and headers. close is set because the end of the connection then marks the end of the
// reply.
Reply Reply::raw(std::vector<Chunk> script, std::optional<std::size_t> repeat_from) {
  Reply reply;
  reply.script = std::move(script);
  reply.repeat_from = repeat_from;
  reply.close = true;
  return reply;
}

// The state of the epoll thread. Once the thread runs, other threads reach in only through
// stopping and wake_fd. Methods that return bool give false when the connection was closed, and
// the Conn is then destroyed, so the caller must not touch it again.
struct TestHttpServer::Loop {
  // A buffered request is parsed only in kReading. kHeld ends with release_held, while kWaiting,
  // kStalled and kScriptWait end with a timer. kWriting and kScriptNext continue when the socket
  // is writable, and kIdle lasts until the connection closes.
  enum class State {
    kReading,
    kHeld,
    kWaiting,
    kWriting,
    kStalled,
    kIdle,
    kScriptWait,
    kScriptNext
  };

  struct Conn {
    int fd = -1;
    // Never reused, unlike fd, which the system may hand to a new connection while a timer of the
    // old one is still queued.
    std::uint64_t serial = 0;
    State state = State::kReading;
    // Received bytes not yet parsed. It can hold further requests sent before the current reply is
    // done.
    std::string in;
    std::string out;
    std::size_t out_pos = 0;
    Reply reply;
    bool head_request = false;
    bool keep_alive = true;
    std::string rest;            // body bytes held back by a stall
    std::size_t script_pos = 0;  // next chunk of a scripted reply
    // The deadline in force; a queued Timer with another time is stale.
    Clock::time_point timer{};
    bool want_write = false;
    bool open = false;  // a request read, its reply not yet out whole
  };

  // The reversed comparison, through std::greater, puts the earliest deadline on top of the queue.
  struct Timer {
    Clock::time_point at;
    std::uint64_t serial;
    bool operator>(const Timer& other) const { return at > other.at; }
  };

  TestHttpServer* owner = nullptr;
  int epoll_fd = -1;
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};  // wake_fd says: stop (otherwise: release held replies)
  std::uint64_t next_serial = 1;
  // Owns the connections; by_serial holds plain pointers to the same objects, so an entry must
  // leave both maps together.
  std::unordered_map<int, std::unique_ptr<Conn>> by_fd;
  std::unordered_map<std::uint64_t, Conn*> by_serial;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;

  ~Loop() {
    for (auto& [fd, conn] : by_fd) ::close(fd);
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  // Remembers the last setting to spare a system call. Input stays watched in both cases, so a
  // client that goes away is noticed even while its reply is held or stalled.
  void watch(Conn& conn, bool write) {
    if (conn.want_write == write) return;
    conn.want_write = write;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0u);
    ev.data.fd = conn.fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, conn.fd, &ev);
  }

  // Does nothing when the flag already has that value, so end_reply followed by close_conn lowers
  // the owner's count once.
  void set_open(Conn& conn, bool open) {
    if (conn.open == open) return;
    conn.open = open;
    owner->count_open(open);
  }

  void close_conn(Conn& conn) {
    set_open(conn, false);
    // Copied first, because erasing the map entry destroys conn, and erasing by a reference into
    // it would use a dead object.
    int fd = conn.fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    by_serial.erase(conn.serial);
    by_fd.erase(fd);  // destroys conn
  }

  // Earlier entries for this connection stay queued and are recognised as stale by their time.
  void set_timer(Conn& conn, std::chrono::milliseconds after) {
    conn.timer = Clock::now() + after;
    timers.push({conn.timer, conn.serial});
  }

  void accept_all() {
    // The listening socket does not block, so the loop takes what is waiting and ends when accept4
    // fails.
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      // Sends small pieces at once instead of letting the system gather them, so the timing of
      // scripted chunks reaches the client.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      conn->serial = next_serial++;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
      by_serial[conn->serial] = conn.get();
      by_fd[fd] = std::move(conn);
      {
        std::lock_guard lock(owner->mutex_);
        ++owner->connections_;
      }
    }
  }

  // Returns false when the connection was closed.
  bool on_readable(Conn& conn) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        conn.in.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // End of input or an error closes the connection in whatever state it is, dropping a pending
      // reply. This is also how a request that is never answered stops counting as open.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_conn(conn);
        return false;
      }
      if (errno == EINTR) continue;
      break;
    }
    // In the other states the bytes just wait in conn.in until end_reply looks for the next
    // request.
    if (conn.state == State::kReading) return next_request(conn);
    return true;
  }

  // Parses and starts answering the next buffered request, if complete.
  bool next_request(Conn& conn) {
    RecordedRequest request;
    std::size_t consumed = 0;
    bool keep_alive = true;
    // Read once, so that parsing and the method check agree for the whole request even if the flag
    // changes meanwhile.
    const bool python_style = owner->python_style_.load();
    Parse result = parse_request(conn.in, request, keep_alive, consumed, python_style);
    if (result == Parse::kIncomplete) return true;
    if (result == Parse::kBad) {
      close_conn(conn);
      return false;
    }
    conn.in.erase(0, consumed);
    conn.keep_alive = keep_alive;
    conn.head_request = request.method == "HEAD";
    std::shared_ptr<const Handler> handler = owner->handler();
    // Runs on the loop thread without the mutex, so a handler that blocks holds up every
    // connection; a delay or a held reply does not. An empty handler gives 200 with "{}".
    Reply reply = *handler ? (*handler)(request) : Reply::json(200, "{}");
    if (python_style && !is_standard_method(request.method)) reply = unsupported_method(request);
    // Recorded after the handler has run and before the reply starts, so a test that waited for
    // the request knows that its handler call is over.
    owner->record(std::move(request));
    set_open(conn, true);
    conn.reply = std::move(reply);
    if (conn.reply.held && !owner->released()) {
      conn.state = State::kHeld;
      return true;
    }
    return start_reply(conn);
  }

  // Answers as the reply says, after its delay.
  bool start_reply(Conn& conn) {
    conn.state = State::kWaiting;
    // The connection stays open and the request keeps counting as open until the client closes.
    if (conn.reply.mode == Reply::Mode::kNeverAnswer) {
      conn.state = State::kIdle;
      return true;
    }
    if (conn.reply.delay.count() > 0) {
      set_timer(conn, conn.reply.delay);
      return true;
    }
    return respond(conn);
  }

  bool respond(Conn& conn) {
    const Reply& reply = conn.reply;
    if (reply.mode == Reply::Mode::kCloseWithoutAnswer) {
      close_conn(conn);
      return false;
    }
    if (!reply.script.empty()) {
      conn.script_pos = 0;
      return play(conn);
    }
    // A HEAD reply carries no body, yet its head states the length of the full one.
    std::string body = conn.head_request ? std::string() : reply.body;
    conn.out = render_head(reply, reply.body.size());
    conn.rest.clear();
    // With a body of 10 bytes and stall_after 4, the head and 4 bytes go out now and 6 wait in
    // rest. A value of 0 sends the head alone; one at or past the body's end causes no stall.
    if (reply.stall_after && *reply.stall_after < body.size()) {
      conn.rest = body.substr(*reply.stall_after);
      body.resize(*reply.stall_after);
    }
    conn.out += body;
    conn.out_pos = 0;
    conn.state = State::kWriting;
    return flush(conn);
  }

  // Sends what the socket accepts and, when it is full, returns and is called again on EPOLLOUT,
  // with out_pos marking where to go on. Once all is out, it moves to the next chunk, the stall or
  // the end of the reply.
  bool flush(Conn& conn) {
    while (conn.out_pos < conn.out.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
      // end the test program.
      ssize_t n = ::send(conn.fd, conn.out.data() + conn.out_pos, conn.out.size() - conn.out_pos,
                         MSG_NOSIGNAL);
      if (n > 0) {
        conn.out_pos += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(conn, true);
        return true;
      }
      close_conn(conn);
      return false;
    }
    conn.out.clear();
    conn.out_pos = 0;
    if (!conn.reply.script.empty()) {
      // The next chunk once the loop comes round again (no recursion
      // through an endless script).
      conn.state = State::kScriptNext;
      watch(conn, true);
      return true;
    }
    // An idle socket is nearly always writable, so leaving EPOLLOUT on would wake the loop without
    // pause.
    watch(conn, false);
    if (!conn.rest.empty()) {
      conn.state = State::kStalled;
      set_timer(conn, conn.reply.stall);
      return true;
    }
    return end_reply(conn);
  }

  // The reply is out: close, or serve the next request.
  bool end_reply(Conn& conn) {
    set_open(conn, false);
    if (conn.reply.close || !conn.keep_alive) {
      close_conn(conn);
      return false;
    }
    conn.state = State::kReading;
    // A request that arrived during the reply is already buffered and may cause no further read
    // event, so it has to be looked for here.
    return next_request(conn);
  }

  // Sends the next chunk of a scripted reply, after its delay.
  bool play(Conn& conn) {
    const std::vector<Reply::Chunk>& script = conn.reply.script;
    if (conn.script_pos == script.size()) {
      // With 3 chunks and repeat_from 1, the order is 0, 1, 2, 1, 2 and so on until the client
      // closes. Without repeat_from, or with one past the last chunk, the reply ends here.
      if (!conn.reply.repeat_from || *conn.reply.repeat_from >= script.size()) {
        watch(conn, false);
        return end_reply(conn);
      }
      conn.script_pos = *conn.reply.repeat_from;
    }
    const Reply::Chunk& chunk = script[conn.script_pos];
    // play runs twice for a delayed chunk: the first call sets the timer and kScriptWait, and the
    // timer's call finds that state and sends. flush then sets kScriptNext, so the next chunk's
    // own delay applies again.
    if (chunk.delay.count() > 0 && conn.state != State::kScriptWait) {
      watch(conn, false);
      conn.state = State::kScriptWait;
      set_timer(conn, chunk.delay);
      return true;
    }
    conn.out = chunk.bytes;
    conn.out_pos = 0;
    ++conn.script_pos;
    conn.state = State::kWriting;
    return flush(conn);
  }

  void release_held() {
    // Serials are gathered first, because start_reply can close a connection and erase it from
    // by_serial, which would break a loop over that map.
    std::vector<std::uint64_t> held;
    for (const auto& [serial, conn] : by_serial) {
      if (conn->state == State::kHeld) held.push_back(serial);
    }
    for (std::uint64_t serial : held) {
      auto it = by_serial.find(serial);
      if (it != by_serial.end()) start_reply(*it->second);
    }
  }

  void on_timer(Conn& conn) {
    if (conn.state == State::kWaiting) {
      respond(conn);
    } else if (conn.state == State::kScriptWait) {
      play(conn);
    } else if (conn.state == State::kStalled) {
      conn.out = std::move(conn.rest);
      // A moved-from string has no guaranteed content, and flush would stall again if rest were
      // not empty.
      conn.rest.clear();
      conn.out_pos = 0;
      conn.state = State::kWriting;
      flush(conn);
    }
  }

  // Drops stale entries so that they cause no wake-up. The result is 0 for a deadline already past
  // and -1, which waits without limit, when no timer is left.
  int next_timeout_ms() {
    while (!timers.empty()) {
      const Timer& top = timers.top();
      auto it = by_serial.find(top.serial);
      if (it == by_serial.end() || it->second->timer != top.at) {
        timers.pop();
        continue;
      }
      // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(top.at - Clock::now());
      return left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    return -1;
  }

  void fire_timers() {
    // Taken once, so a timer set with a positive delay during this pass lies after it and waits
    // for a later one.
    Clock::time_point now = Clock::now();
    while (!timers.empty() && timers.top().at <= now) {
      Timer top = timers.top();
      timers.pop();
      auto it = by_serial.find(top.serial);
      if (it == by_serial.end() || it->second->timer != top.at) continue;
      // Cleared before the call, since on_timer may set a new timer or destroy the connection.
      it->second->timer = {};
      on_timer(*it->second);
    }
  }

  void run() {
    epoll_event events[256];
    for (;;) {
      int n = epoll_wait(epoll_fd, events, 256, next_timeout_ms());
      // After a signal n is -1, so the event loop below is skipped and due timers still fire.
      if (n < 0 && errno != EINTR) die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_fd) {
          std::uint64_t count = 0;
          ssize_t got = ::read(wake_fd, &count, sizeof count);
          (void)got;
          // Checked first, so a stop wins when a release and a stop were merged into one eventfd
          // read.
          if (stopping) return;
          release_held();
          continue;
        }
        if (fd == listen_fd) {
          accept_all();
          continue;
        }
        auto it = by_fd.find(fd);
        // An earlier event of the same batch, such as the release of held replies, may have closed
        // this connection.
        if (it == by_fd.end()) continue;
        Conn& conn = *it->second;
        // Hang-ups and errors go through the read path too, where recv reports them and the
        // connection is closed.
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          if (!on_readable(conn)) continue;
        }
        if ((events[i].events & EPOLLOUT) == 0) continue;
        if (conn.state == State::kWriting) {
          flush(conn);
        } else if (conn.state == State::kScriptNext) {
          play(conn);
        }
      }
      fire_timers();
    }
  }
};

TestHttpServer::TestHttpServer(Handler handler)
    : handler_(std::make_shared<const Handler>(std::move(handler))),
      loop_(std::make_unique<Loop>()) {
  raise_open_file_limit();
  loop_->owner = this;
  loop_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (loop_->epoll_fd < 0) die("epoll_create1");
  loop_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop_->wake_fd < 0) die("eventfd");
  loop_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (loop_->listen_fd < 0) die("socket");
  int one = 1;
  setsockopt(loop_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, which getsockname reads back below.
  address.sin_port = 0;
  if (bind(loop_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    die("bind");
  if (listen(loop_->listen_fd, 4096) != 0) die("listen");
  socklen_t length = sizeof address;
  getsockname(loop_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  for (int fd : {loop_->listen_fd, loop_->wake_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(loop_->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  // Started last: the descriptors and the port are then set, and clients that connect earlier wait
  // in the listen queue.
  thread_ = std::thread([this] { loop_->run(); });
}

TestHttpServer::~TestHttpServer() {
  // Must be set before the wake-up is written. In the reverse order the loop could take the
  // wake-up for a release, go back to waiting and leave join hanging.
  loop_->stopping = true;
  std::uint64_t one = 1;
  ssize_t written = ::write(loop_->wake_fd, &one, sizeof one);
  (void)written;
  thread_.join();
  // The thread uses the loop until it has been joined, so the loop is freed after that.
  loop_.reset();
}

std::string TestHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestHttpServer::serve_like_python() { python_style_ = true; }

void TestHttpServer::set_handler(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(mutex_);
  handler_ = std::move(shared);
}

// Returns a shared pointer, so a handler that is running stays alive when set_handler replaces it.
std::shared_ptr<const Handler> TestHttpServer::handler() const {
  std::lock_guard lock(mutex_);
  return handler_;
}

void TestHttpServer::record(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  arrived_.notify_all();
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void TestHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Counts the requests recorded since the last clear_requests, not those since the start.
bool TestHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t TestHttpServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void TestHttpServer::count_open(bool opened) {
  {
    std::lock_guard lock(mutex_);
    if (opened) {
      // The peak is taken as the count rises and stays when it falls: from 2 open with a peak of
      // 2, one more makes both 3, and closing it leaves the peak at 3.
      max_open_ = std::max(max_open_, ++open_);
    } else {
      --open_;
    }
  }
  // The same condition variable serves waits for requests and for open requests, so all waiters
  // are woken to check their own condition.
  arrived_.notify_all();
}

std::size_t TestHttpServer::open_requests() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t TestHttpServer::max_open_requests() const {
  std::lock_guard lock(mutex_);
  return max_open_;
}

bool TestHttpServer::wait_for_open_requests(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return open_ >= count; });
}

bool TestHttpServer::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

void TestHttpServer::release_held() {
  {
    std::lock_guard lock(mutex_);
    // Set before the wake-up, so no request is missed: one that read the flag as false is already
    // held when the loop handles the wake-up, or becomes so before that, and a later one is
    // answered directly.
    released_ = true;
  }
  std::uint64_t one = 1;
  ssize_t written = ::write(loop_->wake_fd, &one, sizeof one);
  (void)written;
}

int unused_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the initialisation, so the system picks a free port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket stays bound, never listening, until the process ends: no
  // other test can take the port meanwhile, and a connection is refused.
  return ntohs(address.sin_port);
}

}  // namespace veltrane::test
