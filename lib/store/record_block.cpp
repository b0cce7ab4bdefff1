#include "store/record_block.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include "json/json.h"

namespace veltrane::store {
namespace {

constexpr std::string_view kBlockOpen = "  {";
constexpr std::string_view kBlockClose = "\n  }";

// What comes before the value of a field in a block: the line of its key,
// ",\n    \"key\": " ("\n    \"key\": " for the first field).
struct MemberStart {
  std::array<char, 64> bytes{};
  size_t size = 0;
  constexpr std::string_view text() const { return {bytes.data(), size}; }
};

constexpr std::array<MemberStart, kApiFieldCount> member_starts() {
  std::array<MemberStart, kApiFieldCount> starts{};
  for (size_t i = 0; i < kApiFieldCount; ++i) {
    MemberStart& start = starts[i];
    // A key too long for the room fails to compile (at() throws).
    auto append = [&start](std::string_view part) {
      for (char c : part) start.bytes.at(start.size++) = c;
    };
    append(i == 0 ? "\n    \"" : ",\n    \"");
    append(Api::kLayout.fields[i].name);
    append("\": ");
  }
  return starts;
}
constexpr std::array<MemberStart, kApiFieldCount> kMemberStarts = member_starts();

// Whether our writer escapes any byte of `text`.
constexpr bool needs_escapes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// Keys are written as they are: none has a byte that the writer escapes.
constexpr bool keys_written_as_is() {
  return std::none_of(Api::kLayout.fields.begin(), Api::kLayout.fields.end(),
                      [](const json::FieldInfo& field) { return needs_escapes(field.name); });
}
static_assert(keys_written_as_is());
// A block's first line names the record: block_name_key reads it there.
static_assert(kNameField == 0, "the name is a record's first field");

// A string literal written by our writer, unescaped.
std::string string_of(std::string_view literal) {
  if (literal.find('\\') == std::string_view::npos) return std::string(literal_body(literal));
  auto value = json::parse(literal);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A member's value from its text in a block, by the member's type; "null"
// leaves an optional member unset.
void read_back(std::string_view text, std::string& out) { out = string_of(text); }

void read_back(std::string_view text, std::optional<std::string>& out) {
  if (text != "null") out = string_of(text);
}

void read_back(std::string_view text, std::optional<json::Value>& out) {
  if (text == "null") return;
  auto value = json::parse(text);
  if (value) out = std::move(*value);  // our own writer's output: always reads back
}

void read_back(std::string_view text, std::optional<int8_t>& out) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && n >= -128 && n <= 127) out = static_cast<int8_t>(n);
}

}  // namespace

void render_block(const ApiText& text, std::string& out, ValueOffsets& value) {
  out.assign(kBlockOpen);
  for_each_field([&](const auto& field, size_t i) {
    out += kMemberStarts[i].text();
    value[i] = static_cast<uint32_t>(out.size());
    const std::string& field_text = text.texts[i];
    if (field_text.empty()) {
      out += "null";
    } else if constexpr (std::is_same_v<FieldType<std::remove_cvref_t<decltype(field)>>,
                                        std::optional<json::Value>>) {
      json::write_pretty_compact(out, field_text, 2);  // a member of a record in the array
    } else {
      out += field_text;
    }
  });
  out += kBlockClose;
}

std::string_view field_text(std::string_view block, const ValueOffsets& value, size_t i) {
  size_t end = i + 1 < kApiFieldCount ? value[i + 1] - kMemberStarts[i + 1].size
                                      : block.size() - kBlockClose.size();
  return block.substr(value[i], end - value[i]);
}

std::string_view literal_body(std::string_view literal) {
  return literal.substr(1, literal.size() - 2);
}

Api api_of_block(std::string_view block, const ValueOffsets& value, bool with_schema) {
  Api api;
  for_each_field([&](const auto& field, size_t i) {
    if (i != kSchemaField || with_schema) read_back(field_text(block, value, i), api.*field.member);
  });
  return api;
}

bool field_contains(std::string_view block, const ValueOffsets& value, size_t i,
                    std::string_view filter) {
  std::string_view literal = field_text(block, value, i);
  if (literal.find('\\') == std::string_view::npos) {
    return literal_body(literal).find(filter) != std::string_view::npos;
  }
  return string_of(literal).find(filter) != std::string::npos;
}

std::string_view name_key(std::string_view name, std::string& storage) {
  if (!needs_escapes(name)) return name;
  storage.clear();
  json::write_string(storage, name);
  return literal_body(storage);
}

std::optional<std::string_view> block_name_key(std::string_view block) {
  constexpr std::string_view kStart = kMemberStarts[kNameField].text();
  const size_t start = kBlockOpen.size() + kStart.size();  // the name's opening quote
  if (!block.starts_with(kBlockOpen) || block.substr(kBlockOpen.size(), kStart.size()) != kStart ||
      block.size() <= start || block[start] != '"') {
    return std::nullopt;
  }
  for (size_t i = start + 1; i < block.size(); ++i) {
    if (block[i] == '\\') return std::nullopt;  // not worth the lookup
    if (block[i] == '"') return block.substr(start + 1, i - start - 1);
  }
  return std::nullopt;
}

std::optional<BlockLayout> BlockLayout::of(std::string_view text) {
  if (text == kEmptyFile) return BlockLayout(std::string_view());
  if (text.size() < kFileOpen.size() + kFileClose.size() || !text.starts_with(kFileOpen) ||
      !text.ends_with(kFileClose)) {
    return std::nullopt;
  }
  return BlockLayout(
      text.substr(kFileOpen.size(), text.size() - kFileOpen.size() - kFileClose.size()));
}

bool BlockLayout::framed_as_block(std::string_view block) {
  return block.starts_with("  {\n") && block.ends_with(kBlockClose);
}

size_t BlockLayout::next_joint(size_t from) const {
  constexpr std::string_view kJoint = "},\n  {\n";
  for (;; ++from) {
    from = inner_.find(kJoint, from);
    if (from == std::string_view::npos || (from >= 3 && inner_.substr(from - 3, 3) == "\n  ")) {
      return from;
    }
  }
}

std::string record_text(const Api& api) {
  ApiText texts;
  to_text(api, texts);
  std::string block;
  ValueOffsets value{};
  render_block(texts, block, value);
  // The block stands in the file's array one level in: every line starts
  // with two more spaces (strings hold no line feed; the writer escapes it).
  std::string text;
  text.reserve(block.size());
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\n', at);
    end = end == std::string::npos ? block.size() : end + 1;
    text.append(block, at + 2, end - at - 2);
    at = end;
  }
  return text;
}

}  // namespace veltrane::store
