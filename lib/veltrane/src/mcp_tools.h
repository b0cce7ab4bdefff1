// mcp_tools: the MCP shapes of the tool service: how stored records appear
// in the tool list, which schemas a client can take, the management tools'
// own entries, and the result of a tools/call.
//
// A record is listed as {"name":…,"description":…,"inputSchema":…} (compact
// JSON): inputSchema is the stored schema with its keys sorted and
// "type":"object" added when it has no "type" key, {"type":"object"} when the
// record has no schema. A schema that no client would accept (schema_fault)
// is listed as {"type":"object"}, and rendering it gives one WARN line
// naming the record, which the store logs in file order once the records
// are in. With VELTRANE_ALLOWED_ORIGINS set, a record of another origin
// renders no entry, so the tool list leaves it out (its calls are refused,
// allowed_origins.h), and one WARN line saying so. The tool-list result wraps the store's entries
// as
// {"tools":[…]}; when the management tools are listed, their three entries
// (rendered once, by the same rule) come first and stored records named
// like one of them are left out, since a call of such a name reaches the
// management tool. A tools/call result is one text content item holding
// compact JSON, isError false.
//
// Pure functions except for the WARN lines; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "api_store.h"
#include "http/origin.h"
#include "json/json.h"
#include "mcp/reply.h"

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

// Appends the record's entry in the tool list to `out` (nothing when the
// list leaves it out), and its listing_warning, if any, to `warning`.
void render_entry(const ApiText& api, std::string& out, std::string& warning);

// Logs such a warning as a WARN line.
void log_listing_warning(std::string_view warning);

// render_entry and log_listing_warning, for api_store::init.
const api_store::EntryRenderer& entry_renderer();

// The tools/list result ({"tools":[…]}): every stored record, and the
// management tools first when `management` is kListed.
mcp::ResultJson list_result(ManagementTools management = ManagementTools::kUnlisted);

// The tools/call result for a compact JSON text: {"content":[{"type":"text",
// "text":<text as a JSON string>}],"isError":false}. Sized once, so a large
// result is never copied to grow.
mcp::ResultJson call_result(std::string_view compact_json);

// The answer to a tools/call whose arguments the server refuses before
// anything is sent (a header it may not set, a missing path parameter...):
// error -32602 with `message`, no data.
mcp::McpError argument_error(std::string message);

}  // namespace veltrane::mcp_tools
