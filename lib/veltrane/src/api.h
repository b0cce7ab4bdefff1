// Api: one stored HTTP API definition, the store's only record. A plain value;
// every copy is deep. Also the argument of add_or_update_api.
//
// JSON reading follows the record rules of json/record.h with the ten fields
// below in declared order; the five strings are required (null is a type
// error), the five others optional (null = not set). `schema` takes an object
// only; `status` an integer from -128 to 127.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/record.h"

namespace veltrane {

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

  static constexpr auto kLayout = json::make_layout<Api>(
      "Api", json::field<&Api::name>("name"), json::field<&Api::description>("description"),
      json::field<&Api::url>("url"), json::field<&Api::summary>("summary"),
      json::field<&Api::method>("method"), json::field<&Api::request_param>("requestParam"),
      json::field<&Api::schema, json::Shape::kObject>("schema"),
      json::field<&Api::create_time>("createTime"), json::field<&Api::update_time>("updateTime"),
      json::field<&Api::status>("status"));
};

// The record as a generic value: all ten keys, unset fields as null.
json::Value to_value(const Api& api);

// An Api record as the texts of its values in the writer's forms, read from
// JSON text without building values (by the same rules, with the same
// messages, as Api): the strings as their JSON literals (write_string:
// quotes and escapes included), `request_param` and `schema` as canonical
// compact text (write_compact of the value), `status` as Api's. An unset
// optional field is an empty text. The store renders its file's blocks and
// the tool-list entries from it.
struct ApiText {
  std::string name;
  std::string description;
  std::string url;
  std::string summary;
  std::string method;
  std::string request_param;
  std::string schema;  // an object
  std::string create_time;
  std::string update_time;
  std::optional<int8_t> status;

  // Empties every field, keeping the memory of the texts.
  void clear();

  static constexpr auto kLayout = json::make_layout<ApiText>(
      "Api", json::literal_field<&ApiText::name>("name"),
      json::literal_field<&ApiText::description>("description"),
      json::literal_field<&ApiText::url>("url"), json::literal_field<&ApiText::summary>("summary"),
      json::literal_field<&ApiText::method>("method"),
      json::text_field<&ApiText::request_param>("requestParam"),
      json::text_field<&ApiText::schema, json::Shape::kObject>("schema"),
      json::literal_field<&ApiText::create_time, json::Null::kAllowed>("createTime"),
      json::literal_field<&ApiText::update_time, json::Null::kAllowed>("updateTime"),
      json::field<&ApiText::status>("status"));
};

// The texts of `api` into `out`.
void to_text(const Api& api, ApiText& out);

}  // namespace veltrane
