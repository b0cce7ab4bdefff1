#include "mcp/internal/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veltrane::mcp {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd) {}

std::size_t LineReader::find_line_feed() const {
  if (scan_ < start_) scan_ = start_;
  const void* hit = std::memchr(buf_.data() + scan_, '\n', end_ - scan_);
  if (hit == nullptr) {
    scan_ = end_;
    return std::string::npos;
  }
  return static_cast<std::size_t>(static_cast<const char*>(hit) - buf_.data());
}

void LineReader::fill() {
  if (eof_) return;
  // Drop taken bytes before growing, so the buffer holds about one line.
  if (start_ > 0 && start_ >= end_ / 2) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scan_ -= std::min(scan_, start_);
    start_ = 0;
  }
  if (buf_.size() - end_ < kChunk) buf_.resize(end_ + kChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    eof_ = true;
    return;
  }
}

std::optional<std::string_view> LineReader::take_line_view() {
  const std::string_view buffered(buf_.data(), end_);
  std::size_t lf = find_line_feed();
  if (lf != std::string::npos) {
    std::string_view line = without_cr(buffered.substr(start_, lf - start_));
    start_ = lf + 1;
    return line;
  }
  if (!eof_ || start_ == end_) return std::nullopt;
  std::string_view rest = without_cr(buffered.substr(start_));
  start_ = end_;
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<std::string> LineReader::take_line() {
  std::optional<std::string_view> line = take_line_view();
  if (!line) return std::nullopt;
  return std::string(*line);
}

std::optional<std::string> LineReader::read_line() {
  for (;;) {
    if (auto line = take_line()) return line;
    if (eof_) return std::nullopt;
    fill();
  }
}

}  // namespace veltrane::mcp
