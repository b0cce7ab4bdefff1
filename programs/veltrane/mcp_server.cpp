#include "mcp_server.h"

#include <memory>

#include "common/event_loop.h"
#include "common/log.h"
#include "http/client.h"
#include "mcp/session.h"
#include "store/api_store.h"
#include "tools/mcp_service.h"
#include "tools/reloads.h"

namespace veltrane::mcp_server {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_server";

}  // namespace

Result<void> start(ThreadPool& pool, mcp_tools::ManagementTools management,
                   discovery::ToolsMode tools) {
  // Changes on disk from now on, the handshake's time included, are caught
  // up with once the loop runs.
  reloads::watch();
  // One loop thread serves the session and the HTTP client's exchanges, so
  // a tools/call goes from input line to request to reply without a thread
  // switch. Never destroyed: a late send() may still post to it.
  auto* loop = new EventLoop();
  auto service = std::make_shared<McpService>(pool, management, tools);
  // Never destroyed either: workers may still answer or announce changes
  // until the process exits.
  auto& session =
      *new mcp::Session(0, 1, service, mcp::ServerInfo{"veltrane", VELTRANE_VERSION}, *loop);
  if (auto shook = session.handshake(); !shook) return shook;
  log_info(kTarget, "veltrane mcp server started");
  http::Client::use_event_loop(*loop);
  reloads::start(*loop, pool, [&session] { session.notify_tools_list_changed(); });
  if (auto started = session.start_loop(); !started) return started;
  if (auto ended = session.wait(); !ended) return ended;
  api_store::shutdown();
  log_info(kTarget, "veltrane mcp server stopped");
  return {};
}

}  // namespace veltrane::mcp_server
