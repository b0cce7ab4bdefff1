// Decoding of typed records (the store's Api record and the management tools'
// argument records) from JSON text or from an already parsed Value.
//
// A record type R describes itself with:
//   static constexpr std::string_view kRecordName;          // e.g. "Api"
//   static constexpr std::array<FieldDef, N> kFields;       // declared order
//   // Stores field `index` from `value`; returns "" or an error message
//   // such as invalid_type(value, "a string"). Null handling is the field's.
//   static std::string set_field(R& record, size_t index, Value&& value);
//
// Rules: a record is a JSON object (keys in any order, unknown keys skipped
// whatever their value, a field's key twice is "duplicate field `X`") or the
// positional form, an array of exactly N values in declared order ("invalid
// length K, expected struct R with N elements" otherwise). After an object,
// the first required field missing in declared order is "missing field `X`".
// Anything else is "invalid type: <what>, expected struct R".
// From text, messages end with " at line L column C"; from a Value they don't.
// Reading text, the record's values nest at most kMaxDepth deep counting the
// enclosing array and the record's own object; skipped values are not
// limited (and never recurse). Thread-safe; never throws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "json/json.h"

namespace veltrane::json {

struct FieldDef {
  std::string_view name;
  bool required;
};

// "invalid type: <unexpected>, expected <expected>", where <unexpected> is
// `string "x"`, "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence" or "map".
std::string invalid_type(const Value& got, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>".
std::string invalid_value(const Value& got, std::string_view expected);

// Field readers for set_field implementations; each returns "" or a message.
std::string read_string(Value&& v, std::string& out);                      // "a string"
std::string read_optional_string(Value&& v, std::optional<std::string>& out);  // null -> unset
std::string read_u64(const Value& v, uint64_t& out);                        // "u64"; no fractions
std::string read_optional_i8(const Value& v, std::optional<int8_t>& out);   // "i8"; null -> unset
std::string read_optional_object(Value&& v, std::optional<Value>& out);     // "a map"; null -> unset
std::string read_optional_any(Value&& v, std::optional<Value>& out);        // null -> unset

namespace detail {
struct RecordSpec {
  std::string_view name;
  const FieldDef* fields;
  size_t field_count;
  std::string (*set_field)(void* record, size_t index, Value&& value);
};
Result<void> decode_value(const Value& v, const RecordSpec& spec, void* record);
// Reads a top-level JSON array of records; `append` adds a default record to
// the list and returns a pointer to it.
Result<void> decode_list_text(std::string_view text, const RecordSpec& spec,
                              void* list, void* (*append)(void* list));

template <class R>
RecordSpec spec_of() {
  return RecordSpec{R::kRecordName, R::kFields.data(), R::kFields.size(),
                    [](void* record, size_t index, Value&& value) {
                      return R::set_field(*static_cast<R*>(record), index, std::move(value));
                    }};
}
}  // namespace detail

// Decodes one record from a parsed value (messages without positions).
template <class R>
Result<R> decode_record(const Value& v) {
  R record{};
  auto r = detail::decode_value(v, detail::spec_of<R>(), &record);
  if (!r) return std::move(r).error();
  return record;
}

// Reads a text holding one JSON array of records, in file order.
template <class R>
Result<std::vector<R>> decode_record_list(std::string_view text) {
  std::vector<R> list;
  auto r = detail::decode_list_text(text, detail::spec_of<R>(), &list, [](void* l) -> void* {
    return &static_cast<std::vector<R>*>(l)->emplace_back();
  });
  if (!r) return std::move(r).error();
  return list;
}

// Reads a text holding one JSON array of records like decode_record_list, but
// hands each record to `sink` (called with R&&) as soon as it has been read
// whole, in file order, so the list is never held at once. On error the
// records handed over before it stay with the sink.
template <class R, class Sink>
Result<void> decode_record_stream(std::string_view text, Sink&& sink) {
  struct State {
    R current{};
    bool pending = false;
    std::remove_reference_t<Sink>* sink;
  };
  State state{R{}, false, &sink};
  auto r = detail::decode_list_text(text, detail::spec_of<R>(), &state, [](void* s) -> void* {
    auto* st = static_cast<State*>(s);
    if (st->pending) (*st->sink)(std::move(st->current));
    st->current = R{};
    st->pending = true;
    return &st->current;
  });
  if (!r) return std::move(r).error();
  if (state.pending) sink(std::move(state.current));
  return {};
}

// A nested record field: decodes `v` as R2 into `out`; returns "" or message.
template <class R2>
std::string read_record(const Value& v, R2& out) {
  auto r = decode_record<R2>(v);
  if (!r) return r.error().message;
  out = std::move(*r);
  return "";
}

}  // namespace veltrane::json
