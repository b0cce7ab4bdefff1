#include "common/text.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltrane {
namespace {

// Compares plain ranges instead of calling tolower, so the locale has no say and bytes from 0x80
// up, such as parts of UTF-8 sequences, pass unchanged.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void append_hex_escape(std::string& out, std::uint32_t code_point) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = hex_digit(code_point);
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

// Characters written escaped although they are not ASCII controls: C1
// controls, invisible format characters and the common combining marks
// (which would otherwise attach to the preceding quote or character).
bool non_printable(std::uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0xAD ||
         (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) ||
         (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

// Word-at-a-time scans: eight bytes are checked with a few operations, and
// only a word that may hold a byte of interest is looked at byte by byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Non-zero when some byte of `word` is below `limit` (at most 0x80).
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint8_t limit) {
  return (word - kOnes * limit) & ~word & kHighs;
}

// Non-zero when some byte of `word` is `byte`.
constexpr std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t byte) {
  return bytes_below(word ^ (kOnes * byte), 1);
}

std::uint64_t word_at(std::string_view text, std::size_t i) {
  std::uint64_t word;
  std::memcpy(&word, text.data() + i, sizeof word);
  return word;
}

// `i` advanced by whole words of 8 bytes while `maybe(word)` flags none of
// their bytes: text before the result holds no byte of interest.
template <class Maybe>
std::size_t skip_plain_words(std::string_view text, std::size_t i, Maybe&& maybe) {
  while (i + 8 <= text.size() && maybe(word_at(text, i)) == 0) i += 8;
  return i;
}

#if defined(__SSE2__)
// `i` advanced by whole blocks of 16 bytes while `flags(block)` marks none of
// their bytes, as skip_plain_words does a word at a time.
template <class Flags>
std::size_t skip_plain_blocks(std::string_view text, std::size_t i, Flags&& flags) {
  while (i + 16 <= text.size()) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    if (_mm_movemask_epi8(flags(block)) != 0) break;
    i += 16;
  }
  return i;
}

__m128i bytes_are(__m128i block, char byte) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(byte)); }
#endif

// The bytes that may start what append_debug_quoted escapes: below 0x20,
// 0x7F and up, the quote and the backslash.
std::size_t skip_plain_quoted(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  i = skip_plain_blocks(text, i, [](__m128i block) {
    // Signed, the bytes from 0x80 are below 0x20 too.
    const __m128i outside = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
    return _mm_or_si128(_mm_or_si128(outside, bytes_are(block, 0x7F)),
                        _mm_or_si128(bytes_are(block, '"'), bytes_are(block, '\\')));
  });
#endif
  return skip_plain_words(text, i, [](std::uint64_t word) {
    return bytes_below(word, 0x20) | (word & kHighs) | bytes_equal(word, 0x7F) |
           bytes_equal(word, '"') | bytes_equal(word, '\\');
  });
}

// The bytes that may start a control (control_at): below 0x20, 0x7F, and
// 0xC2, which leads the C1 controls.
std::size_t skip_plain_controls(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  i = skip_plain_blocks(text, i, [](__m128i block) {
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i below = _mm_cmpeq_epi8(_mm_max_epu8(block, low), low);
    return _mm_or_si128(
        below, _mm_or_si128(bytes_are(block, 0x7F), bytes_are(block, static_cast<char>(0xC2))));
  });
#endif
  return skip_plain_words(text, i, [](std::uint64_t word) {
    return bytes_below(word, 0x20) | bytes_equal(word, 0x7F) | bytes_equal(word, 0xC2);
  });
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_char(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes and cannot lead; 0xC0 and 0xC1 could only start overlong
  // forms of ASCII.
  if (c < 0xC2) return 0;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    // After 0xE0 a second byte below 0xA0 would be overlong (under U+0800); after 0xED one above
    // 0x9F would encode a surrogate (U+D800 to U+DFFF).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    // The same narrowing for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at
    // most 0x8F to stay within U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// `i` must be less than text.size(), since the lead byte is read without a check. On malformed
// input `code_point` is left untouched.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code_point) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const std::size_t len = utf8_sequence_length(p, text.size() - i);
  if (len == 0) return 0;
  // Indexed by sequence length, it strips the length marker from the lead byte. For E2 82 AC the
  // value goes 0x2, 0x82, 0x20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t cp = p[0] & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  code_point = cp;
  return len;
}

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = out.size();
  out.resize(at + base64_size(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out[at++] = kAlphabet[group >> 18];
    out[at++] = kAlphabet[(group >> 12) & 63];
    out[at++] = kAlphabet[(group >> 6) & 63];
    out[at++] = kAlphabet[group & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t group = (p[i] << 16) | (two ? p[i + 1] << 8 : 0);
    out[at++] = kAlphabet[group >> 18];
    out[at++] = kAlphabet[(group >> 12) & 63];
    out[at++] = two ? kAlphabet[(group >> 6) & 63] : '=';
    out[at++] = '=';
  }
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  // Printable ASCII other than the quote and the backslash stands as it is:
  // such runs are copied whole.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = skip_plain_quoted(text, i);
    while (run < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      append_hex_escape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (non_printable(cp)) {
          append_hex_escape(out, cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

namespace {

// The length of the control character at text[i] (1, or 2 for a C1 control
// in UTF-8), 0 when none is there; its code point in `cp`.
std::size_t control_at(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) {
    cp = c;
    return 1;
  }
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next < 0xA0) {
      cp = next;
      return 2;
    }
  }
  return 0;
}

void append_control_escape(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case 0: out += "\\0"; break;
    default: append_hex_escape(out, cp);
  }
}

}  // namespace

void escape_controls(std::string& text, std::size_t from) {
  std::uint32_t cp = 0;
  std::size_t first = skip_plain_controls(text, from);
  while (first < text.size() && control_at(text, first, cp) == 0) ++first;
  if (first >= text.size()) return;
  std::string escaped;
  escaped.reserve(text.size() - first + 8);
  for (std::size_t i = first; i < text.size();) {
    if (const std::size_t length = control_at(text, i, cp); length != 0) {
      append_control_escape(escaped, cp);
      i += length;
    } else {
      escaped += text[i++];
    }
  }
  text.resize(first);
  text += escaped;
}

std::string os_error_message(int err) {
  char buf[256];
  // This is the GNU form, which returns the text and may leave `buf` unused, so only the returned
  // pointer is read.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string base64(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

}  // namespace veltrane
