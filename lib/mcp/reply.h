// What a handler answers to one request, and the one route by which every
// answer reaches the session's loop.
//
// A Responder is the reply handle of one request. Handlers answer through it
// from any thread, once; answer() never waits and never throws. It tells
// the revision the request is served under (revision.h), which decides the
// form of the answer. Whatever goes
// wrong on the way, the request is answered: when handing an answer over
// fails (an allocation failure), or when every copy of the Responder is gone
// without an answer (a task dropped by a fault), the request is answered with
// error -32603 on an allocation-free path.
//
// ReplyHub is the session's side: it collects the answers of every thread
// and the requests that failed, and raises its signal on the session's
// EventLoop (allocation-free, coalesced with every other hand-over to the
// loop) so that the loop takes them (take_answers, take_failed). Once closed
// (the session has ended) answers are dropped; the loop must still outlive
// every Responder, whose answer raises its signal (the server's loop lives
// until the process ends). Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/event_loop.h"
#include "json/json.h"
#include "mcp/revision.h"

namespace veltrane::mcp {

// A request id as received: a string or an unsigned 64-bit integer.
using RequestId = json::Value;

inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kUnsupportedProtocolVersion = -32022;

// A JSON-RPC error reply's error object.
struct McpError {
  int64_t code;
  std::string message;
  std::optional<json::Value> data;
};

// The "result" object of a successful reply, as compact JSON text written by
// the handler (so the handler decides the member order): `text`, then the
// pieces in `shared`, which `owner` keeps alive. A large result held
// elsewhere (the tool list) is thus sent without being copied.
struct ResultJson {
  ResultJson() = default;
  ResultJson(std::string text) : text(std::move(text)) {}
  ResultJson(std::string text, std::vector<std::string_view> shared,
             std::shared_ptr<const void> owner)
      : text(std::move(text)), shared(std::move(shared)), owner(std::move(owner)) {}

  std::string text;
  std::vector<std::string_view> shared;
  std::shared_ptr<const void> owner;
};

// A handler's answer: the result or the error.
using Answer = std::variant<ResultJson, McpError>;

class ReplyHub;
struct BatchReplies;

// One request read from the client. Owned jointly by the loop's table of
// requests in progress and by the request's Responders.
struct RequestState {
  RequestId id;
  // The revision it is served under; set before any Responder exists.
  const Revision* revision = &kOldestRevision;
  // Set by the first answer (or by the failure path).
  std::atomic<bool> answered{false};

  // The session's, on its loop thread only: the batch whose reply carries
  // this request's, with its place there (null: a request of its own), and
  // whether the client cancelled it.
  std::shared_ptr<BatchReplies> batch;
  std::size_t batch_slot = 0;
  bool cancelled = false;

  // The failure path: a link in ReplyHub's stack of failed requests, the
  // reference that keeps the state alive while it is there, and the message.
  RequestState* next_failed = nullptr;
  std::shared_ptr<RequestState> failed_self;
  const char* failure = nullptr;
};

class Responder {
 public:
  Responder(std::shared_ptr<RequestState> request, std::shared_ptr<ReplyHub> hub);

  // Answers the request; later answers are ignored. Never throws, never
  // waits; after the session has ended the answer is dropped. With
  // `tools_list_changed`, the reply is followed by a
  // notifications/tools/list_changed (coalesced by the session).
  void answer(Answer answer, bool tools_list_changed = false) const noexcept;
  // Answers -32603 with "internal error: " and the text of the exception
  // being handled (call from a catch block).
  void answer_current_exception() const noexcept;

  // The revision the request is served under, which decides the form of
  // its answer.
  const Revision& revision() const noexcept { return *guard_->request->revision; }

 private:
  // Shared by the copies of one Responder; answers when the last goes
  // without having answered.
  struct Guard {
    Guard(std::shared_ptr<RequestState> r, std::shared_ptr<ReplyHub> h)
        : request(std::move(r)), hub(std::move(h)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    std::shared_ptr<RequestState> request;
    std::shared_ptr<ReplyHub> hub;
  };
  std::shared_ptr<Guard> guard_;
};

class ReplyHub {
 public:
  struct Finished {
    std::shared_ptr<RequestState> request;
    Answer answer;
    bool tools_list_changed = false;
  };

  // Runs `take` on `loop`'s thread whenever answers, failed requests or a
  // list_changed wait. Throws what EventLoop::add_signal throws.
  ReplyHub(EventLoop& loop, std::function<void()> take);
  ~ReplyHub();
  ReplyHub(const ReplyHub&) = delete;
  ReplyHub& operator=(const ReplyHub&) = delete;

  // Hands an answer over; throws only when it cannot be stored.
  void put(Finished finished);
  // The allocation-free path: `request` is answered -32603 with `message`
  // (a string that lives for the whole process).
  void fail(const std::shared_ptr<RequestState>& request, const char* message) noexcept;
  void want_tools_list_changed() noexcept;

  // Loop side, from `take`. Swaps the answers waiting with `into` (which
  // must be empty; passing the same vector each time keeps its capacity).
  // Whatever is put after this is taken in a later run of `take`.
  void take_answers(std::vector<Finished>& into);
  // Failed requests, each with its message (in no particular order).
  std::vector<std::pair<std::shared_ptr<RequestState>, const char*>> take_failed();
  bool take_tools_list_changed() noexcept;
  // Runs `take` again (the loop could not take everything).
  void wake() noexcept;

  // From now on answers are dropped.
  void close();

 private:
  // Pushes the list first..last onto the failed stack and wakes the loop.
  void push_failed(RequestState* first, RequestState* last) noexcept;

  std::mutex mutex_;
  std::vector<Finished> answers_;
  bool closed_ = false;
  std::atomic<RequestState*> failed_{nullptr};
  std::atomic<bool> list_changed_{false};
  EventLoop& loop_;
  const EventLoop::SignalId signal_;
};

}  // namespace veltrane::mcp
