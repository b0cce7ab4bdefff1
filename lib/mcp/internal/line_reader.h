// Cuts the bytes of one file descriptor into lines.
//
// A line is the bytes before a line feed, one trailing carriage return
// removed; there is no length limit. When the input ends, the bytes after the
// last line feed form one more line unless they are empty or a lone carriage
// return. A read error other than EINTR counts as the end of input. Bytes are
// read with read(2) in large chunks and kept across calls, so bytes read
// beyond one line are there for the next.
//
// Not thread-safe: one reader per descriptor, used from one thread at a time.
// The descriptor is not owned.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::mcp {

class LineReader {
 public:
  explicit LineReader(int fd);

  int fd() const { return fd_; }

  // The next line, reading (and blocking) as needed; nullopt at end of input.
  std::optional<std::string> read_line();

  // One read(2) into the buffer (waiting for input when the descriptor is
  // non-blocking). Marks the end of input on end of file or a read error.
  void fill();

  // A buffered line, or at end of input the last partial line; nullopt when
  // more input is needed or nothing is left.
  std::optional<std::string> take_line();
  // take_line() without a copy: the view holds until the next fill().
  std::optional<std::string_view> take_line_view();

  // True once the input has ended and every line has been taken.
  bool at_end() const { return eof_ && start_ == end_; }

 private:
  // Position of the next line feed in the buffer, or npos.
  std::size_t find_line_feed() const;

  int fd_;
  // Bytes read are [0, end_); the rest is room for the next read, grown (and
  // so zeroed) only when it is too small, never for every read.
  std::string buf_;
  std::size_t end_ = 0;
  std::size_t start_ = 0;         // first byte not yet taken
  mutable std::size_t scan_ = 0;  // no line feed in [start_, scan_)
  bool eof_ = false;
};

}  // namespace veltrane::mcp
