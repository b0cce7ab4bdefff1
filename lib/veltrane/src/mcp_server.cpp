#include "mcp_server.h"

#include <memory>

#include "common/event_loop.h"
#include "common/log.h"
#include "http/client.h"
#include "mcp/session.h"
#include "mcp_service.h"

namespace veltrane::mcp_server {
namespace {
constexpr std::string_view kTarget = "veltrane::mcp_server";
}  // namespace

Result<void> start(ThreadPool& pool) {
  // One loop thread serves the session and the HTTP client's exchanges, so
  // a tools/call goes from input line to request to reply without a thread
  // switch. Never destroyed: a late send() may still post to it.
  auto* loop = new EventLoop();
  auto service = std::make_shared<McpService>();
  mcp::Session session(0, 1, service, pool, mcp::ServerInfo{"veltrane", VELTRANE_VERSION}, loop);
  if (auto shook = session.handshake(); !shook) return shook;
  log_info(kTarget, "veltrane mcp server started");
  http::Client::use_event_loop(*loop);
  session.start_loop();
  if (auto ended = session.wait(); !ended) return ended;
  log_info(kTarget, "veltrane mcp server stopped");
  return {};
}

}  // namespace veltrane::mcp_server
