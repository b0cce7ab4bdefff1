// The MCP revisions this server speaks, and what differs between them: one
// table, looked up by every layer that shapes an answer (the session, the
// tool list, tool results), instead of comparing version texts.
//
// Two eras. The handshake revisions (2024-11-05, 2025-03-26, 2025-06-18,
// 2025-11-25) are fixed for a whole session by `initialize` (negotiate()).
// The stateless revision (2026-07-28) has no session: each request names it
// in params._meta["io.modelcontextprotocol/protocolVersion"]. 2024-11-05 is
// the reference revision: what a session serves until an initialize fixes
// another.
//
// Plain constants; thread-safe.
#pragma once

#include <span>
#include <string_view>

namespace veltrane::mcp {

enum class Era {
  kHandshake,  // opened by initialize, one revision per session
  kStateless,  // each request names its revision in _meta
};

// What a tools/list entry shows beyond name, description and inputSchema.
enum class ToolFields {
  kPlain,
  kAnnotations,       // annotations, the title as annotations.title
  kTitleAnnotations,  // a title member, and annotations with the hints
};

// Which values of a JSON result a tool result also carries as
// structuredContent.
enum class Structured { kNone, kObjects, kAnyValue };

struct Revision {
  std::string_view name;
  Era era;
  // A line may hold a JSON-RPC batch: an array of requests and
  // notifications, answered with one array.
  bool batches;
  ToolFields tool_fields;
  // A stored API's outcome is a tool result that says what happened: the
  // HTTP status (isError for every status but 2xx), non-JSON and empty
  // bodies, failed exchanges as isError results. Before it: the JSON body
  // whatever the status, failures as errors -32603.
  bool outcome_results;
  Structured structured;
  // Arguments that the server refuses are isError results, not errors
  // -32602.
  bool argument_results;
  // Every result carries "resultType":"complete", list results the caching
  // hints ttlMs and cacheScope.
  bool result_type;
  // A request that the client cancelled is still answered.
  bool answers_cancelled;
};

// Newest first.
inline constexpr Revision kRevisions[] = {
    {"2026-07-28", Era::kStateless, false, ToolFields::kTitleAnnotations, true,
     Structured::kAnyValue, true, true, false},
    {"2025-11-25", Era::kHandshake, false, ToolFields::kTitleAnnotations, true,
     Structured::kObjects, true, false, true},
    {"2025-06-18", Era::kHandshake, false, ToolFields::kTitleAnnotations, true,
     Structured::kObjects, false, false, true},
    {"2025-03-26", Era::kHandshake, true, ToolFields::kAnnotations, false, Structured::kNone, false,
     false, true},
    {"2024-11-05", Era::kHandshake, false, ToolFields::kPlain, false, Structured::kNone, false,
     false, true},
};

// The reference revision, 2024-11-05.
inline constexpr const Revision& kOldestRevision = kRevisions[std::size(kRevisions) - 1];
// The revision of requests that name it, 2026-07-28.
inline constexpr const Revision& kStatelessRevision = kRevisions[0];
// The newest handshake revision, 2025-11-25.
inline constexpr const Revision& kNewestHandshakeRevision = kRevisions[1];

// The key of request params' _meta that names a request's revision.
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";

// The revision named exactly `name`, or null.
const Revision* find_revision(std::string_view name);

// The revision a session speaks when initialize asks for `requested`: a
// handshake revision named exactly is echoed; a later date (YYYY-MM-DD)
// than the newest handshake revision gets that one; anything else (an older
// date, a text that names no revision) gets 2024-11-05.
const Revision& negotiate(std::string_view requested);

}  // namespace veltrane::mcp
