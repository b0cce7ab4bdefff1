#include "mcp/session.h"

#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/line_reader.h"
#include "mcp/message.h"
#include "mcp/reply_queue.h"

namespace veltrane::mcp {
namespace {

constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInternalError = -32603;

// Writes all of `pieces` (none empty), retrying on EINTR and short writes and
// waiting while a non-blocking descriptor is full. The error carries
// strerror's text.
Result<void> write_all(int fd, std::span<iovec> pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, &pieces[first], count);
    if (n >= 0) {
      auto left = static_cast<std::size_t>(n);
      while (left > 0 && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
      if (left > 0) {
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
        pieces[first].iov_len -= left;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return make_error(std::strerror(errno));
  }
  return {};
}

Result<void> write_all(int fd, std::string_view data) {
  if (data.empty()) return {};
  iovec whole{const_cast<char*>(data.data()), data.size()};
  return write_all(fd, std::span<iovec>(&whole, 1));
}

// Appends one reply line: {"jsonrpc":"2.0","id":…,"result"|"error":…}\n.
void append_reply(std::string& out, const RequestId& id, const HandlerOutcome& outcome) {
  json::Writer w(out, false);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.value(id);
  if (const auto* result = std::get_if<ResultJson>(&outcome)) {
    w.key("result");
    w.raw(result->text);
  } else {
    const auto& error = std::get<McpError>(outcome);
    w.key("error");
    w.begin_object();
    w.key("code");
    w.integer(error.code);
    w.key("message");
    w.string(error.message);
    if (error.data) {
      w.key("data");
      w.value(*error.data);
    }
    w.end_object();
  }
  w.end_object();
  out.push_back('\n');
}

// The reply lines of one batch, written together. Envelopes and small results
// are copied into one buffer and go out with one write; a large result text
// (tools/list of many tools) is not copied: the buffer's pieces and the text
// go out with writev.
class ReplyBatch {
 public:
  static constexpr std::size_t kLargeResult = 64 * 1024;

  void add(const RequestId& id, HandlerOutcome outcome) {
    auto* result = std::get_if<ResultJson>(&outcome);
    if (result == nullptr || result->text.size() < kLargeResult) {
      append_reply(buf_, id, outcome);
      return;
    }
    // The same bytes as append_reply writes.
    buf_ += R"({"jsonrpc":"2.0","id":)";
    json::write_compact(buf_, id);
    buf_ += R"(,"result":)";
    end_piece();
    large_.push_back(std::move(result->text));
    pieces_.push_back({large_.size() - 1, 0, large_.back().size()});
    buf_ += "}\n";
  }

  Result<void> write_to(int fd) {
    if (large_.empty()) return write_all(fd, buf_);
    end_piece();
    std::vector<iovec> iov;
    iov.reserve(pieces_.size());
    for (const Piece& piece : pieces_) {
      std::string& text = piece.large == kBuffer ? buf_ : large_[piece.large];
      iov.push_back({text.data() + piece.offset, piece.size});
    }
    return write_all(fd, std::span<iovec>(iov));
  }

 private:
  static constexpr std::size_t kBuffer = static_cast<std::size_t>(-1);

  // A range of buf_ (large == kBuffer) or a whole large text.
  struct Piece {
    std::size_t large;
    std::size_t offset;
    std::size_t size;
  };

  // Closes the range of buf_ written since the last piece, if any.
  void end_piece() {
    if (buf_.size() > piece_start_) {
      pieces_.push_back({kBuffer, piece_start_, buf_.size() - piece_start_});
    }
    piece_start_ = buf_.size();
  }

  std::string buf_;
  std::size_t piece_start_ = 0;
  std::vector<std::string> large_;
  std::vector<Piece> pieces_;
};

std::string initialize_result(const ServerInfo& info) {
  std::string out;
  json::Writer w(out, false);
  w.begin_object();
  w.key("protocolVersion");
  w.string(kProtocolVersion);
  w.key("capabilities");
  w.begin_object();
  w.key("tools");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.key("serverInfo");
  w.begin_object();
  w.key("name");
  w.string(info.name);
  w.key("version");
  w.string(info.version);
  w.end_object();
  w.end_object();
  return out;
}

// What a request task needs; shared by all tasks of one session and by their
// ReplyFns, so it outlives the Session when replies come late.
struct Shared {
  std::shared_ptr<Handler> handler;
  ThreadPool* pool;
  std::string initialize_result;
  std::shared_ptr<ReplyQueue> queue;
};

// Replies given on a loop thread, which that loop writes without the queue
// (it must never wait for room in a queue that only it empties), in the same
// pass of its event loop.
struct LoopInbox {
  const ReplyQueue* queue = nullptr;
  std::vector<FinishedReply> replies;
  // Called when the first reply arrives in an empty inbox.
  std::function<void()> schedule_write;
};

// The inbox of the loop running on this thread, if any.
thread_local LoopInbox* t_loop_inbox = nullptr;

// Hands a finished reply to the loop of `queue`, waiting only where that is
// harmless: on the loop's own thread it goes to the inbox, on a worker it
// waits for room, and any other thread (the HTTP engine) leaves the waiting
// to a worker when the queue is full.
void deliver(const std::shared_ptr<ReplyQueue>& queue, ThreadPool* pool, FinishedReply reply) {
  if (LoopInbox* inbox = t_loop_inbox; inbox != nullptr && inbox->queue == queue.get()) {
    inbox->replies.push_back(std::move(reply));
    if (inbox->replies.size() == 1) inbox->schedule_write();
    return;
  }
  if (ThreadPool::in_worker()) {
    queue->push(std::move(reply));
    return;
  }
  if (queue->try_push(reply)) return;
  auto held = std::make_shared<FinishedReply>(std::move(reply));
  pool->post([queue, held] { queue->push(std::move(*held)); });
}

// Runs one request (on a worker, or an inline tools/call on the loop thread)
// and hands its outcome to the loop.
void run_request(const std::shared_ptr<const Shared>& shared, Message request,
                 std::shared_ptr<std::atomic<bool>> cancelled) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  ReplyFn reply = [queue = shared->queue, pool = shared->pool, id = request.id, cancelled,
                   answered](HandlerOutcome outcome) {
    if (answered->exchange(true)) return;  // a second answer is ignored
    deliver(queue, pool, FinishedReply{id, cancelled, std::move(outcome)});
  };

  const std::string& method = request.method;
  if (method == "tools/call" || method == "tools/list") {
    RequestContext ctx{std::move(request.id), std::move(cancelled), shared->pool};
    // A fault in the handler still answers the request (ignored if it had).
    try {
      if (method == "tools/call") {
        shared->handler->call_tool(std::move(request.params), std::move(ctx), reply);
      } else {
        shared->handler->list_tools(std::move(request.params), std::move(ctx), reply);
      }
    } catch (const std::exception& e) {
      reply(McpError{kInternalError, std::string("internal error: ") + e.what(), std::nullopt});
    } catch (...) {
      reply(McpError{kInternalError, "internal error", std::nullopt});
    }
  } else if (method == "ping") {
    reply(ResultJson{"{}"});
  } else if (method == "initialize") {
    reply(ResultJson{shared->initialize_result});
  } else if (method == "prompts/list") {
    reply(ResultJson{R"({"prompts":[]})"});
  } else if (method == "resources/list") {
    reply(ResultJson{R"({"resources":[]})"});
  } else if (method == "resources/templates/list") {
    reply(ResultJson{R"({"resourceTemplates":[]})"});
  } else {
    // completion/complete, logging/setLevel, prompts/get, resources/read,
    // resources/subscribe, resources/unsubscribe: not offered.
    reply(McpError{kMethodNotFound, method, std::nullopt});
  }
}

}  // namespace

struct Session::State {
  State(int in, int out, std::shared_ptr<Handler> h, ThreadPool& p, ServerInfo info,
        EventLoop* given_loop)
      : output_fd(out), reader(in) {
    auto s = std::make_shared<Shared>();
    s->handler = std::move(h);
    s->pool = &p;
    s->initialize_result = initialize_result(info);
    shared = std::move(s);
    if (given_loop == nullptr) {
      own_loop = std::make_unique<EventLoop>();
      given_loop = own_loop.get();
    }
    loop = given_loop;
  }

