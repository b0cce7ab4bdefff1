#include "mcp_tools.h"

#include <span>
#include <utility>

#include "allowed_origins.h"
#include "api_store.h"
#include "common/log.h"
#include "common/memory.h"
#include "credentials.h"
#include "header_arguments.h"
#include "http/url.h"
#include "parameters.h"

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
     "(use this for API keys and tokens), \"path\" puts it in the place of `{NAME}` in the url's "
     "path (GET https://api.example.com/users/{id}), \"form\" sends it as a pair of an "
     "application/x-www-form-urlencoded body instead of JSON (never together with \"body\"). "
     "`schema` is the JSON Schema of the new tool's "
     "arguments. The change is saved at once and the tool list changes. The answer is JSON: "
     "{\"code\":0,...} when stored, {\"code\":1,\"msg\":REASON,...} when refused.",
     R"({"type":"object","additionalProperties":false,
         "required":["name","description","url","summary","method"],
         "properties":{
           "name":{"type":"string","description":"The tool's name, unique in the catalogue: a record of this name is replaced. Letters, digits, _ and - suit every host."},
           "description":{"type":"string","description":"What the API does and what it returns: the new tool's description, which a model reads to decide when to call it."},
           "url":{"type":"string","description":"Absolute http or https URL of the request. It may carry a query; arguments in position \"url\" are appended to it. Its path may hold placeholders such as {id}, each filled by the argument of that name in position \"path\". Arguments never change the scheme, host or port."},
           "summary":{"type":"string","description":"A short note for people managing the catalogue; not shown in the tool list."},
           "method":{"type":"string","description":"HTTP method: GET, POST, PUT, PATCH, DELETE, HEAD..."},
           "requestParam":{"type":"array","description":"Where each call argument travels; an argument that no entry names is not sent.",
             "items":{"type":"object","required":["name","position"],"properties":{
               "name":{"type":"string","description":"The argument's name, as in schema.properties."},
               "position":{"type":"string","enum":["header","url","body","path","form"],"description":"\"url\": a query parameter; \"body\": a member of the JSON request body; \"header\": a request header; \"path\": the url's {NAME} placeholder of the same name, percent-encoded as one path segment (a string, number or boolean, never empty, \".\" or \"..\"); \"form\": a pair of an application/x-www-form-urlencoded body (objects as name[key], arrays as repeated pairs)."}}}},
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

// add_or_update_api takes a record: its inputSchema's "properties" are the
// fields of Api::kFields in declared order, its "required" the required ones.
// Checked at compile time on the schema's text (our own, well-formed JSON).
namespace schema_text {

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

constexpr size_t skip_space(std::string_view text, size_t at) {
  while (is_space(text[at])) ++at;
  return at;
}

// Index just past the value that starts at `at`.
constexpr size_t value_end(std::string_view text, size_t at) {
  if (text[at] == '"') {
    for (++at; text[at] != '"'; ++at) at += text[at] == '\\' ? 1 : 0;
    return at + 1;
  }
  for (int depth = 0;; ++at) {
    const char c = text[at];
    if (c == '"') {
      at = value_end(text, at) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']' || c == ',' || is_space(c)) {
      if (depth == 0) return at;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
    }
  }
}

// Calls visit(key, value_at) for each member of the object at `at`, or
// visit(element, element_at) for each element of the array at `at` (a
// string's text without its quotes).
template <class Visit>
constexpr void for_each_item(std::string_view text, size_t at, Visit&& visit) {
  const bool object = text[at] == '{';
  for (at = skip_space(text, at + 1); text[at] != '}' && text[at] != ']';) {
    size_t end = value_end(text, at);
    std::string_view item = text.substr(at, end - at);
    if (item.starts_with('"')) item = item.substr(1, item.size() - 2);
    if (object) {
      at = skip_space(text, skip_space(text, end) + 1);  // the value, past ':'
      end = value_end(text, at);
    }
    visit(item, at);
    at = skip_space(text, end);
    if (text[at] == ',') at = skip_space(text, at + 1);
  }
}

constexpr bool takes_a_record(std::string_view schema) {
  const auto& fields = Api::kLayout.fields;
  bool same = true;
  size_t property = 0;
  size_t required = 0;
  auto next_required = [&](size_t from) {
    while (from < fields.size() && !fields[from].required) ++from;
    return from;
  };
  required = next_required(0);
  for_each_item(schema, skip_space(schema, 0), [&](std::string_view key, size_t value_at) {
    if (key == "properties") {
      for_each_item(schema, value_at, [&](std::string_view name, size_t) {
        same = same && property < fields.size() && name == fields[property].name;
        ++property;
      });
    } else if (key == "required") {
      for_each_item(schema, value_at, [&](std::string_view name, size_t) {
        same = same && required < fields.size() && name == fields[required].name;
        required = next_required(required + 1);
      });
    }
  });
  return same && property == fields.size() && required == fields.size();
}

}  // namespace schema_text

static_assert(kManagementTools[0].name == "add_or_update_api" &&
                  schema_text::takes_a_record(kManagementTools[0].input_schema),
              "add_or_update_api's inputSchema lists the fields of Api::kFields");

// The three entries joined by ',', rendered once.
std::string_view management_entries() {
  static const std::string entries = [] {
    std::string joined;
    ApiText text;
    std::string warning;  // none: their schemas are clients' own
    for (const ManagementTool& tool : kManagementTools) {
      Api api;
      api.name = tool.name;
      api.description = tool.description;
      if (auto schema = json::parse(tool.input_schema)) api.schema = std::move(*schema);
      to_text(api, text);
      if (!joined.empty()) joined += ',';
      render_entry(text, joined, warning);
    }
    return joined;
  }();
  return entries;
}

constexpr std::string_view kObjectSchema = R"({"type":"object"})";

// The members of a schema (canonical compact text of an object) that
// decide how it is listed: their values' texts, when present.
struct SchemaKeys {
  std::optional<std::string_view> type;
  std::optional<std::string_view> properties;
  std::optional<std::string_view> required;
};

SchemaKeys schema_keys(std::string_view schema) {
  SchemaKeys keys;
  // None of the three keys has a byte that the writer escapes: a key that
  // is written so is that key.
  json::for_each_member(schema, [&keys](std::string_view key, std::string_view value) {
    if (key == "type") {
      keys.type = value;
    } else if (key == "properties") {
      keys.properties = value;
    } else if (key == "required") {
      keys.required = value;
    }
  });
  return keys;
}

std::optional<std::string> keys_fault(const SchemaKeys& keys) {
  if (keys.type && *keys.type != R"("object")") return "schema `type` must be \"object\"";
  if (keys.properties && !keys.properties->starts_with('{')) {
    return "schema `properties` must be an object";
  }
  if (keys.required) {
    bool strings = keys.required->starts_with('[');
    if (strings) {
      json::for_each_element(*keys.required, [&strings](std::string_view element) {
        strings = strings && element.starts_with('"');
      });
    }
    if (!strings) return "schema `required` must be an array of strings";
  }
  return std::nullopt;
}

// The WARN text for the record of name literal `name` whose schema is
// listed as {"type":"object"} for `fault`.
std::string listed_as_object(std::string_view name, std::string_view fault) {
  std::string warning = "api ";
  warning += name;
  warning += " is listed with ";
  warning += kObjectSchema;
  warning += ": ";
  warning += fault;
  return warning;
}

// Why tools/list leaves out the record whose URL is `url`, or nothing: an
// origin that VELTRANE_ALLOWED_ORIGINS leaves out (a call is refused too).
std::optional<std::string> unlisted_reason(std::string_view url) {
  if (!allowed_origins::list()) return std::nullopt;
  std::optional<http::Url> parsed = http::parse_url(url);
  if (!parsed) return std::nullopt;
  return allowed_origins::refusal(*parsed);
}

// The WARN text for the record of name literal `name` that is not listed.
std::string not_listed(std::string_view name, std::string_view reason) {
  std::string warning = "api ";
  warning += name;
  warning += " is not listed: ";
  warning += reason;
  return warning;
}

// Appends `schema` (canonical compact text of an object without a "type"
// key) with "type":"object" among its members, which stay in key order.
// The written keys order as the keys themselves do against "type": an
// escape begins with a byte below every byte of "type", as does the byte
// it stands for.
void append_typed(std::string& out, std::string_view schema) {
  constexpr std::string_view kType = R"("type":"object")";
  for (size_t at = 1; at < schema.size() && schema[at] == '"';) {
    const size_t key_end = json::compact_value_end(schema, at);
    if (schema.substr(at + 1, key_end - at - 2) > "type") {
      out.append(schema.substr(0, at));
      out += kType;
      out += ',';
      out.append(schema.substr(at));
      return;
    }
    at = json::compact_value_end(schema, key_end + 1) + 1;
  }
  out.append(schema.substr(0, schema.size() - 1));
  if (schema.size() > 2) out += ',';
  out += kType;
  out += '}';
}

}  // namespace

