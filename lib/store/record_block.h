// record_block: the store file's text, record by record. A record's block is
// its text in the file, as the pretty writer lays it out inside the
// top-level array:
//   "  {\n    \"name\": <value>,\n    \"description\": <value>, ...\n  }"
// with the fields of Api::kFields in declared order, nested values laid out
// over further lines. The file is "[]", or "[\n" followed by the blocks
// joined by ",\n" and "\n]".
//
// Here a block is written from a record's texts (noting where each value
// starts), found in a file's text (BlockLayout), and read back: a field's
// text, the record's name, the record itself. Reading back takes blocks that
// render_block wrote (or that equal such a block byte for byte); anything
// else must first be decoded (json::RecordDecoder<ApiText>) and rendered.
//
// Plain functions and values: thread-safe, nothing shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record/api.h"

namespace veltrane::store {

// The frame of the file's text around the blocks.
inline constexpr std::string_view kEmptyFile = "[]";
inline constexpr std::string_view kFileOpen = "[\n";
inline constexpr std::string_view kBlockSeparator = ",\n";
inline constexpr std::string_view kFileClose = "\n]";

// Where the value of each field starts within its block.
using ValueOffsets = std::array<uint32_t, kApiFieldCount>;

// The places of the fields that the catalogue reads by themselves.
inline constexpr size_t kNameField = field_index<&Api::name>();
inline constexpr size_t kSchemaField = field_index<&Api::schema>();

// Writes the block of the record of `text` to `out` (replacing its content)
// and notes where each value starts.
void render_block(const ApiText& text, std::string& out, ValueOffsets& value);

// The text of field `i`'s value in `block`, as render_block wrote it.
std::string_view field_text(std::string_view block, const ValueOffsets& value, size_t i);

// The bytes between the quotes of a string literal as our writer writes it.
std::string_view literal_body(std::string_view literal);

// The record of `block`; `with_schema` false leaves its schema unset.
Api api_of_block(std::string_view block, const ValueOffsets& value, bool with_schema);

// Whether the string of field `i` of `block` contains `filter` (unescaped).
bool field_contains(std::string_view block, const ValueOffsets& value, size_t i,
                    std::string_view filter);

// The body of `name`'s string literal as our writer writes it: the name
// itself unless it has characters that need escaping (then written into
// `storage`). Records are found by it.
std::string_view name_key(std::string_view name, std::string& storage);

// The name key of a block as render_block lays it out, read from its first
// line; nothing when it has an escape (not worth the lookup) or the block
// does not begin so.
std::optional<std::string_view> block_name_key(std::string_view block);

// A text laid out as this store writes it: "[]", or "[\n", the blocks
// joined by ",\n", and "\n]". Each block begins with "  {\n" and ends
// with "\n  }": between two blocks stands the joint "},\n  {\n" at the
// array's indentation. Inside a well-formed block, nested lines are
// indented further and strings hold no line feed. A cut at any other place
// leaves a block that does not read as one record.
class BlockLayout {
 public:
  // The layout of `text`, or nothing when `text` is not so framed.
  static std::optional<BlockLayout> of(std::string_view text);

  // The bytes of the blocks with their joints.
  std::string_view inner() const { return inner_; }

  // Calls visit(block) for each block that begins in [from, to) of
  // inner(), in order, while it returns true. False when a block is not
  // framed as one (or `visit` stopped).
  template <class Visit>
  bool for_each_block(size_t from, size_t to, Visit&& visit) const {
    if (inner_.empty()) return true;
    size_t start = 0;
    if (from > 0) {
      const size_t joint = next_joint(from < 3 ? 0 : from - 3);
      if (joint == std::string_view::npos) return true;
      start = joint + 3;
    }
    while (start < to) {
      const size_t joint = next_joint(start);
      const size_t end = joint == std::string_view::npos ? inner_.size() : joint + 1;
      const std::string_view block = inner_.substr(start, end - start);
      if (!framed_as_block(block)) return false;
      if (!visit(block)) return false;
      if (joint == std::string_view::npos) break;
      start = joint + 3;
    }
    return true;
  }

 private:
  explicit BlockLayout(std::string_view inner) : inner_(inner) {}

  static bool framed_as_block(std::string_view block);
  // Where the next joint at or after `from` begins (its closing brace).
  size_t next_joint(size_t from) const;

  std::string_view inner_;
};

// `api` as the store file lays out a record (every key in declared order,
// two spaces per level), as a document of its own: not indented, no line
// feed at the end.
std::string record_text(const Api& api);

}  // namespace veltrane::store
