// The bounded queue of finished replies between request tasks and the
// session's message loop.
//
// Workers push() and wait while 64 replies wait; threads that must not wait
// (the HTTP engine) try_push() and find another way when the queue is full.
// Both drop the reply once the queue is closed (the loop has ended). Every push signals
// an eventfd that the loop polls; take_all() clears that signal first and then
// empties the queue, so no reply is left behind unsignalled.
//
// Thread-safe. Shared by shared_ptr so that replies arriving after the session
// has gone find a live, closed queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "mcp/session.h"

namespace veltrane::mcp {

struct FinishedReply {
  RequestId id;
  // The request's cancellation flag, which also tells its table entry apart
  // from a later request with the same id.
  std::shared_ptr<std::atomic<bool>> cancelled;
  HandlerOutcome outcome;
};

class ReplyQueue {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Throws std::system_error when no eventfd can be created.
  ReplyQueue();
  ~ReplyQueue();
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Readable (POLLIN) while replies may be waiting.
  int wake_fd() const { return wake_fd_; }

  // Waits while the queue is full; drops `reply` when the queue is closed.
  void push(FinishedReply reply);

  // Never waits: false, with `reply` untouched, when the queue is full;
  // otherwise takes it (or drops it when the queue is closed) and is true.
  bool try_push(FinishedReply& reply);

  // Every waiting reply, oldest first; wakes blocked pushers.
  std::vector<FinishedReply> take_all();

  // Makes wake_fd() readable without a reply (used to stop the loop).
  void wake();

  // From now on push() drops and returns at once.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::deque<FinishedReply> replies_;
  bool closed_ = false;
  int wake_fd_;
};

}  // namespace veltrane::mcp
