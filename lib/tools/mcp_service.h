// mcp_service: McpService, the session's handler behind tools/list and
// tools/call.
//
// list_tools answers the tool list (mcp_tools.h) after picking up changes
// that another process made to api.json; it shows the management tools when
// the service was made with ManagementTools::kListed. call_tool dispatches by exact name:
// "add_or_update_api", "remove_api" and "list_api" decode their arguments
// (none or undecodable: mcp::argument_error with the decoder's
// message; for add_or_update_api also a field given twice, "duplicate field
// `X`") and answer their Res as a JSON result (mcp::call_result);
// an acknowledged change also asks the session for a tools/list_changed
// notification. Any other name is a stored record, invoked over HTTP
// (api_invoker.h); a name with no record is McpError -32602 "Unknown tool:
// <name>". Every answer takes the form of the Responder's revision.
//
// In the discovery mode (discovery.h), tools/list answers the mode's list,
// "find_apis" searches the stored records, and "call_api" calls the stored
// record that it names as a call of that name would (a name of a
// management tool or of no record: "Unknown tool: <name>").
//
// Threads: called on the session's loop thread, which must never wait. The
// tool list, list_api and find_apis run on the worker pool and never wait
// for a change or the file lock (find_apis may wait for the search index
// being brought up to date); add_or_update_api and remove_api run one at a
// time on the catalogue thread, where a change may wait up to 5 s for
// another process's lock without holding up the pool. A stored-API call
// runs on the loop thread (a lookup and handing the request to the HTTP
// engine), except the first, which loads libcurl on a worker. The mode's
// tool list is answered on the loop thread. After every read of the input
// the watch's pending events are taken (reloads::catch_up), and a call read
// while a reload of credentials.json is pending goes on once it has
// published (credentials::when_current), so that it carries the keys that
// were on disk when it was sent. Holds no state but the pool and the two
// listing settings; safe to call concurrently.
#pragma once

#include <memory>
#include <optional>

#include "common/thread_pool.h"
#include "mcp/session.h"
#include "record/api.h"
#include "tools/discovery.h"
#include "tools/mcp_tools.h"
#include "tools/res.h"

namespace veltrane {

class McpService : public mcp::Handler {
 public:
  explicit McpService(ThreadPool& pool,
                      mcp_tools::ManagementTools management = mcp_tools::ManagementTools::kUnlisted,
                      discovery::ToolsMode tools = discovery::ToolsMode::kEach)
      : pool_(pool), management_(management), tools_(tools) {}

  void list_tools(json::Value params, mcp::Responder reply) override;
  void call_tool(json::Value params, mcp::Responder reply) override;
  // Takes the watch's pending events (reloads::catch_up).
  void after_input_read() override;

  // Stores `api` (adding or replacing); code 1 with the error's text when the
  // schema is one clients refuse (mcp_tools::record_fault), when
  // VELTRANE_ALLOWED_ORIGINS leaves its URL's origin out (allowed_origins.h),
  // when api.json cannot be read, or when it cannot be written.
  static Res<NoData> add_or_update_api(Api api);
  // Removes the named record if stored, and saves in any case.
  static Res<NoData> remove_api(RemoveApiReq req);
  // One page of the records matching the filter; never fails.
  static Res<PageRes<Api>> list_api(ListApiReq req);

  // The one thread on which changes to the catalogue run in turn.
  static ThreadPool& catalogue_thread();

 private:
  // Calls the stored record `name` (none: -32602 "Unknown tool"), once the
  // credentials are current.
  void call_named(std::string_view name, std::optional<json::Value> arguments,
                  mcp::Responder reply);
  // Invokes the stored API `api`: on this thread once the HTTP client
  // exists, else on a worker.
  void call_stored(std::shared_ptr<const Api> api, std::optional<json::Value> arguments,
                   mcp::Responder reply);

  // Runs `work` on a worker, or on the catalogue thread; a fault in it
  // answers -32603.
  void on_worker(mcp::Responder reply, std::function<void(const mcp::Responder&)> work);
  static void on_catalogue_thread(mcp::Responder reply,
                                  std::function<void(const mcp::Responder&)> work);
  static void post_answering(ThreadPool& pool, mcp::Responder reply,
                             std::function<void(const mcp::Responder&)> work);

  ThreadPool& pool_;
  const mcp_tools::ManagementTools management_;
  const discovery::ToolsMode tools_;
};

}  // namespace veltrane
