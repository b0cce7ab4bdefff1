#include "mcp_tools.h"

#include "api_store.h"
#include "common/log.h"
#include "common/memory.h"

namespace veltrane::mcp_tools {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_service";

}  // namespace

std::optional<std::string> schema_fault(const json::Value& schema) {
  if (!schema.is_object()) return "schema must be an object";
  if (auto it = schema.find("type"); it != schema.end() && *it != "object") {
    return "schema `type` must be \"object\"";
  }
  if (auto it = schema.find("properties"); it != schema.end() && !it->is_object()) {
    return "schema `properties` must be an object";
  }
  if (auto it = schema.find("required"); it != schema.end()) {
    bool strings = it->is_array();
    for (const json::Value& element : *it) strings = strings && element.is_string();
    if (!strings) return "schema `required` must be an array of strings";
  }
  return std::nullopt;
}

std::string render_entry(const Api& api) {
  std::string entry;
  entry.reserve(48 + api.name.size() + api.description.size());
  entry += R"({"name":)";
  json::write_string(entry, api.name);
  entry += R"(,"description":)";
  json::write_string(entry, api.description);
  entry += R"(,"inputSchema":)";
  if (!api.schema) {
    entry += R"({"type":"object"})";
  } else if (std::optional<std::string> fault = schema_fault(*api.schema)) {
    log_warn(kTarget, "api " + json::to_compact(json::Value(api.name)) + " is listed with " +
                          R"({"type":"object"}: )" + *fault);
    entry += R"({"type":"object"})";
  } else if (api.schema->contains("type")) {
    json::write_compact(entry, *api.schema);
  } else {
    json::Value listed = *api.schema;
    listed["type"] = "object";
    json::write_compact(entry, listed);
  }
  entry += '}';
  return entry;
}

mcp::ResultJson list_result() {
  api_store::Entries entries = api_store::entries();
  mcp::ResultJson result{R"({"tools":[)", std::move(entries.runs), std::move(entries.owner)};
  result.shared.emplace_back("]}");
  return result;
}

mcp::ResultJson call_result(std::string_view compact_json) {
  constexpr std::string_view kHead = R"({"content":[{"type":"text","text":)";
  constexpr std::string_view kTail = R"(}],"isError":false})";
  mcp::ResultJson result;
  reserve_large(result.text, kHead.size() + json::quoted_size(compact_json) + kTail.size());
  result.text += kHead;
  json::write_string(result.text, compact_json);
  result.text += kTail;
  return result;
}

}  // namespace veltrane::mcp_tools
