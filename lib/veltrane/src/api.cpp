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

namespace {

// The two layouts name the same fields, in the same order, with the same
// need: the same texts read as both, with the same messages.
constexpr bool same_fields() {
  if (Api::kLayout.name != ApiText::kLayout.name) return false;
  if (Api::kLayout.fields.size() != ApiText::kLayout.fields.size()) return false;
  for (size_t i = 0; i < Api::kLayout.fields.size(); ++i) {
    const json::FieldInfo& a = Api::kLayout.fields[i];
    const json::FieldInfo& b = ApiText::kLayout.fields[i];
    if (a.name != b.name || a.required != b.required) return false;
  }
  return true;
}
static_assert(same_fields(), "ApiText reads the fields of Api");

void literal_of(std::string_view text, std::string& out) {
  out.clear();
  json::write_string(out, text);
}

void optional_literal_of(const std::optional<std::string>& text, std::string& out) {
  out.clear();
  if (text) json::write_string(out, *text);
}

void compact_of(const std::optional<json::Value>& value, std::string& out) {
  out.clear();
  if (value) json::write_compact(out, *value);
}

}  // namespace

void ApiText::clear() {
  for (std::string* text : {&name, &description, &url, &summary, &method, &request_param, &schema,
                            &create_time, &update_time}) {
    text->clear();
  }
  status.reset();
}

void to_text(const Api& api, ApiText& out) {
  literal_of(api.name, out.name);
  literal_of(api.description, out.description);
  literal_of(api.url, out.url);
  literal_of(api.summary, out.summary);
  literal_of(api.method, out.method);
  compact_of(api.request_param, out.request_param);
  compact_of(api.schema, out.schema);
  optional_literal_of(api.create_time, out.create_time);
  optional_literal_of(api.update_time, out.update_time);
  out.status = api.status;
}

}  // namespace veltrane
