#include "tools/mcp_tools.h"

#include <span>
#include <utility>

#include "access/allowed_origins.h"
#include "access/credentials.h"
#include "access/header_arguments.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/text.h"
#include "http/url.h"
#include "record/parameters.h"
#include "store/api_store.h"

namespace veltrane::mcp_tools {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_service";

// A tool's hints, as members of its annotations.
constexpr std::string_view kReadOnlyHints =
    R"("readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true)";
constexpr std::string_view kAdditiveHints =
    R"("readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":true)";
constexpr std::string_view kReplacingHints =
    R"("readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":true)";

// A stored record's hints by its method (in any case); any other method
// gets kDefaultHints.
struct MethodHints {
  std::string_view method;
  std::string_view hints;
};
constexpr MethodHints kMethodHints[] = {
    {"GET", kReadOnlyHints},  {"HEAD", kReadOnlyHints}, {"OPTIONS", kReadOnlyHints},
    {"POST", kAdditiveHints}, {"PUT", kReplacingHints}, {"DELETE", kReplacingHints},
    {"PATCH", kDefaultHints},
};

// The hints of a record whose method is the string literal `method`.
std::string_view method_hints(std::string_view method) {
  const std::string_view body = method.substr(1, method.size() - 2);
  for (const MethodHints& known : kMethodHints) {
    if (iequals_ascii(body, known.method)) return known.hints;
  }
  return kDefaultHints;
}

constexpr std::string_view kCatalogueChangeHints =
    R"("readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false)";