  // The next readable message; nullopt at end of input or on an unreadable
  // line, after which the input counts as ended.
  std::optional<Message> read_message() {
    if (input_ended) return std::nullopt;
    std::optional<std::string> line = reader.read_line();
    std::optional<Message> msg = line ? classify_message(*line) : std::nullopt;
    if (!msg) input_ended = true;
    return msg;
  }

  // Registers the input and the reply queue with the loop.
  void watch();
  // Reads once, then serves the lines read.
  void on_input();
  // Serves every buffered line; ends the loop when the input has ended.
  void serve_lines();
  void serve_message(Message msg);
  void serve_request(Message request);
  // True when the handler may run this tools/call on the loop thread.
  bool runs_inline(const Message& request) const;
  // Writes the replies of the inbox and, with `queued`, of the queue.
  void write_replies(bool queued);
  void end_input();

  int output_fd;
  LineReader reader;
  bool input_ended = false;
  // epoll refuses the input (a regular file): it is read whenever the loop
  // comes round, since it never waits.
  bool input_always_ready = false;
  std::shared_ptr<const Shared> shared;
  json::Value client_params;
  // Requests in progress by the compact text of their id. Loop thread only.
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> in_flight;
  std::shared_ptr<ReplyQueue> queue;
  // Replies given on the loop thread. Loop thread only.
  LoopInbox inbox;
  std::unique_ptr<EventLoop> own_loop;
  EventLoop* loop;
  std::thread loop_thread;
  // Written by the loop thread before it ends; read after join.
  std::optional<Error> loop_error;
};

void Session::State::watch() {
  if (!loop->add(queue->wake_fd(), EPOLLIN, [this](std::uint32_t) { write_replies(true); })) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  if (!loop->add(reader.fd(), EPOLLIN, [this](std::uint32_t) { on_input(); })) {
    if (errno != EPERM) throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    input_always_ready = true;
  }
  // Lines read along with the handshake, or the end of input.
  loop->post([this] { serve_lines(); });
}

void Session::State::on_input() {
  if (input_ended) return;
  reader.fill();
  serve_lines();
}

void Session::State::serve_lines() {
  if (input_ended) return;
  while (std::optional<std::string> line = reader.take_line()) {
    std::optional<Message> msg = classify_message(*line);
    if (!msg) return end_input();
    serve_message(std::move(*msg));
  }
  if (reader.at_end()) return end_input();
  if (input_always_ready) loop->post([this] { on_input(); });
}

void Session::State::end_input() {
  // Replies in flight, and those not yet written, are dropped.
  input_ended = true;
  loop->stop();
}

void Session::State::serve_message(Message msg) {
  switch (msg.kind) {
    case MessageKind::kRequest:
      serve_request(std::move(msg));
      break;
    case MessageKind::kNotification:
      if (msg.method == "notifications/cancelled") {
        auto it = in_flight.find(json::to_compact(msg.params["requestId"]));
        if (it != in_flight.end()) {
          it->second->store(true);
          in_flight.erase(it);
        }
      }
      break;
    case MessageKind::kResponse:
    case MessageKind::kErrorReply:
      break;  // we send no requests, so there is nothing to match
  }
}

bool Session::State::runs_inline(const Message& request) const {
  if (request.method != "tools/call") return false;
  try {
    return shared->handler->runs_without_blocking(request.params);
  } catch (...) {
    return false;  // a faulty predicate only costs the shortcut
  }
}

void Session::State::serve_request(Message request) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  in_flight[json::to_compact(request.id)] = cancelled;
  if (runs_inline(request)) {
    // Its reply lands in the inbox, or comes later from another thread.
    run_request(shared, std::move(request), std::move(cancelled));
    return;
  }
  shared->pool->post([shared = shared, request = std::move(request), cancelled]() mutable {
    run_request(shared, std::move(request), std::move(cancelled));
  });
}