ManagementTools management_tools_setting(const char* value) {
  if (value != nullptr && std::string_view(value) == "listed") return ManagementTools::kListed;
  if (std::optional<std::string> warning = management_tools_warning(value)) {
    log_warn(kTarget, *warning);
  }
  return ManagementTools::kUnlisted;
}

std::optional<std::string> management_tools_warning(const char* value) {
  if (value == nullptr || std::string_view(value) == "listed") return std::nullopt;
  std::string message = "VELTRANE_MANAGEMENT_TOOLS ";
  json::write_string(message, value);
  message += R"( ignored: only "listed" lists the management tools)";
  return message;
}

std::optional<std::string> schema_fault(const json::Value& schema) {
  if (!schema.is_object()) return "schema must be an object";
  return keys_fault(schema_keys(json::to_compact(schema)));
}

std::optional<std::string> record_fault(const Api& api) {
  if (!api.schema) return std::nullopt;
  return schema_fault(*api.schema);
}

std::optional<std::string> storing_refusal(const Api& api) {
  std::optional<http::Url> url = http::parse_url(api.url);
  std::shared_ptr<const credentials::Login> login = url ? credentials::for_url(*url) : nullptr;
  return storing_refusal(api, login ? &login->bound : nullptr);
}

std::optional<std::string> storing_refusal(const Api& api, const http::OriginBound* bound) {
  if (std::optional<std::string> fault = record_fault(api)) return fault;
  if (routes_body_and_form(api.request_param)) {
    return R"(requestParam routes arguments to both "body" and "form", but a request has one body)";
  }
  if (std::optional<std::string> refusal = header_arguments::record_refusal(api, bound)) {
    return refusal;
  }
  return allowed_origins::refusal_to_store(api.url);
}

