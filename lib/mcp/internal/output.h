// Output: the session's standard output, written without ever blocking the
// loop thread.
//
// Messages are appended whole and kept in a buffer: small texts are copied
// into shared chunks, large ones moved in as they are, or held by reference
// when their owner shares them (a large tool result or tool list is never
// copied); the buffer of the last shared chunk written out is kept for the
// next one, so that a reply a pass costs no allocation. flush() writes what the descriptor takes at
// once and, when it is full, waits for it on the EventLoop (EPOLLOUT) and goes on from there, so
// the byte stream only ever carries whole messages, one after the other. The owner watches
// buffered() against kHighWater to stop reading input (backpressure); `on_low_water` runs once the
// buffer has drained below kLowWater after having been above kHighWater. A write error (the client
// closed its end) drops everything buffered; later messages are tried again. A pipe or socket is
// switched to non-blocking mode; any other descriptor (a file, a terminal) is written as it is.
//
// Not thread-safe: used on the loop thread only (or before the loop runs).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/event_loop.h"

namespace veltrane::mcp {

class Output {
 public:
  static constexpr std::size_t kHighWater = 4 * 1024 * 1024;
  static constexpr std::size_t kLowWater = 1024 * 1024;
  // Texts from this size on are kept as their own chunk, not copied.
  static constexpr std::size_t kLargeText = 64 * 1024;

  Output(int fd, EventLoop& loop);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Appends bytes of the current message (copied).
  void append(std::string_view text);
  // Appends bytes of the current message (moved when large).
  void append(std::string&& text);
  // Appends bytes of the current message that `owner` keeps alive (held,
  // not copied, when large).
  void append_shared(std::string_view text, const std::shared_ptr<const void>& owner);

  // Writes what the descriptor takes now; the rest follows when it has room.
  void flush();
  // Writes everything buffered, blocking, until `deadline` at the latest.
  // For the end of the session, after which nothing is written.
  void flush_until(EventLoop::Clock::time_point deadline);

  std::size_t buffered() const { return buffered_; }
  bool above_high_water() const { return buffered_ > kHighWater; }

  // Called (on the loop thread) when the buffer drains below kLowWater after
  // having been above kHighWater.
  void set_on_low_water(std::function<void()> fn) { on_low_water_ = std::move(fn); }

 private:
  // Writes as much as the descriptor takes without waiting; false on an
  // error (the buffer is dropped then).
  bool write_now();
  void watch_writable(bool on);
  void drop_all();
  void after_write(bool was_high);
  void pop_written_chunk();

  int fd_;
  EventLoop& loop_;
  bool pollable_ = false;  // the loop can wait for EPOLLOUT on fd_
  bool watching_ = false;
  // Bytes of its own, or bytes elsewhere that `owner` keeps alive.
  struct Chunk {
    std::string text;
    std::string_view shared;
    std::shared_ptr<const void> owner;
    std::string_view view() const { return owner ? shared : std::string_view(text); }
  };
  std::deque<Chunk> chunks_;
  std::size_t offset_ = 0;    // bytes of chunks_.front() already written
  std::size_t buffered_ = 0;  // bytes not yet written
  bool tail_shared_ = false;  // chunks_.back() takes further small texts
  std::string spare_;         // empty, with a shared chunk's capacity once one was written
  bool high_ = false;         // above kHighWater since the last low water
  std::function<void()> on_low_water_;
};

}  // namespace veltrane::mcp
