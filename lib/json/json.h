// The generic JSON value, our strict reader and our writer.
//
// Value is nlohmann::json with its default std::map objects, so object keys are
// held (and written) in ascending byte order and a key repeated in one object
// keeps its last value. Numbers are held as unsigned 64-bit (non-negative
// integers that fit), signed 64-bit (negative integers that fit) or double
// (any fraction or exponent, and integers that fit neither).
//
// The reader is strict (RFC 8259 grammar, JSON whitespace only, UTF-8
// validated, arrays/objects nested at most kMaxDepth deep) and reports errors
// whose messages begin with the fixed texts below and end with
// " at line L column C".
//
// The writer produces compact text (no whitespace), with our string escaping
// and number forms, and lays compact text out in the pretty layout (two-space
// indent, "[]" and "{}" for empty containers, no final line feed).
// write_canonical goes from text to compact text directly, without a Value.
//
// All functions are reentrant and thread-safe; none throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace veltrane::json {

using Value = nlohmann::json;

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxDepth = 127;

// Reads exactly one JSON value from `text` (whitespace around it allowed).
// Error messages begin with one of: "EOF while parsing a value" (also
// "... a list", "... an object", "... a string"), "expected value",
// "trailing characters", "recursion limit exceeded", "expected `,` or `]`",
// "expected `,` or `}`", "expected `:`", "key must be a string",
// "invalid escape", "invalid number", "number out of range",
// "invalid unicode code point", "control character (\\u0000-\\u001F) found
// while parsing a string", "expected ident", "trailing comma",
// "lone leading surrogate in hex escape", "unexpected end of hex escape",
// and end with " at line L column C".
Result<Value> parse(std::string_view text);

// The keys that one object of a text holds more than once, where the Value
// keeps one of each (its last value). The object is the one at `path`: the
// member names from the root down (none: the root itself), as the value
// finally holds it (a later member of the same name on the path starts the
// report over).
struct RepeatedKeys {
  std::span<const std::string_view> path;  // the caller's, which must outlive the parse
  std::vector<std::string> keys;           // each once, in the order they repeat
};

// parse(), and the repeated keys of the object at `repeated.path`, if any,
// into `repeated.keys` (which it empties first). With `enclosing_depth`,
// the text is read as a value nested in that many arrays and objects of a
// larger text: they count towards kMaxDepth.
Result<Value> parse(std::string_view text, RepeatedKeys& repeated, int enclosing_depth = 0);

// Appends to `out` exactly what write_compact(out, *parse(text)) appends
// (keys sorted, the last of a repeated key kept, numbers and strings in the
// writer's forms), without building a Value; accepts and refuses the same
// texts as parse, with the same messages. On failure `out` is left as it
// was (its capacity may have grown). Memory besides `out`, which first
// reserves text.size() more bytes: a few words per member of the open
// objects, and scratch for reordering one object at a time (for a large
// object, all its members but the largest).
Result<void> write_canonical(std::string& out, std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF, no cut-off sequence).
bool is_valid_utf8(std::string_view text);

// Appends `value` as compact JSON text.
void write_compact(std::string& out, const Value& value);
std::string to_compact(const Value& value);

// Appends the compact text `compact` (write_compact's form, e.g. from
// write_canonical) in the pretty layout: each element and member on a line
// of its own, indented two spaces per level, `"key": value`, empty
// containers as "[]" and "{}". `indent_level` is the nesting level of the
// line on which the value starts (0 at top level); the value's closing
// bracket stands at that level's indent.
void write_pretty_compact(std::string& out, std::string_view compact, int indent_level = 0);

// Index just past the value that starts at `at` in compact text
// (write_compact's form, well-formed).
size_t compact_value_end(std::string_view text, size_t at);

// Calls visit(key, value) for each member of the compact object text
// `object`, in order: the key's text between its quotes (escapes as
// written) and the value's text.
template <class Visit>
void for_each_member(std::string_view object, Visit&& visit) {
  for (size_t at = 1; at < object.size() && object[at] == '"';) {
    const size_t key_end = compact_value_end(object, at);
    const size_t value_end = compact_value_end(object, key_end + 1);
    visit(object.substr(at + 1, key_end - at - 2),
          object.substr(key_end + 1, value_end - key_end - 1));
    at = value_end + 1;
  }
}

// Calls visit(element) for each element's text of the compact array text
// `array`, in order.
template <class Visit>
void for_each_element(std::string_view array, Visit&& visit) {
  for (size_t at = 1; at < array.size() && array[at] != ']';) {
    const size_t end = compact_value_end(array, at);
    visit(array.substr(at, end - at));
    at = end + 1;
  }
}

// Appends `text` as a quoted JSON string: `"` and `\` escaped, \b \t \n \f \r,
// other bytes below 0x20 as \u00xx (lower-case hex); everything else, DEL,
// "/" and non-ASCII included, as is. Runs of bytes that need no escape are
// copied whole.
void write_string(std::string& out, std::string_view text);
// The number of bytes write_string appends for `text`.
size_t quoted_size(std::string_view text);
// Appends what write_string appends for `text` without the two quotes: a
// piece of a string whose quotes the caller writes.
void write_escaped(std::string& out, std::string_view text);
// `text` as write_string writes it.
std::string quoted(std::string_view text);

// Appends a double in the shortest round-trip form: plain notation with a
// fractional part for 1e-5 <= |d| < 1e16 ("0.0", "100.0", "0.00001"),
// otherwise exponent form ("1e16", "1.5e-7"). NaN and infinities as "null".
void write_double(std::string& out, double d);

// Streaming writer of compact objects whose member order is fixed by the
// caller (MCP envelopes). Appends to `out`; the caller keeps the calls well
// nested.
class Writer {
 public:
  explicit Writer(std::string& out);

  void begin_object();
  void end_object();
  // Names the next member of the current object.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool b);
  void integer(int64_t n);
  // Any generic value (its objects written in key order).
  void value(const Value& v);

 private:
  void before_value();

  std::string& out_;
  // One entry per open object: true until its first member is written.
  std::string empty_stack_;
  bool after_key_ = false;
};

}  // namespace veltrane::json
