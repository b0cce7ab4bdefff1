// Api: one stored HTTP API definition, the store's only record. A plain value;
// every copy is deep. Also the argument of add_or_update_api.
//
// Api::kFields lists the record's fields once, in declared order: the JSON
// key, the member and, for a nested value, what it takes. Everything that
// goes field by field follows that list: reading (kLayout, and ApiText's
// reading), the generic value (to_value), the texts (to_text) and the store
// file's layout of a record (record_block.h). A member of a type that these
// do not handle fails to compile.
//
// JSON reading follows the record rules of json/record.h with the fields in
// declared order; the strings (std::string) are required (null is a type
// error), the others optional (null = not set). `schema` takes an object
// only; `status` an integer from -128 to 127.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/json.h"
#include "json/record.h"

namespace veltrane {

// One field of the record: its JSON key, its member and, when the member
// holds a nested value, what the value may be besides null.
template <auto kMember, json::Shape kShape = json::Shape::kAny>
struct ApiField {
  static constexpr auto member = kMember;
  static constexpr json::Shape shape = kShape;
  std::string_view key;
};

// The json::Layout of a record type R whose fields `fields` lists.
template <class R, class Fields>
constexpr auto layout_of(std::string_view name, const Fields& fields) {
  return std::apply(
      [name](const auto&... field) {
        return json::make_layout<R>(
            name, json::field<std::remove_cvref_t<decltype(field)>::member,
                              std::remove_cvref_t<decltype(field)>::shape>(field.key)...);
      },
      fields);
}

struct Api {
  std::string name;
  std::string description;
  std::string url;
  std::string summary;
  std::string method;
  std::optional<json::Value> request_param;  // any JSON value
  std::optional<json::Value> schema;         // always an object when set
  std::optional<std::string> create_time;
  std::optional<std::string> update_time;
  std::optional<int8_t> status;

  // The members' types: std::string, std::optional<std::string>,
  // std::optional<json::Value>, std::optional<int8_t>.
  static constexpr auto kFields = std::tuple{ApiField<&Api::name>{"name"},
                                             ApiField<&Api::description>{"description"},
                                             ApiField<&Api::url>{"url"},
                                             ApiField<&Api::summary>{"summary"},
                                             ApiField<&Api::method>{"method"},
                                             ApiField<&Api::request_param>{"requestParam"},
                                             ApiField<&Api::schema, json::Shape::kObject>{"schema"},
                                             ApiField<&Api::create_time>{"createTime"},
                                             ApiField<&Api::update_time>{"updateTime"},
                                             ApiField<&Api::status>{"status"}};

  static constexpr auto kLayout = layout_of<Api>("Api", kFields);
};

inline constexpr size_t kApiFieldCount = std::tuple_size_v<decltype(Api::kFields)>;

// The type of the member that `Field` (an ApiField) names.
template <class Field>
using FieldType = std::remove_cvref_t<decltype(std::declval<Api&>().*Field::member)>;

// Calls visit(field, i) for each field of Api::kFields in declared order,
// with `field` its ApiField and `i` its place.
template <class Visit>
constexpr void for_each_field(Visit&& visit) {
  std::apply(
      [&visit](const auto&... field) {
        size_t i = 0;
        (visit(field, i++), ...);
      },
      Api::kFields);
}

// The place of the field held by `kMember` in Api::kFields.
template <auto kMember>
constexpr size_t field_index() {
  size_t index = kApiFieldCount;
  for_each_field([&index](const auto& field, size_t i) {
    using Field = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(Field::member)>, decltype(kMember)>) {
      if (Field::member == kMember) index = i;
    }
  });
  return index;
}

struct ApiText;
template <size_t I>
bool read_field_text(ApiText& record, json::RecordReader& in);

// The layout of ApiText: Api's fields, each read into its text.
template <size_t... I>
constexpr json::Layout<ApiText, sizeof...(I)> text_layout(std::index_sequence<I...>) {
  return {Api::kLayout.name, Api::kLayout.fields, {&read_field_text<I>...}};
}

// An Api record as the texts of its values in the writer's forms, read from
// JSON text without building values (by the same rules, with the same
// messages, as Api). texts[i] holds field i of Api::kFields: a string as its
// JSON literal (write_string: quotes and escapes included), a nested value
// as canonical compact text (write_compact of the value), an integer as its
// decimal digits. An unset optional field is an empty text. The store
// renders its file's blocks and the tool-list entries from it.
struct ApiText {
  std::array<std::string, kApiFieldCount> texts;

  // The text of the field held by `kMember`, e.g. of<&Api::name>().
  template <auto kMember>
  const std::string& of() const {
    static_assert(field_index<kMember>() < kApiFieldCount, "a field of Api::kFields");
    return texts[field_index<kMember>()];
  }

  // Empties every text, keeping its memory.
  void clear();

  bool operator==(const ApiText&) const = default;

  static constexpr auto kLayout = text_layout(std::make_index_sequence<kApiFieldCount>{});
};

// Reads an optional int8_t field's value into its digits (empty for null).
bool read_int8_text(json::RecordReader& in, std::string& out);

// Reads field I's value into its text by the rule of its member's type.
template <size_t I>
bool read_field_text(ApiText& record, json::RecordReader& in) {
  using Field = std::tuple_element_t<I, decltype(Api::kFields)>;
  using T = FieldType<Field>;
  std::string& out = record.texts[I];
  if constexpr (std::is_same_v<T, std::string>) {
    return in.read_literal(out, false);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return in.read_literal(out, true);
  } else if constexpr (std::is_same_v<T, std::optional<json::Value>>) {
    return in.read_text(out, Field::shape);
  } else {
    static_assert(std::is_same_v<T, std::optional<int8_t>>, "a member type ApiText holds");
    return read_int8_text(in, out);
  }
}

// The record as a generic value: every key, unset fields as null.
json::Value to_value(const Api& api);

// The texts of `api` into `out`.
void to_text(const Api& api, ApiText& out);

}  // namespace veltrane