void Session::State::write_replies(bool queued) {
  std::vector<FinishedReply> batch;
  if (queued) batch = queue->take_all();
  if (batch.empty()) {
    batch.swap(inbox.replies);
  } else {
    for (FinishedReply& reply : inbox.replies) batch.push_back(std::move(reply));
    inbox.replies.clear();
  }
  if (batch.empty()) return;
  ReplyBatch out;
  for (FinishedReply& reply : batch) {
    auto it = in_flight.find(json::to_compact(reply.id));
    if (it != in_flight.end() && it->second == reply.cancelled) in_flight.erase(it);
    reply.cancelled->store(true);
    out.add(reply.id, std::move(reply.outcome));
  }
  // A failed write drops these replies; the session goes on.
  (void)out.write_to(output_fd);
}

Session::Session(int input_fd, int output_fd, std::shared_ptr<Handler> handler,
                 ThreadPool& pool, ServerInfo info, EventLoop* loop)
    : state_(std::make_unique<State>(input_fd, output_fd, std::move(handler), pool,
                                     std::move(info), loop)) {}

Session::~Session() {
  State& s = *state_;
  if (s.loop_thread.joinable()) {
    s.loop->stop();
    s.loop_thread.join();
  }
  if (s.queue) {
    s.queue->close();
    s.loop->remove(s.queue->wake_fd());
  }
  s.loop->remove(s.reader.fd());
}

