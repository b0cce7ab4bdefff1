/*
 * Queues outgoing bytes as a deque of chunks and writes them with writev, up to 64 chunks a call.
 * The append functions only queue; flush() starts the writing, and when a pollable descriptor is
 * full the loop's writable callback continues it. write_now() does the writing for flush(), the
 * callback and flush_until() alike. offset_ counts the written part of the front chunk, and
 * buffered_ must equal the unwritten bytes of all chunks.
 */
#include "mcp/internal/output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace veltrane::mcp {
namespace {

// Small texts share chunks of about this size.
constexpr std::size_t kSharedChunk = 64 * 1024;
// A larger pipe buffer lets a large reply out in fewer rounds.
constexpr int kPipeSize = 1024 * 1024;

}  // namespace

Output::Output(int fd, EventLoop& loop) : fd_(fd), loop_(loop) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) pollable_ = true;
    if (S_ISFIFO(st.st_mode)) (void)::fcntl(fd_, F_SETPIPE_SZ, kPipeSize);  // best effort
  }
}

Output::~Output() { watch_writable(false); }

void Output::append(std::string_view text) {
  if (text.empty()) return;
  if (text.size() >= kLargeText) {
    chunks_.push_back(Chunk{std::string(text), {}, nullptr});
    tail_shared_ = false;
  } else if (tail_shared_ && chunks_.back().text.size() + text.size() <= kSharedChunk) {
    chunks_.back().text.append(text);
  } else {
    // A text that does not fit whole opens a new chunk rather than being split: after 40 KiB, a
    // text of 30 KiB starts the next one.
    chunks_.emplace_back();
    std::string& chunk = chunks_.back().text;
    if (spare_.capacity() >= kSharedChunk) {
      chunk.swap(spare_);
    } else {
      chunk.reserve(kSharedChunk);
    }
    chunk.append(text);
    tail_shared_ = true;
  }
  buffered_ += text.size();
  if (buffered_ > kHighWater) high_ = true;
}

void Output::append(std::string&& text) {
  if (text.size() < kLargeText) return append(std::string_view(text));
  // Counted before the move, which leaves the size of text unspecified.
  buffered_ += text.size();
  chunks_.push_back(Chunk{std::move(text), {}, nullptr});
  tail_shared_ = false;
  if (buffered_ > kHighWater) high_ = true;
}

void Output::append_shared(std::string_view text, const std::shared_ptr<const void>& owner) {
  if (text.size() < kLargeText || owner == nullptr) return append(text);
  buffered_ += text.size();
  // The copy of owner in the chunk keeps the bytes alive until they are written out or dropped.
  chunks_.push_back(Chunk{{}, text, owner});
  tail_shared_ = false;
  if (buffered_ > kHighWater) high_ = true;
}

void Output::flush() {
  if (watching_ || chunks_.empty()) return;  // the writable callback goes on
  if (write_now() && !chunks_.empty()) watch_writable(true);
}

bool Output::write_now() {
  while (!chunks_.empty()) {
    iovec iov[64];
    int count = 0;
    for (auto it = chunks_.begin(); it != chunks_.end() && count < 64; ++it, ++count) {
      std::size_t skip = count == 0 ? offset_ : 0;
      std::string_view bytes = it->view();
      iov[count] = iovec{const_cast<char*>(bytes.data()) + skip, bytes.size() - skip};
    }
    ssize_t n = ::writev(fd_, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (pollable_) return true;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      drop_all();
      return false;
    }
    bool was_high = high_;
    // With chunks of 100 and 50 bytes and offset_ 30, a write of 90 finishes the first (70 left)
    // and sets offset_ to 20 in the second.
    auto left = static_cast<std::size_t>(n);
    buffered_ -= left;
    while (left > 0) {
      std::size_t rest = chunks_.front().view().size() - offset_;
      if (left < rest) {
        offset_ += left;
        break;
      }
      left -= rest;
      pop_written_chunk();
    }
    // append() looks at chunks_.back() while tail_shared_ is set, and an empty deque has no back.
    if (chunks_.empty()) tail_shared_ = false;
    after_write(was_high);
  }
  return true;
}

// A shared chunk's buffer (never a large text's) becomes the spare.
void Output::pop_written_chunk() {
  std::string& text = chunks_.front().text;
  if (spare_.capacity() < kSharedChunk && text.capacity() >= kSharedChunk &&
      text.capacity() < 2 * kSharedChunk) {
    text.clear();
    spare_.swap(text);
  }
  chunks_.pop_front();
  offset_ = 0;
}

// Between the two marks nothing happens: draining from 5 MiB to 2 MiB leaves high_ set, and only
// falling below 1 MiB clears it and runs the callback.
void Output::after_write(bool was_high) {
  if (was_high && buffered_ < kLowWater) {
    high_ = false;
    if (on_low_water_) on_low_water_();
  }
}

void Output::drop_all() {
  bool was_high = high_;
  chunks_.clear();
  offset_ = 0;
  buffered_ = 0;
  tail_shared_ = false;
  watch_writable(false);
  after_write(was_high);
}

void Output::watch_writable(bool on) {
  if (on == watching_) return;
  if (!on) {
    loop_.remove(fd_);
    watching_ = false;
    return;
  }
  watching_ = loop_.add(fd_, EPOLLOUT, [this](std::uint32_t) {
    if (write_now() && chunks_.empty()) watch_writable(false);
  });
  if (!watching_) {
    // The loop cannot wait for this descriptor: write it out here.
    pollable_ = false;
    // With pollable_ off, a full descriptor makes write_now() poll and retry instead of returning,
    // so this ends only when the buffer is empty or a write fails.
    write_now();
  }
}

void Output::flush_until(EventLoop::Clock::time_point deadline) {
  watch_writable(false);
  while (!chunks_.empty()) {
    if (!write_now()) return;
    if (chunks_.empty()) return;
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - EventLoop::Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
  }
}

}  // namespace veltrane::mcp
