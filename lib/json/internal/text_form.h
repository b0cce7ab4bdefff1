// Internal to lib/json: the byte-level forms shared by the writer, the
// reader's canonical rewrite and the record decoder: the scan for the bytes
// that end a run of plain string bytes, string escaping and the integer form.
// Pure functions; thread-safe.
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltrane::json::detail {

// True for `"`, `\` and bytes below 0x20: what a string cannot hold as is.
constexpr bool is_string_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

#if defined(__SSE2__)
// Bit i is set when byte i of the 16 at `p` is special (or, when
// kStopAtNonAscii, 0x80 or above).
template <bool kStopAtNonAscii>
uint32_t special_mask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  __m128i hits = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      control);
  if constexpr (kStopAtNonAscii) hits = _mm_or_si128(hits, v);  // the high bit
  return static_cast<uint32_t>(_mm_movemask_epi8(hits));
}
#endif

// Index of the first byte of `text` at or after `from` that is special (or,
// when kStopAtNonAscii, 0x80 or above); text.size() if none.
template <bool kStopAtNonAscii>
size_t find_string_special(std::string_view text, size_t from) {
  const char* const p = text.data();
  const size_t n = text.size();
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (const uint32_t mask = special_mask16<kStopAtNonAscii>(p + i)) {
      return i + static_cast<size_t>(std::countr_zero(mask));
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (is_string_special(c) || (kStopAtNonAscii && c >= 0x80)) return i;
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
