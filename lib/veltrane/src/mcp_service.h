// mcp_service: McpService, the session's handler behind tools/list and
// tools/call.
//
// list_tools lists every stored record as a tool {name, description,
// inputSchema}; a schema without a "type" key (or no schema) is listed with
// "type":"object" added, the stored record unchanged. The management tools are
// never listed.
//
// call_tool dispatches by exact name: "add_or_update_api", "remove_api" and
// "list_api" decode their arguments (none or undecodable: McpError -32602
// with the decoder's message) and answer their Res as one text content item
// of compact JSON, isError false. Any other name is a stored record, invoked
// over HTTP (api_invoker.h) and answered the same way; a name with no record
// is McpError -32602 "Unknown tool: <name>".
//
// No state; safe to call concurrently from any number of workers.
#pragma once

#include "api.h"
#include "mcp/session.h"
#include "res.h"

namespace veltrane {

class McpService : public mcp::Handler {
 public:
  void list_tools(json::Value params, mcp::RequestContext ctx, mcp::ReplyFn reply) override;
  void call_tool(json::Value params, mcp::RequestContext ctx, mcp::ReplyFn reply) override;
  // True for every name but the three management tools, which may read and
  // write the store file: a stored API is only looked up, its request built
  // and handed to the HTTP engine, and an unknown name is answered at once.
  // False as well until the HTTP client exists, since creating it loads
  // libcurl.
  bool runs_without_blocking(const json::Value& call_params) const override;

  // Stores `api` (adding or replacing); code 1 with the save's error text when
  // the file cannot be written (the change is kept in memory).
  static Res<NoData> add_or_update_api(Api api);
  // Removes the named record if stored, and saves in any case.
  static Res<NoData> remove_api(RemoveApiReq req);
  // One page of the records matching the filter; never fails.
  static Res<PageRes<Api>> list_api(ListApiReq req);
};

// The tools/call result for a value: {"content":[{"type":"text","text":
// <compact JSON of value>}],"isError":false}.
mcp::ResultJson tool_result(const json::Value& value);

}  // namespace veltrane
