// The JSON writer: compact and pretty text from a Value, and the streaming
// Writer. Everything appends to a std::string.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "common/text.h"
#include "json/internal/text_form.h"
#include "json/json.h"

namespace veltrane::json {
namespace {

// For each byte: 0 = copied as is, otherwise the letter of its two-character
// escape, or 'u' for the \u00xx form.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

void write_scalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get_ref<const Value::boolean_t&>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      detail::write_integer(out, v.get_ref<const Value::number_integer_t&>());
      break;
    case Value::value_t::number_unsigned:
      detail::write_integer(out, v.get_ref<const Value::number_unsigned_t&>());
      break;
    case Value::value_t::number_float:
      write_double(out, v.get_ref<const Value::number_float_t&>());
      break;
    case Value::value_t::string: write_string(out, v.get_ref<const Value::string_t&>()); break;
    case Value::value_t::binary: {
      // Never produced by the reader; written as an array of byte values.
      out += '[';
      bool first = true;
      for (const auto byte : v.get_ref<const Value::binary_t&>()) {
        if (!first) out += ',';
        first = false;
        detail::write_integer(out, static_cast<unsigned>(byte));
      }
      out += ']';
      break;
    }
    default: out += "null";
  }
}

// What a byte of compact text (write_compact's form) is to a walk over it.
enum class Byte : uint8_t { kPlain, kQuote, kOpen, kClose, kComma, kColon };
constexpr std::array<Byte, 256> kBytes = [] {
  std::array<Byte, 256> bytes{};
  bytes['"'] = Byte::kQuote;
  bytes['['] = bytes['{'] = Byte::kOpen;
  bytes[']'] = bytes['}'] = Byte::kClose;
  bytes[','] = Byte::kComma;
  bytes[':'] = Byte::kColon;
  return bytes;
}();
Byte byte_at(const char* p, size_t i) { return kBytes[static_cast<unsigned char>(p[i])]; }

// Index just past the string literal that starts at `at` in compact text
// (its end when cut off). Strings of compact text are mostly short: a byte
// at a time.
size_t string_end(std::string_view text, size_t at) {
  const size_t n = text.size();
  for (size_t j = at + 1; j < n; ++j) {
    if (text[j] == '"') return j + 1;
    if (text[j] == '\\') ++j;  // the escaped byte
  }
  return n;
}

}  // namespace

namespace detail {
namespace {

// Writes the escape of the special byte `c` at `dst`; returns its length.
size_t put_escape(char* dst, unsigned char c) {
  const char e = kEscape[c];
  dst[0] = '\\';
  if (e != 'u') {
    dst[1] = e;
    return 2;
  }
  dst[1] = 'u';
  dst[2] = '0';
  dst[3] = '0';
  dst[4] = hex_digit(c >> 4);
  dst[5] = hex_digit(c);
  return 6;
}

// Texts shorter than this are escaped byte by byte, with no sizing pass.
constexpr size_t kShortText = 32;

// Appends the escaped short `text`: its runs of plain bytes whole, each
// special byte as its escape.
inline void escape_short(std::string& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kEscape[c] == 0) continue;
    out.append(text.data() + run, i - run);
    char escape[6];
    out.append(escape, put_escape(escape, c));
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// Bytes that the escaping adds to the special byte `c`.
size_t escape_growth(unsigned char c) { return kEscape[c] == 'u' ? 5 : 1; }

#if defined(__SSE2__)
__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store16(char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

// How many bytes the escaping adds to `text`.
size_t escaped_growth(std::string_view text) {
  const char* const p = text.data();
  const size_t n = text.size();
  size_t growth = 0;
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const uint32_t special = special_mask16<false>(p + i);
    if (special == 0) continue;
    growth += static_cast<size_t>(std::popcount(special));
    const __m128i low = _mm_max_epu8(load16(p + i), _mm_set1_epi8(0x1F));
    uint32_t control =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, _mm_set1_epi8(0x1F))));
    for (; control != 0; control &= control - 1) {
      growth += escape_growth(static_cast<unsigned char>(p[i + std::countr_zero(control)])) - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (is_string_special(c)) growth += escape_growth(c);
  }
  return growth;
}

// Appends the escaped `text`, `growth` bytes longer than it. The output is
// sized once, then written through a pointer, sixteen bytes at a time: each
// block of input is copied whole, or piece by piece around its special
// bytes. A piece is copied as the sixteen bytes where it starts, which stay
// inside the input while 32 bytes are left, and inside the output, which
// never has less left than the input.
void escape_into(std::string& out, std::string_view text, size_t growth) {
  const size_t start = out.size();
  out.resize(start + text.size() + growth);
  const char* const src = text.data();
  const size_t n = text.size();
  char* dst = out.data() + start;
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 32 <= n; i += 16) {
    uint32_t special = special_mask16<false>(src + i);
    if (special == 0) {
      store16(dst, load16(src + i));
      dst += 16;
      continue;
    }
    size_t piece = 0;  // start of the block's bytes not yet written
    for (; special != 0; special &= special - 1) {
      const auto k = static_cast<size_t>(std::countr_zero(special));
      store16(dst, load16(src + i + piece));
      dst += k - piece;
      dst += put_escape(dst, static_cast<unsigned char>(src[i + k]));
      piece = k + 1;
    }
    store16(dst, load16(src + i + piece));
    dst += 16 - piece;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (is_string_special(c)) {
      dst += put_escape(dst, c);
    } else {
      *dst++ = static_cast<char>(c);
    }
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  if (text.size() < kShortText) {
    escape_short(out, text);
  } else {
    escape_into(out, text, escaped_growth(text));
  }
}

}  // namespace detail

