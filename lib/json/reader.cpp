// The strict JSON reader: one state machine for reading into a Value, for
// skipping and for the canonical rewrite, so all accept exactly the same
// texts and report the same errors.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "json/internal/canonical.h"
#include "json/internal/text_form.h"
#include "json/internal/text_reader.h"
#include "json/json.h"

namespace veltrane::json {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// For a decimal number that std::from_chars found out of double range: true
// when its magnitude is at least 1 (overflow), false when below (underflow).
bool magnitude_at_least_one(std::string_view number) {
  size_t i = number[0] == '-' ? 1 : 0;
  long long point = 0;  // digits before the point, counted from the first non-zero
  bool seen_nonzero = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (number[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++point;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      if (seen_nonzero) continue;
      if (number[i] != '0') {
        seen_nonzero = true;
      } else {
        --point;
      }
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      exponent = std::min(exponent * 10 + (number[i] - '0'), 1'000'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  return point + exponent > 0;
}

// True when the writer writes the value of the valid number `number` (whose
// integer part has `int_digits` digits) as that same text: an integer of at
// most 18 digits other than -0, or a plain decimal with 1e-5 <= |x| < 1e16,
// at most 15 significant digits (so its digits are the shortest that read
// back) and no trailing zero after the point but a lone ".0"; or 0.0, -0.0.
bool in_writer_form(std::string_view number, size_t int_digits, bool is_float) {
  const size_t sign = number[0] == '-' ? 1 : 0;
  if (!is_float) return int_digits <= 18 && number != "-0";
  const std::string_view int_part = number.substr(sign, int_digits);
  if (sign + int_digits >= number.size() || number[sign + int_digits] != '.') return false;
  const std::string_view fraction = number.substr(sign + int_digits + 1);
  if (fraction.find_first_of("eE") != std::string_view::npos) return false;
  if (fraction.size() > 1 && fraction.back() == '0') return false;
  size_t significant;
  if (int_part == "0") {
    if (fraction == "0") return true;
    const size_t zeros = fraction.find_first_not_of('0');
    if (zeros > 4) return false;  // below 1e-5
    significant = fraction.size() - zeros;
  } else {
    if (int_digits > 16) return false;  // 1e16 or more
    significant =
        fraction == "0" ? int_part.find_last_not_of('0') + 1 : int_digits + fraction.size();
  }
  return significant <= 15;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t chunk;
      std::memcpy(&chunk, p + i, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t len = utf8_sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

Result<Value> parse_watching(std::string_view text, RepeatedKeys* repeated, int depth) {
  detail::TextReader reader(text);
  Value value;
  if (!reader.read_value(value, depth, repeated)) return make_error(reader.error());
  if (reader.peek_after_ws() >= 0) {
    reader.fail_here("trailing characters");
    return make_error(reader.error());
  }
  return value;
}

}  // namespace

Result<Value> parse(std::string_view text) { return parse_watching(text, nullptr, 0); }

Result<Value> parse(std::string_view text, RepeatedKeys& repeated, int enclosing_depth) {
  repeated.keys.clear();
  return parse_watching(text, &repeated, enclosing_depth);
}

namespace detail {
namespace {

// Builds a Value from the events.
class ValueBuilder {
 public:
  static constexpr bool kLimitDepth = true;
  static constexpr NumberMode kNumbers = NumberMode::kConvert;
  static constexpr StringMode kStrings = StringMode::kDecode;

  ValueBuilder(Value& root, RepeatedKeys* repeated) : root_(root), repeated_(repeated) {
    frames_.reserve(kUsualDepth);
  }

  void open(char bracket) {
    const bool on_path = bracket == '{' && continues_path();
    frames_.push_back(
        place(Value(bracket == '[' ? Value::value_t::array : Value::value_t::object)));
    if (on_path) on_path_ = frames_.size();
  }
  void close(char) {
    if (on_path_ == frames_.size()) --on_path_;
    frames_.pop_back();
  }
  void comma() {}
  void begin_key() { key_.clear(); }
  std::string* key_target() { return &key_; }
  void end_key(bool) {}
  void begin_string() { string_.clear(); }
  std::string* string_target() { return &string_; }
  void end_string() { place(Value(std::move(string_))); }
  void literal(char first_letter) {
    place(first_letter == 'n' ? Value(nullptr) : Value(first_letter == 't'));
  }
  void number(const Number& n) {
    switch (n.kind) {
      case Number::Kind::kUnsigned: place(Value(n.u)); break;
      case Number::Kind::kSigned: place(Value(n.i)); break;
      case Number::Kind::kDouble:
      case Number::Kind::kText:  // not asked for
        place(Value(n.d));
    }
  }

 private:
  // Stores a finished (or just opened) value in its place; returns it. A
  // repeated key in one object keeps its last value.
  Value* place(Value&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = frames_.back();
    if (auto* array = parent->get_ptr<Value::array_t*>()) {
      array->push_back(std::move(v));
      return &array->back();
    }
    auto* object = parent->get_ptr<Value::object_t*>();
    const bool watched = repeated_ != nullptr && on_path_ == frames_.size() &&
                         frames_.size() == repeated_->path.size() + 1;
    // A member on the path replaces what the report was about.
    if (continues_path()) repeated_->keys.clear();
    auto [member, inserted] = object->insert_or_assign(std::move(key_), std::move(v));
    if (watched && !inserted) note_repeated(member->first);
    return &member->second;
  }

  // Whether the value about to be placed lies on the watched path: the
  // root, or the member of the path's next name in an object on the path.
  bool continues_path() const {
    if (repeated_ == nullptr || on_path_ != frames_.size()) return false;
    if (frames_.empty()) return true;
    const size_t depth = frames_.size() - 1;  // of the open object, the root 0
    return depth < repeated_->path.size() && frames_.back()->is_object() &&
           key_ == repeated_->path[depth];
  }

  void note_repeated(const std::string& key) {
    std::vector<std::string>& keys = repeated_->keys;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }

  // Room for the open containers of a usual message, so that the first
  // levels cost one allocation rather than one each.
  static constexpr size_t kUsualDepth = 8;

  Value& root_;
  RepeatedKeys* repeated_;      // null when nothing is watched
  size_t on_path_ = 0;          // the open containers, from the root, that lie on its path
  std::vector<Value*> frames_;  // the open containers
  std::string key_;             // key of the next object member
  std::string string_;
};

// Ignores the events: the value is only checked, at any depth.
struct Skipper {
  static constexpr bool kLimitDepth = false;
  static constexpr NumberMode kNumbers = NumberMode::kSkip;
  static constexpr StringMode kStrings = StringMode::kSkip;

  void open(char) {}
  void close(char) {}
  void comma() {}
  void begin_key() {}
  std::string* key_target() { return nullptr; }
  void end_key(bool) {}
  void begin_string() {}
  std::string* string_target() { return nullptr; }
  void end_string() {}
  void literal(char) {}
  void number(const Number&) {}
};

}  // namespace

std::string position_suffix(std::string_view text, size_t index) {
  const std::string_view before = text.substr(0, index);
  const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const size_t last_lf = before.rfind('\n');
  const size_t column = last_lf == std::string_view::npos ? index : index - last_lf - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

int TextReader::skip_ws() {
  const char* const p = text_.data();
  const size_t n = text_.size();
  // A lone space (after a colon) is the most common run.
  if (++pos_ < n && p[pos_] != ' ' && p[pos_] != '\n' && p[pos_] != '\r' && p[pos_] != '\t') {
    return static_cast<unsigned char>(p[pos_]);
  }
#if defined(__SSE2__)
  for (; pos_ + 16 <= n; pos_ += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos_));
    auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i ws =
        _mm_or_si128(_mm_or_si128(is(' '), is('\n')), _mm_or_si128(is('\r'), is('\t')));
    if (const auto other = ~static_cast<uint32_t>(_mm_movemask_epi8(ws)) & 0xFFFF) {
      pos_ += static_cast<size_t>(std::countr_zero(other));
      return static_cast<unsigned char>(p[pos_]);
    }
  }
#endif
  for (; pos_ < n; ++pos_) {
    const char c = p[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
  }
  return -1;
}

bool TextReader::fail(std::string_view message, size_t index) {
  error_.assign(message);
  error_ += position_suffix(text_, index);
  return false;
}

bool TextReader::fail_here(std::string_view message) {
  return fail(message, pos_ < text_.size() ? pos_ + 1 : text_.size());
}

bool TextReader::read_value(Value& out, int depth, RepeatedKeys* repeated) {
  ValueBuilder builder(out, repeated);
  return walk(builder, depth);
}

bool TextReader::skip_value() {
  Skipper skipper;
  return walk(skipper, 0);
}

bool TextReader::write_canonical_value(CanonicalSink& sink, int depth) { return walk(sink, depth); }

bool TextReader::read_string(std::string& out) {
  ++pos_;
  out.clear();
  return read_string_body<StringMode::kDecode>(&out);
}

bool TextReader::read_string_literal(std::string& out) {
  ++pos_;
  out += '"';
  if (!read_string_body<StringMode::kCanonical>(&out)) return false;
  out += '"';
  return true;
}

bool TextReader::read_string_view(std::string_view& out, std::string& scratch) {
  const size_t begin = ++pos_;
  const size_t end = find_string_special<true>(text_, begin);
  if (end < text_.size() && text_[end] == '"') {  // plain ASCII, no escape
    pos_ = end + 1;
    out = text_.substr(begin, end - begin);
    return true;
  }
  scratch.clear();
  if (!read_string_body<StringMode::kDecode>(&scratch)) return false;
  out = scratch;
  return true;
}

template <StringMode kMode>
bool TextReader::read_string_body(std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t n = text_.size();
  size_t run = pos_;  // start of the bytes not yet copied to `out`
  string_escaped_ = false;
  while (true) {
    pos_ = find_string_special<true>(text_, pos_);
    if (pos_ >= n) return fail("EOF while parsing a string", n);
    const unsigned char c = p[pos_];
    if (c == '"') {
      if constexpr (kMode != StringMode::kSkip) out->append(text_.data() + run, pos_ - run);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if constexpr (kMode != StringMode::kSkip) out->append(text_.data() + run, pos_ - run);
      ++pos_;
      unsigned code_point;
      if (!read_escape(code_point)) return false;
      if constexpr (kMode == StringMode::kCanonical) {
        if (code_point < 0x80) {
          const char byte = static_cast<char>(code_point);
          append_escaped(*out, std::string_view(&byte, 1));
          string_escaped_ |= is_string_special(static_cast<unsigned char>(code_point));
        } else {
          append_utf8(*out, code_point);
        }
      } else if constexpr (kMode == StringMode::kDecode) {
        append_utf8(*out, code_point);
      }
      run = pos_;
    } else if (c < 0x20) {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      // Non-ASCII: check each sequence while they follow one another.
      do {
        const size_t len = utf8_sequence_length(p + pos_, n - pos_);
        if (len == 0) return fail_here("invalid unicode code point");
        pos_ += len;
      } while (pos_ < n && p[pos_] >= 0x80);
    }
  }
}

bool TextReader::read_hex4(unsigned& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string", text_.size());
    const char c = text_[pos_];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return fail_here("invalid escape");
    }
    unit = unit * 16 + digit;
  }
  return true;
}

// Cursor just after the backslash: reads the escape and gives the code
// point it stands for (a surrogate pair joined).
bool TextReader::read_escape(unsigned& code_point) {
  if (pos_ >= text_.size()) return fail("EOF while parsing a string", text_.size());
  switch (text_[pos_]) {
    case '"': code_point = '"'; break;
    case '\\': code_point = '\\'; break;
    case '/': code_point = '/'; break;
    case 'b': code_point = '\b'; break;
    case 'f': code_point = '\f'; break;
    case 'n': code_point = '\n'; break;
    case 'r': code_point = '\r'; break;
    case 't': code_point = '\t'; break;
    case 'u': {
      ++pos_;
      unsigned unit;
      if (!read_hex4(unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("invalid unicode code point", pos_);
      code_point = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        for (const char expected : {'\\', 'u'}) {
          if (pos_ >= text_.size()) return fail("EOF while parsing a string", text_.size());
          if (text_[pos_] != expected) return fail_here("unexpected end of hex escape");
          ++pos_;
        }
        unsigned low;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
        code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      return true;
    }
    default: return fail_here("invalid escape");
  }
  ++pos_;
  return true;
}

bool TextReader::scan_number(NumberSpan& span) {
  const size_t n = text_.size();
  auto peek_digit = [&] { return pos_ < n && is_digit(text_[pos_]); };
  // Requires at least one digit under the cursor, then takes all of them.
  auto digits = [&] {
    if (pos_ >= n) return fail("EOF while parsing a value", n);
    if (!is_digit(text_[pos_])) return fail_here("invalid number");
    while (peek_digit()) ++pos_;
    return true;
  };
  span.start = pos_;
  span.negative = text_[pos_] == '-';
  if (span.negative) ++pos_;
  span.int_start = pos_;
  if (pos_ < n && text_[pos_] == '0') {
    ++pos_;
    if (peek_digit()) return fail_here("invalid number");
  } else if (!digits()) {
    return false;
  }
  span.int_end = pos_;
  span.is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return false;
    span.is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
    span.is_float = true;
  }
  return true;
}

namespace {

// An integer that fits 64 bits, signed or not, into `out`; false when it
// does not fit.
bool integer_of(std::string_view digits, bool negative, Number* out) {
  uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc()) return false;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (!negative || magnitude == 0) {
    out->kind = Number::Kind::kUnsigned;
    out->u = magnitude;
    return true;
  }
  if (magnitude > kMinMagnitude) return false;
  out->kind = Number::Kind::kSigned;
  out->i = magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

bool TextReader::read_number(Number* out, NumberMode mode) {
  NumberSpan span;
  if (!scan_number(span)) return false;
  if (mode == NumberMode::kSkip) return true;
  const std::string_view number = text_.substr(span.start, pos_ - span.start);
  if (mode == NumberMode::kKeepWriterForm &&
      in_writer_form(number, span.int_end - span.int_start, span.is_float)) {
    out->kind = Number::Kind::kText;
    out->text = number;
    return true;
  }
  if (!span.is_float &&
      integer_of(text_.substr(span.int_start, span.int_end - span.int_start), span.negative, out)) {
    return true;
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(number)) return fail("number out of range", pos_);
    d = span.negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    return fail("invalid number", pos_);
  }
  out->kind = Number::Kind::kDouble;
  out->d = d;
  return true;
}

// The messages that name the container that `close` ends.
std::string_view eof_in(char close) {
  return close == ']' ? "EOF while parsing a list" : "EOF while parsing an object";
}

TextReader::Step TextReader::open_container(char close) {
  const int c = peek_after_ws();
  if (c < 0) return fail(eof_in(close), text_.size()), Step::kError;
  if (c != close) return Step::kElement;
  ++pos_;
  return Step::kClosed;
}

TextReader::Step TextReader::after_element(char close) {
  const int c = peek_after_ws();
  if (c < 0) return fail(eof_in(close), text_.size()), Step::kError;
  if (c == close) {
    ++pos_;
    return Step::kClosed;
  }
  if (c != ',') {
    return fail_here(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"), Step::kError;
  }
  ++pos_;
  const int next = peek_after_ws();
  if (next < 0) return fail("EOF while parsing a value", text_.size()), Step::kError;
  if (next == close) return fail_here("trailing comma"), Step::kError;
  return Step::kElement;
}

bool TextReader::read_ident(std::string_view word) {
  for (const char c : word) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value", text_.size());
    if (text_[pos_] != c) return fail_here("expected ident");
    ++pos_;
  }
  return true;
}

// Cursor on the first byte of a member: reads the key and the colon.
template <class Sink>
bool TextReader::read_key(Sink& sink) {
  if (peek_after_ws() != '"') return fail_here("key must be a string");
  ++pos_;
  sink.begin_key();
  if (!read_string_body<Sink::kStrings>(sink.key_target())) return false;
  sink.end_key(string_escaped_);
  const int c = peek_after_ws();
  if (c < 0) return fail("EOF while parsing an object", text_.size());
  if (c != ':') return fail_here("expected `:`");
  ++pos_;
  return true;
}

// Cursor on the first byte `c` of a string, literal or number: reads it.
template <class Sink>
bool TextReader::read_scalar(Sink& sink, int c) {
  switch (c) {
    case '"':
      ++pos_;
      sink.begin_string();
      if (!read_string_body<Sink::kStrings>(sink.string_target())) return false;
      sink.end_string();
      return true;
    case 'n':
    case 't':
    case 'f': {
      const std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
      if (!read_ident(word)) return false;
      sink.literal(static_cast<char>(c));
      return true;
    }
    default: {
      if (c != '-' && !is_digit(c)) return fail_here("expected value");
      Number number;
      if (!read_number(&number, Sink::kNumbers)) return false;
      sink.number(number);
      return true;
    }
  }
}

// Reads one value with an explicit stack of open containers, so even a
// skipped value of any depth needs no recursion.
template <class Sink>
bool TextReader::walk(Sink& sink, int depth) {
  std::string closers;  // `]` or `}` per open container, innermost last
  while (true) {
    // A value.
    const int c = peek_after_ws();
    if (c < 0) return fail("EOF while parsing a value", text_.size());
    if (c == '[' || c == '{') {
      if (Sink::kLimitDepth && depth + static_cast<int>(closers.size()) + 1 > kMaxDepth) {
        return fail_here("recursion limit exceeded");
      }
      ++pos_;
      sink.open(static_cast<char>(c));
      const char close = c == '[' ? ']' : '}';
      const Step step = open_container(close);
      if (step == Step::kError) return false;
      if (step == Step::kElement) {
        closers.push_back(close);
        if (close == '}' && !read_key(sink)) return false;
        continue;  // the first element
      }
      sink.close(close);  // empty
    } else if (!read_scalar(sink, c)) {
      return false;
    }

    // After a value: the separators and closing brackets up to the next value.
    while (true) {
      if (closers.empty()) return true;
      const char close = closers.back();
      const Step step = after_element(close);
      if (step == Step::kError) return false;
      if (step == Step::kElement) break;
      closers.pop_back();
      sink.close(close);
    }
    sink.comma();
    if (closers.back() == '}' && !read_key(sink)) return false;
  }
}

}  // namespace detail
}  // namespace veltrane::json
