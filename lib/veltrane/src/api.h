// Api: one stored HTTP API definition, the store's only record. A plain value;
// every copy is deep. Also the argument of add_or_update_api.
//
// JSON reading follows the record rules of json/record.h with the ten fields
// below in declared order; the five strings are required (null is a type
// error), the five others optional (null = not set). `schema` takes an object
// only; `status` an integer from -128 to 127.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  static constexpr std::string_view kRecordName = "Api";
  static constexpr std::array<json::FieldDef, 10> kFields = {{
      {"name", true},
      {"description", true},
      {"url", true},
      {"summary", true},
      {"method", true},
      {"requestParam", false},
      {"schema", false},
      {"createTime", false},
      {"updateTime", false},
      {"status", false},
  }};
  static std::string set_field(Api& api, size_t index, json::Value&& value);
};

// The record as a generic value: all ten keys, unset fields as null.
json::Value to_value(const Api& api);

}  // namespace veltrane
