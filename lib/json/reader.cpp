// The strict JSON reader: one state machine for reading into a Value and for
// skipping, so both accept exactly the same texts and report the same errors.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "json/json.h"
#include "json/text_reader.h"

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

Result<Value> parse(std::string_view text) {
  detail::TextReader reader(text);
  Value value;
  if (!reader.read_value(value, 0)) return make_error(reader.error());
  if (reader.peek_after_ws() >= 0) {
    reader.fail_here("trailing characters");
    return make_error(reader.error());
  }
  return value;
}

namespace detail {

std::string position_suffix(std::string_view text, size_t index) {
  const std::string_view before = text.substr(0, index);
  const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const size_t last_lf = before.rfind('\n');
  const size_t column = last_lf == std::string_view::npos ? index : index - last_lf - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool TextReader::fail(std::string_view message, size_t index) {
  error_.assign(message);
  error_ += position_suffix(text_, index);
  return false;
}

bool TextReader::fail_here(std::string_view message) {
  return fail(message, pos_ < text_.size() ? pos_ + 1 : text_.size());
}

int TextReader::peek_after_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

bool TextReader::read_value(Value& out, int depth) { return walk<true>(&out, depth); }

bool TextReader::skip_value() { return walk<false>(nullptr, 0); }

bool TextReader::read_string(std::string& out) {
  ++pos_;
  out.clear();
  return read_string_body(&out);
}

bool TextReader::read_string_body(std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t n = text_.size();
  size_t run = pos_;  // start of the bytes not yet copied to `out`
  while (true) {
    if (pos_ >= n) return fail("EOF while parsing a string", n);
    const unsigned char c = p[pos_];
    if (c == '"') {
      if (out) out->append(text_.data() + run, pos_ - run);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (out) out->append(text_.data() + run, pos_ - run);
      ++pos_;
      if (!read_escape(out)) return false;
      run = pos_;
    } else if (c < 0x20) {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (c < 0x80) {
      ++pos_;
    } else {
      const size_t len = utf8_sequence_length(p + pos_, n - pos_);
      if (len == 0) return fail_here("invalid unicode code point");
      pos_ += len;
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

// Cursor just after the backslash.
bool TextReader::read_escape(std::string* out) {
  if (pos_ >= text_.size()) return fail("EOF while parsing a string", text_.size());
  char simple = 0;
  switch (text_[pos_]) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  ++pos_;
  if (simple != 0) {
    if (out) out->push_back(simple);
    return true;
  }
  unsigned unit;
  if (!read_hex4(unit)) return false;
  unsigned cp = unit;
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    return fail("invalid unicode code point", pos_);
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (pos_ >= text_.size()) return fail("EOF while parsing a string", text_.size());
      if (text_[pos_] != expected) return fail_here("unexpected end of hex escape");
      ++pos_;
    }
    unsigned low;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
    cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) append_utf8(*out, cp);
  return true;
}

bool TextReader::read_number(Value* out) {
  const size_t start = pos_;
  const size_t n = text_.size();
  auto peek_digit = [&] { return pos_ < n && is_digit(text_[pos_]); };
  // Requires at least one digit under the cursor, then takes all of them.
  auto digits = [&] {
    if (pos_ >= n) return fail("EOF while parsing a value", n);
    if (!is_digit(text_[pos_])) return fail_here("invalid number");
    while (peek_digit()) ++pos_;
    return true;
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  const size_t int_start = pos_;
  if (pos_ < n && text_[pos_] == '0') {
    ++pos_;
    if (peek_digit()) return fail_here("invalid number");
  } else if (!digits()) {
    return false;
  }
  const size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return false;
    is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
    is_float = true;
  }
  if (out == nullptr) return true;

  if (!is_float) {
    uint64_t magnitude = 0;
    const auto [ptr, ec] =
        std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
    if (ec == std::errc()) {
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      if (!negative || magnitude == 0) {
        *out = Value(magnitude);
        return true;
      }
      if (magnitude <= kMinMagnitude) {
        *out = Value(magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(magnitude));
        return true;
      }
    }
  }
  double d = 0;
  const std::string_view number = text_.substr(start, pos_ - start);
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(number)) return fail("number out of range", pos_);
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    return fail("invalid number", pos_);
  }
  *out = Value(d);
  return true;
}

bool TextReader::read_ident(std::string_view word) {
  for (const char c : word) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value", text_.size());
    if (text_[pos_] != c) return fail_here("expected ident");
    ++pos_;
  }
  return true;
}

// Cursor on a key's opening quote: reads the key and the colon after it.
bool TextReader::read_key(std::string* key) {
  ++pos_;
  if (key) key->clear();
  if (!read_string_body(key)) return false;
  const int c = peek_after_ws();
  if (c < 0) return fail("EOF while parsing an object", text_.size());
  if (c != ':') return fail_here("expected `:`");
  ++pos_;
  return true;
}

// Reads (kBuild) or skips one value with an explicit stack of open
// containers, so even a skipped value of any depth needs no recursion.
template <bool kBuild>
bool TextReader::walk(Value* out, int depth) {
  std::string kinds;           // '[' or '{' per open container
  std::vector<Value*> frames;  // kBuild: the open containers
  std::string key;             // kBuild: key of the next object member
  std::string scratch;

  // Stores a finished (or just opened) value in its place; returns it.
  auto place = [&](Value&& v) -> Value* {
    if (frames.empty()) {
      *out = std::move(v);
      return out;
    }
    Value* parent = frames.back();
    if (auto* array = parent->get_ptr<Value::array_t*>()) {
      array->push_back(std::move(v));
      return &array->back();
    }
    auto* object = parent->get_ptr<Value::object_t*>();
    return &object->insert_or_assign(std::move(key), std::move(v)).first->second;
  };
  std::string* key_out = kBuild ? &key : nullptr;

  enum class Step { kValue, kAfter } step = Step::kValue;
  while (true) {
    if (step == Step::kValue) {
      const int c = peek_after_ws();
      if (c < 0) return fail("EOF while parsing a value", text_.size());
      switch (c) {
        case '[':
        case '{': {
          if (kBuild && depth + static_cast<int>(kinds.size()) + 1 > kMaxDepth) {
            return fail_here("recursion limit exceeded");
          }
          ++pos_;
          if constexpr (kBuild) {
            frames.push_back(
                place(Value(c == '[' ? Value::value_t::array : Value::value_t::object)));
          }
          kinds.push_back(static_cast<char>(c));
          const int next = peek_after_ws();
          if (c == '[') {
            if (next < 0) return fail("EOF while parsing a list", text_.size());
            if (next != ']') continue;  // first element
          } else {
            if (next < 0) return fail("EOF while parsing an object", text_.size());
            if (next != '}') {
              if (next != '"') return fail_here("key must be a string");
              if (!read_key(key_out)) return false;
              continue;  // first member's value
            }
          }
          ++pos_;  // empty container
          kinds.pop_back();
          if constexpr (kBuild) frames.pop_back();
          break;
        }
        case '"':
          ++pos_;
          if constexpr (kBuild) {
            scratch.clear();
            if (!read_string_body(&scratch)) return false;
            place(Value(std::move(scratch)));
          } else {
            if (!read_string_body(nullptr)) return false;
          }
          break;
        case 'n':
        case 't':
        case 'f': {
          const std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
          if (!read_ident(word)) return false;
          if constexpr (kBuild) place(c == 'n' ? Value(nullptr) : Value(c == 't'));
          break;
        }
        default:
          if (c != '-' && !is_digit(c)) return fail_here("expected value");
          if constexpr (kBuild) {
            Value number;
            if (!read_number(&number)) return false;
            place(std::move(number));
          } else {
            if (!read_number(nullptr)) return false;
          }
      }
      step = Step::kAfter;
      continue;
    }

    // After a value: the separator or end of the innermost container.
    if (kinds.empty()) return true;
    const int c = peek_after_ws();
    const bool in_array = kinds.back() == '[';
    const char close = in_array ? ']' : '}';
    if (c < 0) {
      return fail(in_array ? "EOF while parsing a list" : "EOF while parsing an object",
                  text_.size());
    }
    if (c == close) {
      ++pos_;
      kinds.pop_back();
      if constexpr (kBuild) frames.pop_back();
      continue;
    }
    if (c != ',') return fail_here(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
    ++pos_;
    const int next = peek_after_ws();
    if (next < 0) return fail("EOF while parsing a value", text_.size());
    if (next == close) return fail_here("trailing comma");
    if (!in_array) {
      if (next != '"') return fail_here("key must be a string");
      if (!read_key(key_out)) return false;
    }
    step = Step::kValue;
  }
}

}  // namespace detail
}  // namespace veltrane::json
