// Internal to lib/json: the byte-level forms shared by the writer, the
// reader's canonical rewrite and the record decoder: the scan for the bytes
// that end a run of plain string bytes, string escaping and the integer form.
// Pure functions; thread-safe.
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace veltrane::json::detail {

// Index of the first byte of `text` at or after `from` that is `"`, `\` or
// below 0x20 (and, when kStopAtNonAscii, 0x80 or above); text.size() if none.
// Looks at eight bytes per step.
template <bool kStopAtNonAscii>
size_t find_string_special(std::string_view text, size_t from) {
  const char* const p = text.data();
  const size_t n = text.size();
  size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    // Each term flags its bytes in their high bit (the "has less than" and
    // "has zero byte" word tricks); a borrow can flag bytes after a real hit
    // only, so the lowest flag is always exact.
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t backslash = w ^ (kOnes * '\\');
      uint64_t hits = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                      ((backslash - kOnes) & ~backslash);
      if constexpr (kStopAtNonAscii) hits |= w;
      hits &= kHighs;
      if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits)) / 8;
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\' || (kStopAtNonAscii && c >= 0x80)) return i;
  }
  return n;
}

// Appends `text` with the writer's string escaping, without the quotes.
void append_escaped(std::string& out, std::string_view text);

template <class Int>
void write_integer(std::string& out, Int n) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

}  // namespace veltrane::json::detail
