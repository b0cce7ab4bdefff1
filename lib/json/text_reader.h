// Internal to lib/json: the cursor over JSON text shared by parse() and the
// record decoder.
//
// TextReader walks bytes of one text; every reading function returns false on
// the first error, after which error() holds the message with its position
// (" at line L column C"). Values are read either into a Value (with the
// nesting limit) or skipped (validated, any depth, no recursion).
// One TextReader per thread; it borrows the text, which must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.h"

namespace veltrane::json::detail {

// " at line L column C" for byte index `index` of `text`: L counts the line
// feeds before `index` plus one, C the bytes between the last of them and
// `index`.
std::string position_suffix(std::string_view text, size_t index);

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  void advance() { ++pos_; }
  // Skips JSON whitespace; returns the next byte, or -1 at the end.
  int peek_after_ws();

  // Reads one value into `out`. `depth` is the number of arrays/objects
  // already open around it; nesting beyond kMaxDepth is an error.
  bool read_value(Value& out, int depth);
  // Checks one value of any nesting depth and drops it; no recursion.
  bool skip_value();
  // Cursor on the opening quote: reads the string into `out` (replacing it).
  bool read_string(std::string& out);

  // Records `message` at byte index `index`; returns false.
  bool fail(std::string_view message, size_t index);
  // Records `message` at the byte under the cursor (its index + 1), or at
  // the end of the text when there is none.
  bool fail_here(std::string_view message);
  const std::string& error() const { return error_; }

 private:
  template <bool kBuild>
  bool walk(Value* out, int depth);
  bool read_string_body(std::string* out);
  bool read_escape(std::string* out);
  bool read_hex4(unsigned& unit);
  bool read_number(Value* out);
  bool read_ident(std::string_view word);
  bool read_key(std::string* key);

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace veltrane::json::detail
