// discovery: the discovery mode, for catalogues of any size in any host.
// With VELTRANE_TOOLS=discover, tools/list offers two tools in place of the
// stored records (and the management tools after them when they are
// listed):
//   find_apis {query, limit?}: the stored tools that best match the query
//     (search_index.h), answered {"matches":[{"name","title",
//     "description","method","inputSchema"},...]}: title is the record's
//     summary, inputSchema the schema as tools/list would show it; as the
//     text item of the result, and as its structuredContent where the
//     revision has that;
//   call_api {name, arguments?}: calls the stored tool `name` with
//     `arguments` as a tools/call of that name would (mcp_service.h).
// Records named like a management tool are never found nor called through
// them: a call of such a name reaches the management tool. A tools/call of
// a stored tool by its own name still works in the mode.
//
// Without the mode, a tool list longer than hosts take (kHostToolLimit) is
// told once at start-up, as a WARN line; veltrane-catalogue check prints
// the same text. The list counts the records it shows (not those that
// VELTRANE_ALLOWED_ORIGINS leaves out, nor those named like a management
// tool while the management tools are listed) and the management tools
// when listed.
//
// Pure functions except for the WARN lines and find_apis's reads of the
// store; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"
#include "mcp/reply.h"
#include "mcp/revision.h"
#include "record/api.h"
#include "tools/mcp_tools.h"

namespace veltrane::discovery {

// How tools/list offers the stored records: each as a tool, or through
// find_apis and call_api.
enum class ToolsMode { kEach, kDiscover };

inline constexpr std::string_view kFindApis = "find_apis";
inline constexpr std::string_view kCallApi = "call_api";

// The setting for a value of VELTRANE_TOOLS (null when the variable is not
// set): "discover" turns the mode on; no value leaves it off; any other
// value leaves it off and logs one WARN line naming it.
ToolsMode tools_setting(const char* value);

// The text of that WARN line for `value`, or nothing when there is none.
std::optional<std::string> tools_warning(const char* value);

// The most tools that hosts take: VS Code refuses a request with more.
inline constexpr uint64_t kHostToolLimit = 128;

// The WARN text for a tool list of `tools` tools, or nothing when hosts
// take that many.
std::optional<std::string> long_list_warning(uint64_t tools);

// Logs long_list_warning for the tools that tools/list shows now without
// the mode, with the management tools `management`, when there is one.
void warn_of_long_list(mcp_tools::ManagementTools management);

// long_list_warning for `records` as a server would list them with this
// process's environment (VELTRANE_TOOLS, VELTRANE_MANAGEMENT_TOOLS,
// VELTRANE_ALLOWED_ORIGINS), for veltrane-catalogue check.
std::optional<std::string> long_list_warning_of(std::span<const Api> records);

// The tools/list result in the mode ({"tools":[…]}), in `revision`'s form:
// find_apis and call_api with titles and hints where it has annotations,
// find_apis with the schema of its structuredContent where it has those.
mcp::ResultJson list_result(mcp_tools::ManagementTools management, const mcp::Revision& revision);

// Answers a tools/call of find_apis (`params` as the request has them):
// picks up another process's change of api.json first, then searches.
// Arguments it refuses: -32602 with the reason. Waits for the search index
// when it is being built or brought up to date: run it on a worker.
void find_apis(const json::Value& params, const mcp::Responder& reply);

// The stored tool that a tools/call of call_api (`params`) names, and its
// arguments (an object, else none, as a tools/call takes them). Error: why
// the arguments are refused.
struct StoredCall {
  std::string name;
  std::optional<json::Value> arguments;
};
Result<StoredCall> stored_call(const json::Value& params);

// Whether the stored record `name` can be found and called through the
// two tools: not when it is named like a management tool.
bool reachable(std::string_view name);

}  // namespace veltrane::discovery