std::optional<std::string> listing_warning(const Api& api) {
  const std::string name = json::to_compact(json::Value(api.name));
  if (std::optional<std::string> reason = unlisted_reason(api.url)) {
    return not_listed(name, *reason);
  }
  std::optional<std::string> fault = record_fault(api);
  if (!fault) return std::nullopt;
  return listed_as_object(name, *fault);
}

bool is_listed(const Api& api) { return !unlisted_reason(api.url); }

void render_entry(const ApiText& api, std::string& out, std::string& warning) {
  const std::string& name = api.of<&Api::name>();
  const std::string& schema = api.of<&Api::schema>();
  if (allowed_origins::list()) {
    // Only then is the URL read: a catalogue without the variable renders
    // as fast as ever.
    auto url = json::parse(api.of<&Api::url>());
    if (url && url->is_string()) {
      if (std::optional<std::string> reason = unlisted_reason(url->get_ref<const std::string&>())) {
        warning += not_listed(name, *reason);
        return;
      }
    }
  }
  out += R"({"name":)";
  out += name;
  out += R"(,"description":)";
  out += api.of<&Api::description>();
  out += R"(,"inputSchema":)";
  if (schema.empty()) {
    out += kObjectSchema;
  } else {
    const SchemaKeys keys = schema_keys(schema);
    if (std::optional<std::string> fault = keys_fault(keys)) {
      warning += listed_as_object(name, *fault);
      out += kObjectSchema;
    } else if (keys.type) {
      out += schema;
    } else {
      append_typed(out, schema);
    }
  }
  out += '}';
}

void log_listing_warning(std::string_view warning) { log_warn(kTarget, warning); }

const api_store::EntryRenderer& entry_renderer() {
  static const api_store::EntryRenderer renderer{render_entry, log_listing_warning};
  return renderer;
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

mcp::McpError argument_error(std::string message) {
  return mcp::McpError{mcp::kInvalidParams, std::move(message), std::nullopt};
}

}  // namespace veltrane::mcp_tools
