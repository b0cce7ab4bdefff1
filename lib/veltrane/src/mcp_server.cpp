#include "mcp_server.h"

#include <memory>

#include "common/log.h"
#include "mcp/session.h"
#include "mcp_service.h"

namespace veltrane::mcp_server {
namespace {
constexpr std::string_view kTarget = "veltrane::mcp_server";
}  // namespace

Result<void> start(ThreadPool& pool) {
  auto service = std::make_shared<McpService>();
  mcp::Session session(0, 1, service, pool, mcp::ServerInfo{"veltrane", VELTRANE_VERSION});
  if (auto shook = session.handshake(); !shook) return shook;
  log_info(kTarget, "veltrane mcp server started");
  session.start_loop();
  if (auto ended = session.wait(); !ended) return ended;
  log_info(kTarget, "veltrane mcp server stopped");
  return {};
}

}  // namespace veltrane::mcp_server
