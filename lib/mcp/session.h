// The server side of one MCP session, JSON-RPC 2.0 over two byte streams,
// one message per line, in every revision of revision.h.
//
// Framing: lines end at LF (a CR before it is dropped); a last line without
// LF counts unless empty or a lone CR; no length limit. Each line must be one
// readable message (message.h), or a batch in a session of a revision with
// batches; the first unreadable line ends the input as if the stream had
// ended there, silently. A request for a method the server does not know (in
// the era of the revision that serves it) is answered with error -32601 (the
// method name as message) and the session goes on; an unknown notification
// is ignored.
//
// Revisions: handshake() runs on the calling thread: an `initialize` request
// (unknown or refused requests before it are answered and waited past), its
// result, then `notifications/initialized`. The first initialize fixes the
// session's revision (revision.h negotiate()); every later one is answered
// as the first. A request of the stateless revision (its _meta names
// 2026-07-28) needs no handshake: one that comes instead of initialize, or
// instead of notifications/initialized, ends handshake() successfully and is
// served first by the loop; such requests are served whenever they come,
// beside a handshake session or without one, and an initialize may still
// follow. Requests that name no revision are served under the session's:
// 2024-11-05 until an initialize fixes another. Each request's Responder
// knows the revision it is served under.
//
// start_loop() then serves the session on the given EventLoop, which it
// runs on a thread of its own (the loop thread): input is read when
// readable, every request is dispatched on the loop thread (the method table
// in session.cpp), and answers come back from any thread through the
// request's Responder (reply.h). The loop writes them in the order they
// arrive, one line per message (a batch's answers as one line holding their
// array, in the batch's order, once the last is there; a batch without
// requests gets no line), through a non-blocking Output; while the output
// holds more than Output::kHighWater bytes, or kMaxOpenRequests requests are
// read and not yet answered, the input is not read (lines already read wait
// too). At the end of input the loop ends: replies in flight are dropped,
// what is already buffered is written out (for at most kFinalFlush).
//
// notifications/cancelled takes a request off the books: in a revision that
// answers cancelled requests (Revision::answers_cancelled) its answer is
// still written, in the others it is dropped. A subscriptions/listen request
// (stateless revision) is acknowledged at once
// (notifications/subscriptions/acknowledged, with the part of its filter
// that the server honours: toolsListChanged) and stays open, unanswered,
// until the client cancels it or the input ends; at most kMaxOpenRequests
// are open at once (more are answered -32603).
//
// notify_tools_list_changed() sends notifications/tools/list_changed: to a
// handshake session at most once between two of its tools/list requests,
// and to each open subscription that asked for it once per change (with
// the subscription's id in _meta). A stateless client that has not
// subscribed hears nothing.
//
// Thread-safety: a Session is driven from one thread (handshake, start_loop,
// wait); notify_tools_list_changed() and Responders from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/event_loop.h"
#include "common/result.h"
#include "json/json.h"
#include "mcp/reply.h"

namespace veltrane::mcp {

// The member of tools/call params that lists, as an array of strings, the
// keys that the line's "arguments" object held more than once (the value
// keeps the last of each). Its name is no UTF-8, so no message can hold it
// itself; it is there only when a key repeats.
inline constexpr std::string_view kRepeatedArgumentKeys =
    "\xff"
    "repeated argument keys";

// The tool service behind tools/list and tools/call. Both are called on the
// session's loop thread with the request's params object ({} when absent),
// already checked against the schema (tools/call: "name" is a string,
// "arguments" an object when present; kRepeatedArgumentKeys above). They
// must not block: answer at once, or hand the work to another thread and
// answer from there, in the form of the Responder's revision. An exception
// escaping them answers the request with -32603.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void list_tools(json::Value params, Responder reply) = 0;
  virtual void call_tool(json::Value params, Responder reply) = 0;
  // Called on the loop thread after every read of the input, before the
  // requests it completes are served, so that a handler can take in what
  // changed elsewhere before they were sent. Must neither block nor throw.
  virtual void after_input_read() {}
};

struct ServerInfo {
  std::string name;
  std::string version;
};

class Session {
 public:
  // How long the end of the session waits for buffered output.
  static constexpr std::chrono::seconds kFinalFlush{5};
  // Requests read and not yet answered, at most; reading waits beyond it.
  static constexpr std::size_t kMaxOpenRequests = 4096;

  // Reads `input_fd`, writes `output_fd` (neither is closed by the session).
  // The message loop runs on `loop`, which must outlive the session and must
  // not run yet.
  Session(int input_fd, int output_fd, std::shared_ptr<Handler> handler, ServerInfo info,
          EventLoop& loop);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Error "expect initialize request", "expect initialize notification", or
  // the output error's message when a reply cannot be written. Succeeds
  // without a handshake at a request of the stateless revision.
  Result<void> handshake();

  // Starts the message loop on its own thread; call after a good handshake.
  // Error when the loop cannot be set up.
  Result<void> start_loop();

  // Blocks until the loop has ended; an error when the loop failed abnormally.
  Result<void> wait();

  // Thread-safe.
  void notify_tools_list_changed();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veltrane::mcp
