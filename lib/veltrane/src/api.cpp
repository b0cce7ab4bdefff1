#include "api.h"

#include <utility>

namespace veltrane {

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