EventLoop& Session::event_loop() { return *state_->loop; }

Result<void> Session::handshake() {
  State& s = *state_;
  std::optional<Message> init = s.read_message();
  if (!init || init->kind != MessageKind::kRequest || init->method != "initialize") {
    return make_error("expect initialize request");
  }
  s.client_params = std::move(init->params);
  std::string line;
  append_reply(line, init->id, ResultJson{s.shared->initialize_result});
  if (Result<void> written = write_all(s.output_fd, line); !written) return written;

  std::optional<Message> ready = s.read_message();
  if (!ready || ready->kind != MessageKind::kNotification ||
      ready->method != "notifications/initialized") {
    return make_error("expect initialize notification");
  }
  return {};
}

void Session::start_loop() {
  State& s = *state_;
  if (s.loop_thread.joinable() || s.queue) return;
  try {
    s.queue = std::make_shared<ReplyQueue>();
    s.inbox.queue = s.queue.get();
    s.inbox.schedule_write = [&s] { s.loop->post([&s] { s.write_replies(false); }); };
    auto shared = std::make_shared<Shared>(*s.shared);
    shared->queue = s.queue;
    s.shared = std::move(shared);
    s.watch();
    s.loop_thread = std::thread([&s] {
      t_loop_inbox = &s.inbox;
      try {
        s.loop->run();
      } catch (const std::exception& e) {
        s.loop_error = make_error(std::string("task 1 panicked with message \"") + e.what() + "\"");
      } catch (...) {
        s.loop_error = make_error("task 1 panicked");
      }
      // Late replies are dropped from here on; tasks waiting for room return.
      t_loop_inbox = nullptr;
      s.inbox.replies.clear();
      s.queue->close();
    });
  } catch (const std::exception& e) {
    s.loop_error = make_error(std::string("task 1 panicked with message \"") + e.what() + "\"");
  }
}

Result<void> Session::wait() {
  State& s = *state_;
  if (s.loop_thread.joinable()) s.loop_thread.join();
  if (s.loop_error) return *s.loop_error;
  return {};
}

}  // namespace veltrane::mcp
