// The server side of one MCP session (protocol 2024-11-05), JSON-RPC 2.0 over
// two byte streams, one message per line.
//
// Framing: lines end at LF (a CR before it is dropped); a last line without
// LF counts unless empty or a lone CR; no length limit. Each line must be one
// readable message (a request, response, notification or error reply that
// fits the 2024-11-05 schema of a client message); the first unreadable line
// ends the input as if the stream had ended there, silently.
//
// handshake() runs on the calling thread: `initialize` request -> initialize
// result -> `notifications/initialized`. Then start_loop() runs the message
// loop on an EventLoop on a thread of its own (the loop thread): the input is
// read when readable and its lines served; every request is handled in a task
// on the pool, except a tools/call that the handler says runs without
// blocking, which the loop runs itself. Replies reach the loop through a
// bounded queue (64; a worker with a reply waits while it is full; nothing is
// dropped) or, when given on the loop thread, through an inbox written in the
// same pass of the loop; the loop alone writes them, in order of completion,
// one line per message, each batch with one write. At the end of input the
// loop ends at once; replies still in flight are dropped.
//
// The EventLoop may be given by the owner, who can then put other work on
// the loop thread (the HTTP engine), or else the session makes its own. The
// session stops the loop when the input ends: the loop runs once.
//
// tools/list and tools/call go to the Handler; the session answers every
// other method itself. Thread-safety: a Session is driven from one thread
// (handshake, start_loop, wait); ReplyFn may be called from any thread (see
// there for where it may wait).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/event_loop.h"
#include "common/result.h"
#include "common/thread_pool.h"
#include "json/json.h"

namespace veltrane::mcp {

// A request id as received: a string or an unsigned 64-bit integer.
using RequestId = json::Value;

// A JSON-RPC error reply's error object.
struct McpError {
  int64_t code;
  std::string message;
  std::optional<json::Value> data;
};

// The "result" object of a successful reply, as compact JSON text written by
// the handler (so the handler decides the member order).
struct ResultJson {
  std::string text;
};

using HandlerOutcome = std::variant<ResultJson, McpError>;

// Delivers a handler's answer. Call once (later calls are ignored), from any
// thread:
//  - on the session's loop thread (an inline call_tool, or work such as the
//    HTTP engine sharing the loop) it only records the reply, which the loop
//    writes in the same pass;
//  - on a ThreadPool worker it waits while the reply queue is full;
//  - on any other thread (an HTTP engine thread) it never waits: when the
//    queue is full the waiting is handed to a worker of the session's pool.
// After the session has ended the reply is dropped at once.
using ReplyFn = std::function<void(HandlerOutcome)>;

struct RequestContext {
  RequestId id;
  // Set when the client cancels the request or its reply reached the loop.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // The runtime's workers, for continuations of asynchronous work.
  ThreadPool* pool;
};

// The tool service behind tools/list and tools/call. Methods are called with
// the request's params object ({} when absent), already checked against the
// schema (tools/call: "name" is a string, "arguments" an object when
// present), on a worker thread, or for call_tool on the session's loop thread
// when runs_without_blocking() said so. They may answer before returning or
// later from any thread. Must be safe to call concurrently.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void list_tools(json::Value params, RequestContext ctx, ReplyFn reply) = 0;
  virtual void call_tool(json::Value params, RequestContext ctx, ReplyFn reply) = 0;

  // True when call_tool for these params neither blocks nor does heavy work
  // (no file I/O, no waiting on locks held for long, no network wait: at most
  // a lookup and handing work to another thread), so the session may run it
  // on its loop thread, which serves input and output meanwhile. Called on
  // the loop thread; must not throw or block.
  virtual bool runs_without_blocking(const json::Value& call_params) const {
    (void)call_params;
    return false;
  }
};

struct ServerInfo {
  std::string name;
  std::string version;
};

class Session {
 public:
  // Reads `input_fd`, writes `output_fd` (neither is closed by the session).
  // The message loop runs on `loop` when given (which must outlive the
  // session and must not run yet), else on a loop of the session's own.
  // Throws std::system_error when no loop of its own can be made.
  Session(int input_fd, int output_fd, std::shared_ptr<Handler> handler,
          ThreadPool& pool, ServerInfo info, EventLoop* loop = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Error "expect initialize request", "expect initialize notification", or
  // the output error's message when the initialize reply cannot be written.
  Result<void> handshake();

  // Starts the message loop on its own thread; call after a good handshake.
  void start_loop();

  // Blocks until the loop has ended; an error when the loop failed abnormally.
  Result<void> wait();

  // The loop the message loop runs on.
  EventLoop& event_loop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veltrane::mcp
