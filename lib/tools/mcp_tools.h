// mcp_tools: the MCP shapes of the tool service: how stored records appear
// in the tool list, which schemas a client can take, and the management
// tools' own entries, in the form of each revision (mcp/revision.h).
//
// A record is listed as {"name":…,"description":…,"inputSchema":…} (compact
// JSON): inputSchema is the stored schema with its keys sorted and
// "type":"object" added when it has no "type" key, {"type":"object"} when the
// record has no schema. A schema that no client would accept (schema_fault)
// is listed as {"type":"object"}, and rendering it gives one WARN line
// naming the record, which the store logs in file order once the records
// are in. With VELTRANE_ALLOWED_ORIGINS set, a record of another origin
// renders no entry, so the tool list leaves it out (its calls are refused,
// allowed_origins.h), and one WARN line saying so. The tool-list result
// wraps the store's entries as {"tools":[…]}, in the catalogue's order; when
// the management tools are listed, their three entries (rendered once, by
// the same rule) come first and stored records named like one of them are
// left out, since a call of such a name reaches the management tool. The
// server's own tools (the management tools, the discovery mode's) are
// rendered as records are, with titles and hints of their own.
//
// Revisions with tool annotations list every tool with
// {"title":…,"readOnlyHint":…,"destructiveHint":…,"idempotentHint":…,
// "openWorldHint":…}: the title as a member of the tool after its name
// (ToolFields::kTitleAnnotations) or inside the annotations
// (kAnnotations). A stored record's title is its summary, or its name when
// the summary is empty; its hints follow its method (kMethodHints), and it
// works on the open world. The management tools have titles and hints of
// their own, and a closed world. These entries are cut from the stored
// ones when a list is asked for, not stored. The stateless revision's list
// also carries the caching hints and its resultType.
//
// The results of a tools/call in a revision's form: mcp/tool_result.h.
//
// Pure functions except for the WARN lines; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/origin.h"
#include "json/json.h"
#include "json/record.h"
#include "mcp/reply.h"
#include "mcp/revision.h"
#include "record/api.h"
#include "store/api_store.h"

namespace veltrane::mcp_tools {

// The tools answered by name before any stored record.
inline constexpr std::array<std::string_view, 3> kManagementToolNames = {"add_or_update_api",
                                                                         "remove_api", "list_api"};

// Whether tools/list shows the management tools.
enum class ManagementTools { kUnlisted, kListed };

// The setting for a value of VELTRANE_MANAGEMENT_TOOLS (null when the
// variable is not set): "listed" lists them; no value leaves them unlisted;
// any other value leaves them unlisted and logs one WARN line naming it.
ManagementTools management_tools_setting(const char* value);

// The text of that WARN line for `value`, or nothing when there is none.
std::optional<std::string> management_tools_warning(const char* value);

// A tool call's arguments (`params`'s "arguments") decoded as the record R,
// null (every field absent) when the call has none. Error: decode_record's.
template <class R>
Result<R> decode_tool_arguments(const json::Value& params) {
  auto it = params.find("arguments");
  return json::decode_record<R>(it == params.end() ? json::Value(nullptr) : *it);
}

// The WARN text for a value of the environment variable `variable` (null
// when it is not set) that is set and is not `on`, the one value that turns
// the setting on: VARIABLE "VALUE" ignored: only "ON" WHAT. Nothing
// otherwise.
std::optional<std::string> ignored_setting(std::string_view variable, const char* value,
                                           std::string_view on, std::string_view what);

// Why clients would refuse `schema` as a tool's inputSchema, or nothing: a
// "type" that is present and not "object", "properties" present and not an
// object, "required" present and not an array of strings.
std::optional<std::string> schema_fault(const json::Value& schema);

// The fault of `api`'s schema, which a server lists as {"type":"object"}
// instead, or nothing.
std::optional<std::string> record_fault(const Api& api);

// Why `api` is refused when it is added, or nothing: its schema's fault,
// requestParam routing to both "body" and "form", a header argument that no
// argument may set (header_arguments.h; the credentials that count are
// `bound`, else those this process uses for the record's origin,
// credentials.h), or an origin that VELTRANE_ALLOWED_ORIGINS leaves out
// (allowed_origins.h). The same rule for every way a record is added
// (add_or_update_api, veltrane-catalogue add).
std::optional<std::string> storing_refusal(const Api& api);
std::optional<std::string> storing_refusal(const Api& api, const http::OriginBound* bound);

// The WARN text that rendering `api`'s entry logs ("api \"NAME\" is listed
// with {\"type\":\"object\"}: FAULT", or "api \"NAME\" is not listed: origin
// ORIGIN is not in VELTRANE_ALLOWED_ORIGINS"), or nothing when it is listed
// as stored.
std::optional<std::string> listing_warning(const Api& api);

// Whether tools/list shows `api` (with VELTRANE_ALLOWED_ORIGINS set, only
// the records of its origins).
bool is_listed(const Api& api);

// What MCP assumes of a tool that gives no hints, said out loud: the
// members of its annotations.
inline constexpr std::string_view kDefaultHints =
    R"("readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true)";

// A tool of the server's own as the tool list shows it: what a model reads
// to decide when and how to call it and the exact form of its arguments;
// where the revision has them, its title and hints; and, where results
// carry structuredContent, the schema of its own when it has one.
struct OwnTool {
  std::string_view name;
  std::string_view title;  // JSON string literal
  std::string_view hints;  // the members of its annotations
  std::string_view description;
  std::string_view input_schema;        // JSON
  std::string_view output_schema = {};  // JSON, or empty for none
};

// The entries of `tools` in `form` (their schemas rendered as a record's,
// render_entry), with their output schemas when `output_schemas`, joined
// by ','.
std::string own_entries(std::span<const OwnTool> tools, mcp::ToolFields form, bool output_schemas);

// The management tools' entries in `form`, joined by ',': rendered once
// and kept for the life of the process.
std::string_view management_entries(mcp::ToolFields form);

// What ends a tools/list result: "]}", or, in revisions with a result type,
// the caching hints and the type after the array.
std::string_view list_end(const mcp::Revision& revision);

// Appends the record's entry in the tool list to `out` (nothing when the
// list leaves it out), and its listing_warning, if any, to `warning`.
void render_entry(const ApiText& api, std::string& out, std::string& warning);

// Logs such a warning as a WARN line.
void log_listing_warning(std::string_view warning);

// render_entry and log_listing_warning, for api_store::init.
const api_store::EntryRenderer& entry_renderer();

// The tools/list result in `revision`'s form: every stored record, and the
// management tools first when `management` is kListed. The plain form
// shares the stored entries without copying them; the others are written
// anew, once per request.
mcp::ResultJson list_result(ManagementTools management = ManagementTools::kUnlisted,
                            const mcp::Revision& revision = mcp::kOldestRevision);

}  // namespace veltrane::mcp_tools
