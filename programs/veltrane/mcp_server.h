// mcp_server: runs the one MCP session of the process on standard input and
// output with a McpService as its handler.
//
// start() performs the handshake on the calling thread, logs "veltrane mcp
// server started" (target veltrane::mcp_server), runs the message loop until
// the input ends, logs "veltrane mcp server stopped" and returns. The
// message loop, the process-wide HTTP client (see
// http::Client::use_event_loop) and the watch on api.json and
// credentials.json (reloads.h), set up before the handshake, share one
// EventLoop on the session's loop thread; a change that another process
// makes to api.json is picked up on a worker and announced to the client
// (notifications/tools/list_changed). At a normal end the store is shut
// down (no save is left half done). On failure it returns the handshake's
// error ("expect initialize request", ...) or the loop's, without logging.
// Call once, from the main thread, after api_store::init().
#pragma once

#include "common/result.h"
#include "common/thread_pool.h"
#include "tools/discovery.h"
#include "tools/mcp_tools.h"

namespace veltrane::mcp_server {

// Serves the session on fds 0 and 1; blocking work runs on `pool`;
// `management` says whether tools/list shows the management tools, `tools`
// how it offers the stored ones.
Result<void> start(ThreadPool& pool, mcp_tools::ManagementTools management,
                   discovery::ToolsMode tools);

}  // namespace veltrane::mcp_server
