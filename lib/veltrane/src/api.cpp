#include "api.h"

#include <utility>

namespace veltrane {

std::string Api::set_field(Api& api, size_t index, json::Value&& value) {
  switch (index) {
    case 0:
      return json::read_string(std::move(value), api.name);
    case 1:
      return json::read_string(std::move(value), api.description);
    case 2:
      return json::read_string(std::move(value), api.url);
    case 3:
      return json::read_string(std::move(value), api.summary);
    case 4:
      return json::read_string(std::move(value), api.method);
    case 5:
      return json::read_optional_any(std::move(value), api.request_param);
    case 6:
      return json::read_optional_object(std::move(value), api.schema);
    case 7:
      return json::read_optional_string(std::move(value), api.create_time);
    case 8:
      return json::read_optional_string(std::move(value), api.update_time);
    case 9:
      return json::read_optional_i8(value, api.status);
    default:
      return "";
  }
}

json::Value to_value(const Api& api) {
  json::Value v = json::Value::object();
  auto optional = [](const auto& field) -> json::Value {
    if (!field) return nullptr;
    return json::Value(*field);
  };
  v["name"] = api.name;
  v["description"] = api.description;
  v["url"] = api.url;
  v["summary"] = api.summary;
  v["method"] = api.method;
  v["requestParam"] = optional(api.request_param);
  v["schema"] = optional(api.schema);
  v["createTime"] = optional(api.create_time);
  v["updateTime"] = optional(api.update_time);
  v["status"] = api.status ? json::Value(static_cast<int64_t>(*api.status)) : json::Value(nullptr);
  return v;
}

}  // namespace veltrane
