// Small text helpers shared by every library: hexadecimal digits, ASCII case mapping, UTF-8
// sequence checks, base64, the debug quoting of the log lines, and the message form
// of an errno value. Pure functions; thread-safe; nothing throws but
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane {

// The hexadecimal digit of `value` (its low four bits), lower or upper case.
inline char hex_digit(unsigned value, bool upper = false) {
  static constexpr char kHexDigits[] = "0123456789abcdef0123456789ABCDEF";
  return kHexDigits[(upper ? 16u : 0u) + (value & 0xFu)];
}

// `text` with A-Z mapped to a-z (other bytes unchanged).
std::string ascii_lower(std::string_view text);
// `text` with a-z mapped to A-Z (other bytes unchanged).
std::string ascii_upper(std::string_view text);
// True when `a` and `b` are equal ignoring ASCII case.
bool iequals_ascii(std::string_view a, std::string_view b);

// Length of the well-formed UTF-8 sequence at `p` (at most `avail` bytes
// readable), or 0 when it is malformed (overlong, surrogate, beyond
// U+10FFFF, cut off).
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail);
// Decodes the well-formed sequence at `text[i]` into `code_point`; returns
// its length, or 0 when it is malformed.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code_point);

// Appends `text` in double quotes as the log lines show text: `"` and `\`
// escaped with a backslash; tab, CR, LF and NUL as \t \r \n \0; other
// controls and invisible or combining characters as \u{hex}; bytes that are
// not UTF-8 as \u{hex} of the byte; everything else as is.
void append_debug_quoted(std::string& out, std::string_view text);

// Rewrites `text` from byte `from` on with every control character (C0,
// DEL, and the C1 controls U+0080 to U+009F) escaped as append_debug_quoted
// escapes it (\t \r \n \0, else \u{hex}); everything else, the backslash
// included, stays as it is, and a text without control characters is left
// untouched. What keeps one log line one line.
void escape_controls(std::string& text, std::size_t from = 0);

// "<strerror text> (os error N)".
std::string os_error_message(int err);

// `bytes` in base64 (RFC 4648 §4: A-Z a-z 0-9 + /, padded with =);
// append_base64 appends it to `out`, base64_size bytes of it.
std::string base64(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);
inline std::size_t base64_size(std::size_t size) { return (size + 2) / 3 * 4; }

}  // namespace veltrane
