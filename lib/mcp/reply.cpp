/*
 * Carries the outcome of a request from the thread that produces it to the session's loop. Whoever
 * flips the request's answered flag first decides the outcome, which then takes one of two routes:
 * put() stores an answer in a vector under the mutex, while fail() links the request itself into a
 * lock-free stack. Both routes raise the loop's signal, and the loop side empties each in one
 * step.
 */
#include "mcp/reply.h"

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace veltrane::mcp {
namespace {

constexpr const char* kOutOfMemory = "internal error: out of memory";
constexpr const char* kNoAnswer = "internal error: the request ended without an answer";

}  // namespace

Responder::Responder(std::shared_ptr<RequestState> request, std::shared_ptr<ReplyHub> hub)
    : guard_(std::make_shared<Guard>(std::move(request), std::move(hub))) {}

Responder::Guard::~Guard() {
  if (!request->answered.exchange(true)) hub->fail(request, kNoAnswer);
}

void Responder::answer(Answer answer, bool tools_list_changed) const noexcept {
  const std::shared_ptr<RequestState>& request = guard_->request;
  // exchange returns the old value, so of two racing answers exactly one sees false and goes on.
  if (request->answered.exchange(true)) return;
  try {
    // The request is copied in, not moved, because the catch below still needs it when put()
    // throws.
    guard_->hub->put(ReplyHub::Finished{request, std::move(answer), tools_list_changed});
  } catch (...) {
    guard_->hub->fail(request, kOutOfMemory);
  }
}

void Responder::answer_current_exception() const noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      if (!guard_->request->answered.exchange(true))
        guard_->hub->fail(guard_->request, kOutOfMemory);
    } catch (const std::exception& e) {
      answer(McpError{kInternalError, std::string("internal error: ") + e.what(), std::nullopt});
    } catch (...) {
      answer(McpError{kInternalError, "internal error", std::nullopt});
    }
  } catch (...) {
    // Building the message failed: the allocation-free path.
    if (!guard_->request->answered.exchange(true)) guard_->hub->fail(guard_->request, kOutOfMemory);
  }
}

ReplyHub::ReplyHub(EventLoop& loop, std::function<void()> take)
    : loop_(loop), signal_(loop.add_signal(std::move(take))) {}

ReplyHub::~ReplyHub() {
  // Failed requests never taken keep themselves alive; let them go.
  take_failed();
}

void ReplyHub::wake() noexcept { loop_.raise(signal_); }

void ReplyHub::put(Finished finished) {
  bool first;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    // Only the first answer after a take needs a wake: take_answers() leaves the vector empty, and
    // the run it wakes takes the later ones too.
    first = answers_.empty();
    answers_.push_back(std::move(finished));
  }
  if (first) wake();
}

void ReplyHub::push_failed(RequestState* first, RequestState* last) noexcept {
  // A failed exchange reloads head, so the link is written again on each try. The release pairs
  // with the acquire in take_failed(), which makes the link, the message and the self reference
  // visible there.
  RequestState* head = failed_.load(std::memory_order_relaxed);
  do {
    last->next_failed = head;
  } while (!failed_.compare_exchange_weak(head, first, std::memory_order_release,
                                          std::memory_order_relaxed));
  wake();
}

void ReplyHub::fail(const std::shared_ptr<RequestState>& request, const char* message) noexcept {
  RequestState* node = request.get();
  node->failure = message;
  node->failed_self = request;  // a reference count, no allocation
  push_failed(node, node);
}

void ReplyHub::want_tools_list_changed() noexcept {
  // Repeated calls before the loop takes the flag cost a single wake.
  if (!list_changed_.exchange(true)) wake();
}

void ReplyHub::take_answers(std::vector<Finished>& into) {
  std::lock_guard guard(mutex_);
  into.swap(answers_);
}

std::vector<std::pair<std::shared_ptr<RequestState>, const char*>> ReplyHub::take_failed() {
  std::vector<std::pair<std::shared_ptr<RequestState>, const char*>> out;
  RequestState* node = failed_.exchange(nullptr, std::memory_order_acquire);
  while (node != nullptr) {
    RequestState* next = node->next_failed;
    std::shared_ptr<RequestState> owned = std::move(node->failed_self);
    const char* message = node->failure;
    try {
      out.emplace_back(std::move(owned), message);
    } catch (...) {
      // No room to take them now: put the rest back for the next round.
      node->failed_self = std::move(owned);
      // If the stack is A, B, C and B finds no room, A is returned while B and C go back as one
      // list.
      RequestState* last = node;
      while (last->next_failed != nullptr) last = last->next_failed;
      push_failed(node, last);
      break;
    }
    node = next;
  }
  return out;
}

bool ReplyHub::take_tools_list_changed() noexcept { return list_changed_.exchange(false); }

void ReplyHub::close() {
  // Declared before the lock and so destroyed after it: the answers are freed with the mutex
  // already released.
  std::vector<Finished> dropped;
  std::lock_guard guard(mutex_);
  closed_ = true;
  dropped.swap(answers_);
}

}  // namespace veltrane::mcp
