#include "mcp_tools.h"

#include <span>
#include <utility>

#include "allowed_origins.h"
#include "api_store.h"
#include "common/log.h"
#include "common/memory.h"

namespace veltrane::mcp_tools {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_service";

// A management tool as the tool list shows it: what a model reads to decide
// when and how to call it, and the exact form of its arguments.
struct ManagementTool {
  std::string_view name;
  std::string_view description;
  std::string_view input_schema;  // JSON
};

constexpr ManagementTool kManagementTools[] = {
    {"add_or_update_api",
     "Adds an HTTP API to this server's catalogue as a new tool, or replaces the tool of the same "
     "name as a whole. Use it when the user asks to make an API available as a tool or to change "
     "one (read its current record with list_api first: fields left out are not kept). Each call "
     "of the new tool sends one HTTP request to `url` with `method` and returns the JSON response "
     "body. `requestParam` routes each call argument: position \"url\" appends it to the query, "
     "\"body\" makes it a member of the JSON request body, \"header\" sends it as a request header "
     "(use this for API keys and tokens). `schema` is the JSON Schema of the new tool's "
     "arguments. The change is saved at once and the tool list changes. The answer is JSON: "
     "{\"code\":0,...} when stored, {\"code\":1,\"msg\":REASON,...} when refused.",
     R"({"type":"object","additionalProperties":false,
         "required":["name","description","url","summary","method"],
         "properties":{
           "name":{"type":"string","description":"The tool's name, unique in the catalogue: a record of this name is replaced. Letters, digits, _ and - suit every host."},
           "description":{"type":"string","description":"What the API does and what it returns: the new tool's description, which a model reads to decide when to call it."},
           "url":{"type":"string","description":"Absolute http or https URL of the request. It may carry a query; arguments in position \"url\" are appended to it. Arguments never change the path."},
           "summary":{"type":"string","description":"A short note for people managing the catalogue; not shown in the tool list."},
           "method":{"type":"string","description":"HTTP method: GET, POST, PUT, PATCH, DELETE, HEAD..."},
           "requestParam":{"type":"array","description":"Where each call argument travels; an argument that no entry names is not sent.",
             "items":{"type":"object","required":["name","position"],"properties":{
               "name":{"type":"string","description":"The argument's name, as in schema.properties."},
               "position":{"type":"string","enum":["header","url","body"],"description":"\"url\": a query parameter; \"body\": a member of the JSON request body; \"header\": a request header."}}}},
           "schema":{"type":"object","description":"JSON Schema of the new tool's arguments, such as {\"type\":\"object\",\"properties\":{\"q\":{\"type\":\"string\"}},\"required\":[\"q\"]}. Its type must be \"object\", its properties an object, its required an array of strings."},
           "createTime":{"type":"string","description":"Kept as given; never read."},
           "updateTime":{"type":"string","description":"Kept as given; never read."},
           "status":{"type":"integer","minimum":-128,"maximum":127,"description":"Kept as given; never read."}}})"},
    {"remove_api",
     "Removes the tool of the given name from this server's catalogue. Use it only when the user "
     "asks to remove that tool. The change is saved at once and the tool list changes; removing "
     "a name that is not stored also succeeds. The answer is JSON: {\"code\":0,...} on success, "
     "{\"code\":1,\"msg\":REASON,...} when refused.",
     R"({"type":"object","additionalProperties":false,"required":["name"],
         "properties":{"name":{"type":"string","description":"The name of the tool to remove."}}})"},
    {"list_api",
     "Lists the API definitions in this server's catalogue, one page at a time, with the fields "
     "that the tool list does not show (url, method, requestParam, schema...). Use it to read a "
     "tool's definition before changing it with add_or_update_api, or to find tools by text. "
     "The answer is JSON: data.list holds the page's records, data.total counts every record in "
     "the catalogue, whatever the filter.",
     R"({"type":"object","additionalProperties":false,"required":["page"],
         "properties":{
           "page":{"type":"object","description":"Which page: pageNum 1 is the first; at most pageSize records.","required":["pageNum","pageSize"],
             "properties":{"pageNum":{"type":"integer","minimum":1},"pageSize":{"type":"integer","minimum":0}}},
           "filter":{"type":"string","description":"Text that a record's name, description or summary must contain (case-sensitive); leave out to list every record."}}})"},
};

// The three entries joined by ',', rendered once.
std::string_view management_entries() {
  static const std::string entries = [] {
    std::string joined;
    for (const ManagementTool& tool : kManagementTools) {
      Api api;
      api.name = tool.name;
      api.description = tool.description;
      if (auto schema = json::parse(tool.input_schema)) api.schema = std::move(*schema);
      if (!joined.empty()) joined += ',';
      joined += render_entry(api);
    }
    return joined;
  }();
  return entries;
}

}  // namespace

ManagementTools management_tools_setting(const char* value) {
  if (value == nullptr) return ManagementTools::kUnlisted;
  if (std::string_view(value) == "listed") return ManagementTools::kListed;
  std::string message = "VELTRANE_MANAGEMENT_TOOLS ";
  json::write_string(message, value);
  message += R"( ignored: only "listed" lists the management tools)";
  log_warn(kTarget, message);
  return ManagementTools::kUnlisted;
}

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

std::optional<std::string> record_fault(const Api& api) {
  if (!api.schema) return std::nullopt;
  return schema_fault(*api.schema);
}

std::optional<std::string> storing_refusal(const Api& api) {
  if (std::optional<std::string> fault = record_fault(api)) return fault;
  return allowed_origins::refusal_to_store(api.url);
}

std::optional<std::string> listing_warning(const Api& api) {
  std::optional<std::string> fault = record_fault(api);
  if (!fault) return std::nullopt;
  return "api " + json::to_compact(json::Value(api.name)) + " is listed with " +
         R"({"type":"object"}: )" + *fault;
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
  } else if (std::optional<std::string> warning = listing_warning(api)) {
    log_warn(kTarget, *warning);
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

mcp::ResultJson list_result(ManagementTools management) {
  const bool listed = management == ManagementTools::kListed;
  std::span<const std::string_view> leave_out;
  if (listed) leave_out = kManagementToolNames;
  api_store::Entries entries = api_store::entries(leave_out);
  mcp::ResultJson result{R"({"tools":[)", std::move(entries.runs), std::move(entries.owner)};
  if (listed) {
    // Never freed: the entries outlive every reply.
    std::string_view first[] = {management_entries(), ","};
    result.shared.insert(result.shared.begin(), first, first + (result.shared.empty() ? 1 : 2));
  }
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
