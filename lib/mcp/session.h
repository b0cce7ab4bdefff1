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
// loop on its own thread: every request is handled in a task on the pool, its
// reply goes through a bounded queue (64; a finished task waits while it is
// full) and is written by the loop alone, in order of completion, one line
// per message, flushed. At the end of input the loop ends; replies still in
// flight are dropped.
//
// tools/list and tools/call go to the Handler; the session answers every
// other method itself. Thread-safety: a Session is driven from one thread
// (handshake, start_loop, wait); ReplyFn may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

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

// Delivers a handler's answer. Call exactly once, from any thread but the HTTP
// engine's; it may block while the reply queue is full.
using ReplyFn = std::function<void(HandlerOutcome)>;

struct RequestContext {
  RequestId id;
  // Set when the client cancels the request or its reply reached the loop.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // The runtime's workers, for continuations of asynchronous work.
  ThreadPool* pool;
};

// The tool service behind tools/list and tools/call. Methods are called on a
// worker thread with the request's params object ({} when absent), already
// checked against the schema (tools/call: "name" is a string, "arguments"
// an object when present). Must be safe to call concurrently.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void list_tools(json::Value params, RequestContext ctx, ReplyFn reply) = 0;
  virtual void call_tool(json::Value params, RequestContext ctx, ReplyFn reply) = 0;
};

struct ServerInfo {
  std::string name;
  std::string version;
};

class Session {
 public:
  // Reads `input_fd`, writes `output_fd` (neither is closed by the session).
  Session(int input_fd, int output_fd, std::shared_ptr<Handler> handler,
          ThreadPool& pool, ServerInfo info);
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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veltrane::mcp