// The management tools act on this server's catalogue alone.
constexpr OwnTool kManagementTools[] = {
    {"add_or_update_api", R"("Add or replace an API tool")", kCatalogueChangeHints,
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
    {"remove_api", R"("Remove an API tool")", kCatalogueChangeHints,
     "Removes the tool of the given name from this server's catalogue. Use it only when the user "
     "asks to remove that tool. The change is saved at once and the tool list changes; removing "
     "a name that is not stored also succeeds. The answer is JSON: {\"code\":0,...} on success, "
     "{\"code\":1,\"msg\":REASON,...} when refused.",
     R"({"type":"object","additionalProperties":false,"required":["name"],
         "properties":{"name":{"type":"string","description":"The name of the tool to remove."}}})"},
    {"list_api", R"("List the API catalogue")",
     R"("readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false)",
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

// A tool's entry in a form with annotations, cut from its plain entry
// {"name":N,"description":D,"inputSchema":S} (`head` up to the name,
// `rest` from the description to the last member) with its title (a JSON
// string literal) and hints.
struct AnnotatedTool {
  std::string_view head;
  std::string_view rest;
  std::string_view title;
  std::string_view hints;
};

constexpr size_t kNameAt = std::string_view(R"({"name":)").size();

AnnotatedTool annotated(std::string_view entry, std::string_view title, std::string_view hints) {
  const size_t name_end = json::compact_value_end(entry, kNameAt);
  return {entry.substr(0, name_end), entry.substr(name_end, entry.size() - 1 - name_end), title,
          hints};
}

// The pieces of `tool`'s entry in `form` (not kPlain), in order.
std::array<std::string_view, 8> pieces(mcp::ToolFields form, const AnnotatedTool& tool) {
  if (form == mcp::ToolFields::kAnnotations) {
    return {tool.head, tool.rest, R"(,"annotations":{"title":)", tool.title, ",", tool.hints,
            "}}",      ""};
  }
  return {tool.head,  R"(,"title":)", tool.title, tool.rest, R"(,"annotations":{)",
          tool.hints, "}}",           ""};
}

void append_entry(std::string& out, mcp::ToolFields form, const AnnotatedTool& tool) {
  for (std::string_view piece : pieces(form, tool)) out += piece;
}

// A stored record's entry with its annotations: its title is its summary,
// or its name when the summary is empty.
AnnotatedTool annotated_record(const store::ListedRecord& record) {
  const std::string_view entry = record.entry();
  std::string_view title = record.field<&Api::summary>();
  AnnotatedTool tool = annotated(entry, title, method_hints(record.field<&Api::method>()));
  if (title == R"("")") tool.title = tool.head.substr(kNameAt);
  return tool;
}

// The list in a form with annotations, written anew from the stored
// entries and the records' summaries and methods in one pass, into room
// reserved for titles of up to kTitleRoom bytes on average (room left
// untouched costs no memory); longer ones grow the text.
mcp::ResultJson annotated_list_result(bool listed, const mcp::Revision& revision) {
  const mcp::ToolFields form = revision.tool_fields;
  std::span<const std::string_view> leave_out;
  if (listed) leave_out = kManagementToolNames;
  const std::string_view management = listed ? management_entries(form) : std::string_view();
  const std::string_view end = list_end(revision);
  constexpr std::string_view kHead = R"({"tools":[)";
  store::Snapshot c = api_store::listing();
  constexpr size_t kTitleRoom = 64;
  constexpr size_t kAnnotationRoom =
      std::string_view(R"(,"title":,"annotations":{}})").size() + kDefaultHints.size() + 8;
  std::string text;
  reserve_large(text, kHead.size() + management.size() + end.size() + 1 + c.entry_bytes() +
                          c.size() * (kAnnotationRoom + kTitleRoom));
  text += kHead;
  text += management;
  c.for_each_listed(leave_out, [&](const store::ListedRecord& record) {
    if (text.size() > kHead.size()) text += ',';
    append_entry(text, form, annotated_record(record));
  });
  text += end;
  return mcp::ResultJson{std::move(text)};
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
  return ignored_setting("VELTRANE_MANAGEMENT_TOOLS", value, "listed",
                         "lists the management tools");
}

std::optional<std::string> ignored_setting(std::string_view variable, const char* value,
                                           std::string_view on, std::string_view what) {
  if (value == nullptr || std::string_view(value) == on) return std::nullopt;
  std::string message(variable);
  message += ' ';
  json::write_string(message, value);
  message += " ignored: only ";
  json::write_string(message, on);
  message += ' ';
  message += what;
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

std::string own_entries(std::span<const OwnTool> tools, mcp::ToolFields form, bool output_schemas) {
  std::string joined;
  ApiText text;
  std::string warning;  // none: their schemas are clients' own
  for (const OwnTool& tool : tools) {
    Api api;
    api.name = tool.name;
    api.description = tool.description;
    if (auto schema = json::parse(tool.input_schema)) api.schema = std::move(*schema);
    to_text(api, text);
    std::string plain;
    render_entry(text, plain, warning);
    if (!joined.empty()) joined += ',';
    if (form == mcp::ToolFields::kPlain) {
      joined += plain;
      continue;
    }
    AnnotatedTool entry = annotated(plain, tool.title, tool.hints);
    std::string rest;  // the members after the name, with the output schema
    auto output = json::parse(tool.output_schema);
    if (output_schemas && output) {
      rest = std::string(entry.rest) + R"(,"outputSchema":)" + json::to_compact(*output);
      entry.rest = rest;
    }
    append_entry(joined, form, entry);
  }
  return joined;
}

std::string_view management_entries(mcp::ToolFields form) {
  // Rendered once per form; never freed, as the entries outlive every reply.
  static const std::array<std::string, 3> entries = [] {
    std::array<std::string, 3> each;
    for (mcp::ToolFields f : {mcp::ToolFields::kPlain, mcp::ToolFields::kAnnotations,
                              mcp::ToolFields::kTitleAnnotations}) {
      each[static_cast<size_t>(f)] = own_entries(kManagementTools, f, false);
    }
    return each;
  }();
  return entries[static_cast<size_t>(form)];
}

// The list changes with the catalogue (a subscription hears of it), so a
// client keeps it for no time; the catalogue is the user's own, so no cache
// shares it.
std::string_view list_end(const mcp::Revision& revision) {
  if (!revision.result_type) return "]}";
  return R"(],"ttlMs":0,"cacheScope":"private","resultType":"complete"})";
}

const api_store::EntryRenderer& entry_renderer() {
  static const api_store::EntryRenderer renderer{render_entry, log_listing_warning};
  return renderer;
}

mcp::ResultJson list_result(ManagementTools management, const mcp::Revision& revision) {
  const bool listed = management == ManagementTools::kListed;
  if (revision.tool_fields != mcp::ToolFields::kPlain) {
    return annotated_list_result(listed, revision);
  }
  std::span<const std::string_view> leave_out;
  if (listed) leave_out = kManagementToolNames;
  api_store::Entries entries = api_store::entries(leave_out);
  mcp::ResultJson result{R"({"tools":[)", std::move(entries.runs), std::move(entries.owner)};
  if (listed) {
    // Never freed: the entries outlive every reply.
    std::string_view first[] = {management_entries(mcp::ToolFields::kPlain), ","};
    result.shared.insert(result.shared.begin(), first, first + (result.shared.empty() ? 1 : 2));
  }
  result.shared.emplace_back(list_end(revision));
  return result;
}

}  // namespace veltrane::mcp_tools
