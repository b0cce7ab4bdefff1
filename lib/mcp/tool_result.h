// tool_result: the result of a tools/call in the form of the revision it is
// served under (revision.h), for every tool the handler answers: stored APIs,
// the management tools, the discovery mode's.
//
// A ToolResult is a list of content items, then structuredContent, isError,
// and the resultType where the revision has them. A JSON value
// (call_result) is one text item holding its compact text, isError false,
// and the value again as structuredContent where the revision takes it
// (objects only, or any value). A failure is an isError result of its text
// in revisions whose results say what happened (Revision::outcome_results,
// Revision::argument_results), else a JSON-RPC error without data.
//
// Pure functions; thread-safe. A ToolResult is written by one thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "mcp/reply.h"
#include "mcp/revision.h"

namespace veltrane::mcp {

// A tools/call result being written in a revision's form. Add the items
// in order, then structured() if any, then finish() once.
class ToolResult {
 public:
  explicit ToolResult(const Revision& revision);

  // Room for `bytes` more bytes, so that a large result is never copied to
  // grow.
  void reserve(size_t bytes);
  // A text item of `pieces` joined.
  void text(std::initializer_list<std::string_view> pieces);
  // An image item: `bytes` base64-encoded, with their media type.
  void image(std::string_view bytes, std::string_view mime_type);
  // The compact JSON `value` as structuredContent, when the revision takes
  // such a value; nothing otherwise.
  void structured(std::string_view compact_json);
  ResultJson finish(bool is_error);

 private:
  void begin_item();
  void end_content();

  const Revision& revision_;
  std::string out_;
  bool items_ = false;
  bool content_open_ = true;
};

// The tools/call result for a compact JSON text, in `revision`'s form:
// {"content":[{"type":"text","text":<text as a JSON string>}],"isError":false}
// in 2024-11-05. Sized once, so a large result is never copied to grow.
// For any JSON value: a stored API's body, a management tool's answer.
ResultJson call_result(std::string_view compact_json, const Revision& revision = kOldestRevision);

// The answer to a tools/call of a stored API that failed with `message`
// (the exchange, or before it was sent): an isError result of that text in
// revisions whose results say what happened, else error -32603, no data.
Answer call_failure(std::string message, const Revision& revision);

// The answer to a tools/call whose arguments the server refuses before
// anything is sent (a header it may not set, a missing path parameter...):
// an isError result of `message` in revisions that answer so
// (Revision::argument_results), else error -32602 with `message`, no data.
Answer argument_error(std::string message, const Revision& revision);

}  // namespace veltrane::mcp
