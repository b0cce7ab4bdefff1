// mcp_tools: the MCP shapes of the tool service: how stored records appear
// in the tool list, which schemas a client can take, and the result of a
// tools/call.
//
// A record is listed as {"name":…,"description":…,"inputSchema":…} (compact
// JSON): inputSchema is the stored schema with its keys sorted and
// "type":"object" added when it has no "type" key, {"type":"object"} when the
// record has no schema. A schema that no client would accept (schema_fault)
// is listed as {"type":"object"}, and rendering it logs one WARN line naming
// the record. The tool-list result wraps the store's entries as
// {"tools":[…]}. A tools/call result is one text content item holding
// compact JSON, isError false.
//
// Pure functions except for that WARN line; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "json/json.h"
#include "mcp/reply.h"

namespace veltrane::mcp_tools {

// Why clients would refuse `schema` as a tool's inputSchema, or nothing: a
// "type" that is present and not "object", "properties" present and not an
// object, "required" present and not an array of strings.
std::optional<std::string> schema_fault(const json::Value& schema);

// The record's entry in the tool list. For api_store::init.
std::string render_entry(const Api& api);

// The tools/list result over every stored record ({"tools":[…]}).
mcp::ResultJson list_result();

// The tools/call result for a compact JSON text: {"content":[{"type":"text",
// "text":<text as a JSON string>}],"isError":false}. Sized once, so a large
// result is never copied to grow.
mcp::ResultJson call_result(std::string_view compact_json);

}  // namespace veltrane::mcp_tools
