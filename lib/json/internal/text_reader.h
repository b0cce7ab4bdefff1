// Internal to lib/json: the cursor over JSON text shared by parse(),
// write_canonical() and the record decoder.
//
// TextReader walks the bytes of one text; every reading function returns
// false on the first error, after which error() holds the message with its
// position (" at line L column C"). One state machine serves every way of
// reading a value (into a Value, skipped, rewritten as canonical text), so
// all of them accept exactly the same texts and report the same errors.
// One TextReader per thread; it borrows the text, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace veltrane::json::detail {

class CanonicalSink;

// " at line L column C" for byte index `index` of `text`: L counts the line
// feeds before `index` plus one, C the bytes between the last of them and
// `index`.
std::string position_suffix(std::string_view text, size_t index);

// What a string's contents become: nothing (only checked), the decoded
// bytes, or the writer's escaped form of the decoded bytes.
enum class StringMode { kSkip, kDecode, kCanonical };

// What becomes of numbers: only checked, classified (below), or kept as
// their text where that is already the writer's form of the value.
enum class NumberMode { kSkip, kConvert, kKeepWriterForm };

// A number as the reader classifies it: non-negative integers that fit in 64
// bits unsigned, negative ones that fit signed, everything else a double.
// kText: the text as read, which is what the writer writes for its value.
struct Number {
  enum class Kind : uint8_t { kUnsigned, kSigned, kDouble, kText };
  Kind kind = Kind::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string_view text;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  // Starts over on `text` at byte `pos`, forgetting any error.
  void reset(std::string_view text, size_t pos = 0) {
    text_ = text;
    pos_ = pos;
    error_.clear();
  }

  size_t pos() const { return pos_; }
  void advance() { ++pos_; }
  // Skips JSON whitespace; returns the next byte, or -1 at the end.
  int peek_after_ws() {
    if (pos_ >= text_.size()) return -1;
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
    return skip_ws();
  }

  // Reads one value into `out`. `depth` is the number of arrays/objects
  // already open around it; nesting beyond kMaxDepth is an error. With
  // `repeated`, the keys repeated in its object at that path go there.
  bool read_value(Value& out, int depth, RepeatedKeys* repeated = nullptr);
  // Checks one value of any nesting depth and drops it; no recursion.
  bool skip_value();
  // Appends one value to the sink's text in canonical form (as write_compact
  // writes the value read_value reads); same depth rule as read_value.
  bool write_canonical_value(CanonicalSink& sink, int depth);
  // Cursor on a string's opening quote: reads the string. The result views
  // the text itself when the string is plain ASCII without escapes, else
  // `scratch`.
  bool read_string_view(std::string_view& out, std::string& scratch);
  // Cursor on a string's opening quote: reads the string into `out`.
  bool read_string(std::string& out);
  // Cursor on a string's opening quote: appends the string as the writer
  // writes it, quotes included.
  bool read_string_literal(std::string& out);
  // Cursor on an `n`: reads the literal null.
  bool read_null() { return read_ident("null"); }

  // Where a container stands after its opening bracket or after a value.
  enum class Step { kElement, kClosed, kError };
  // Cursor just after the opening bracket of the container that `close`
  // (`]` or `}`) ends: kElement when an element (or member) follows, the
  // cursor on it; kClosed when the container is empty, its bracket read.
  Step open_container(char close);
  // Cursor after a value in that container: reads the comma before the next
  // element (kElement, the cursor on it) or the closing bracket (kClosed).
  Step after_element(char close);

  // Records `message` at byte index `index`; returns false.
  bool fail(std::string_view message, size_t index);
  // Records `message` at the byte under the cursor (its index + 1), or at
  // the end of the text when there is none.
  bool fail_here(std::string_view message);
  const std::string& error() const { return error_; }

 private:
  // Reads one value, reporting it to `sink` as events. A Sink provides:
  //   static constexpr bool kLimitDepth;      // apply kMaxDepth
  //   static constexpr NumberMode kNumbers;
  //   static constexpr StringMode kStrings;
  //   void open(char bracket); void close(char bracket); void comma();
  //   void begin_key(); std::string* key_target();
  //   void end_key(bool escaped);  // kCanonical: the key came out with an escape
  //   void begin_string(); std::string* string_target(); void end_string();
  //   void literal(char first_letter);  // 'n', 't' or 'f'
  //   void number(const Number& n);
  template <class Sink>
  bool walk(Sink& sink, int depth);
  template <class Sink>
  bool read_key(Sink& sink);
  template <class Sink>
  bool read_scalar(Sink& sink, int first);
  // peek_after_ws past the first whitespace byte: runs of them (the indent
  // of a pretty layout) are skipped sixteen bytes at a time.
  int skip_ws();
  template <StringMode kMode>
  bool read_string_body(std::string* out);
  bool read_escape(unsigned& code_point);
  bool read_hex4(unsigned& unit);
  // Where a number's parts lie in the text.
  struct NumberSpan {
    size_t start;
    size_t int_start;  // its integer digits, after the sign
    size_t int_end;
    bool negative;
    bool is_float;  // a fraction or an exponent follows them
  };
  // Moves the cursor past the number under it (the JSON grammar), or fails.
  bool scan_number(NumberSpan& span);
  bool read_number(Number* out, NumberMode mode);
  bool read_ident(std::string_view word);

  std::string_view text_;
  size_t pos_ = 0;
  // The last string read in kCanonical mode came out with an escape in it.
  bool string_escaped_ = false;
  std::string error_;
};

}  // namespace veltrane::json::detail