void write_string(std::string& out, std::string_view text) {
  if (text.size() < detail::kShortText) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    detail::escape_short(out, text);
    out += '"';
    return;
  }
  const size_t growth = detail::escaped_growth(text);
  out.reserve(out.size() + text.size() + growth + 2);
  out += '"';
  detail::escape_into(out, text, growth);
  out += '"';
}

void write_escaped(std::string& out, std::string_view text) { detail::append_escaped(out, text); }

std::string quoted(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}

size_t quoted_size(std::string_view text) { return text.size() + detail::escaped_growth(text) + 2; }

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+20".
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  size_t count = 0;
  for (const char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  const char* exp_begin = sci.data() + e_pos + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);

  if (exponent >= -5 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits, count);
    } else if (static_cast<size_t>(point) >= count) {
      out.append(digits, count);
      out.append(static_cast<size_t>(point) - count, '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(point));
      out += '.';
      out.append(digits + point, count - static_cast<size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits + 1, count - 1);
  }
  out += 'e';
  detail::write_integer(out, exponent);
}

// A line feed and an indent: a whole line of spaces is copied, of which the
// indent's width is kept.
constexpr auto kPrettyLine = [] {
  std::array<char, 32> line{};
  line.fill(' ');
  line[0] = '\n';
  return line;
}();

// Where write_pretty_compact writes: a pointer into room made ahead in `out`.
struct PrettyCursor {
  std::string& out;
  char* dst;
  char* limit;

  // A line feed and an indent of `width`, making room first for it and
  // `rest` more bytes when fewer are left (`input` is the input's size).
  void line(size_t width, size_t rest, size_t input) {
    if (static_cast<size_t>(limit - dst) < width + kPrettyLine.size() + rest) {
      const size_t at = static_cast<size_t>(dst - out.data());
      out.resize(2 * out.size() + width + kPrettyLine.size() + 2 * input);
      dst = out.data() + at;
      limit = out.data() + out.size();
    }
    if (width < kPrettyLine.size()) {
      std::memcpy(dst, kPrettyLine.data(), kPrettyLine.size());
      dst += 1 + width;
    } else {
      *dst++ = '\n';
      std::memset(dst, ' ', width);
      dst += width;
    }
  }
};

// One pass over the bytes, written through a pointer into room made ahead:
// strings and scalars are copied as they are; only the structure gets line
// feeds, indents and ": ". The room holds the input twice over and grows
// when a line's indent would not fit in what is left.
void write_pretty_compact(std::string& out, std::string_view text, int level) {
  const char* const p = text.data();
  const size_t n = text.size();
  const size_t start = out.size();
  out.resize(start + 2 * n + 64);
  PrettyCursor cursor{out, out.data() + start, out.data() + out.size()};
  char*& dst = cursor.dst;
  // Room for the line and the rest of the input (at most two bytes out for
  // one in).
  auto line = [&](size_t i) { cursor.line(static_cast<size_t>(level) * 2, 2 * (n - i), n); };
  for (size_t i = 0; i < n;) {
    const char c = p[i++];
    const Byte kind = kBytes[static_cast<unsigned char>(c)];
    *dst++ = c;
    if (kind == Byte::kPlain) continue;
    switch (kind) {
      case Byte::kQuote:
        while (i < n) {
          const char s = p[i++];
          *dst++ = s;
          if (s == '"') break;
          if (s == '\\' && i < n) *dst++ = p[i++];
        }
        break;
      case Byte::kOpen:
        if (i < n && p[i] == (c == '[' ? ']' : '}')) {
          *dst++ = p[i++];
        } else {
          ++level;
          line(i);
        }
        break;
      case Byte::kClose:
        --level;
        --dst;
        line(i);
        *dst++ = c;
        break;
      case Byte::kComma: line(i); break;
      default: *dst++ = ' ';  // after the colon
    }
  }
  out.resize(static_cast<size_t>(dst - out.data()));
}

size_t compact_value_end(std::string_view text, size_t at) {
  const char* const p = text.data();
  const size_t n = text.size();
  int depth = 0;
  for (size_t j = at; j < n;) {
    switch (byte_at(p, j)) {
      case Byte::kPlain: ++j; break;
      case Byte::kQuote:
        j = string_end(text, j);
        if (depth == 0) return j;
        break;
      case Byte::kOpen:
        ++depth;
        ++j;
        break;
      case Byte::kClose:
        if (depth == 0) return j;
        if (--depth == 0) return j + 1;
        ++j;
        break;
      default:  // a comma or a colon
        if (depth == 0) return j;
        ++j;
    }
  }
  return n;
}

void write_compact(std::string& out, const Value& value) {
  if (const auto* array = value.get_ptr<const Value::array_t*>()) {
    out += '[';
    bool first = true;
    for (const Value& element : *array) {
      if (!first) out += ',';
      first = false;
      write_compact(out, element);
    }
    out += ']';
  } else if (const auto* object = value.get_ptr<const Value::object_t*>()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : *object) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      write_compact(out, member);
    }
    out += '}';
  } else {
    write_scalar(out, value);
  }
}

std::string to_compact(const Value& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

Writer::Writer(std::string& out) : out_(out) {}

// Writes what separates the coming value (or member) from what precedes it.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_stack_.empty()) return;
  if (empty_stack_.back() == '1') {
    empty_stack_.back() = '0';
  } else {
    out_ += ',';
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  empty_stack_ += '1';
}

void Writer::end_object() {
  empty_stack_.pop_back();
  out_ += '}';
}

void Writer::key(std::string_view name) {
  before_value();
  write_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  write_string(out_, text);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t n) {
  before_value();
  detail::write_integer(out_, n);
}

void Writer::value(const Value& v) {
  before_value();
  write_compact(out_, v);
}

}  // namespace veltrane::json
