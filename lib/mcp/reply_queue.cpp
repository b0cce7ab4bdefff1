/*
 * Passes replies from many threads to one loop through a deque under a mutex, with a condition
 * variable for pushers held up by a full queue and an eventfd counter for the loop to poll.
 */
#include "mcp/reply_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace veltrane::mcp {

ReplyQueue::ReplyQueue() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ReplyQueue::~ReplyQueue() { ::close(wake_fd_); }

void ReplyQueue::wake() {
  const uint64_t one = 1;
  // Fails only when the counter is about to overflow, which is readable too.
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ReplyQueue::push(FinishedReply reply) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [this] { return closed_ || replies_.size() < kCapacity; });
    if (closed_) return;
    replies_.push_back(std::move(reply));
  }
  wake();
}

bool ReplyQueue::try_push(FinishedReply& reply) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // False would mean full and send the caller looking for another way, so a dropped reply counts
    // as taken.
    if (closed_) return true;
    if (replies_.size() >= kCapacity) return false;
    replies_.push_back(std::move(reply));
  }
  wake();
  return true;
}

std::vector<FinishedReply> ReplyQueue::take_all() {
  uint64_t count;
  // One read resets the counter however many pushes raised it; with nothing signalled, the
  // non-blocking read fails with EAGAIN and the loop ends.
  while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<FinishedReply> out;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    out.reserve(replies_.size());
    for (auto& reply : replies_) out.push_back(std::move(reply));
    replies_.clear();
  }
  // Up to 64 places come free at once, so all blocked pushers are woken, not just one.
  not_full_.notify_all();
  return out;
}

void ReplyQueue::close() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    replies_.clear();
  }
  not_full_.notify_all();
}

}  // namespace veltrane::mcp
