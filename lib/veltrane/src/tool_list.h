// tool_list: how stored records appear in the MCP tool list, and which
// schemas a client can take.
//
// A record is listed as {"name":…,"description":…,"inputSchema":…} (compact
// JSON): inputSchema is the stored schema with its keys sorted and
// "type":"object" added when it has no "type" key, {"type":"object"} when the
// record has no schema. A schema that no client would accept (schema_fault)
// is listed as {"type":"object"}, and rendering it logs one WARN line naming
// the record. The tool-list result wraps the store's entries as
// {"tools":[…]}.
//
// Pure functions except for that WARN line; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "api.h"
#include "json/json.h"

namespace veltrane::tool_list {

// Why clients would refuse `schema` as a tool's inputSchema, or nothing: a
// "type" that is present and not "object", "properties" present and not an
// object, "required" present and not an array of strings.
std::optional<std::string> schema_fault(const json::Value& schema);

// The record's entry in the tool list. For api_store::init.
std::string render_entry(const Api& api);

// The tools/list result over every stored record ({"tools":[…]}).
std::string list_result();

}  // namespace veltrane::tool_list
