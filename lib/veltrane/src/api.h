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

}  // namespace veltrane
