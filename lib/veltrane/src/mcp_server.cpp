#include "mcp_server.h"

#include <sys/epoll.h>

#include <atomic>
#include <memory>

#include "api_store.h"
#include "common/event_loop.h"
#include "common/log.h"
#include "credentials.h"
#include "http/client.h"
#include "mcp/session.h"
#include "mcp_service.h"

namespace veltrane::mcp_server {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_server";

// Re-reads api.json, or credentials.json, on the catalogue thread (after any
// change under way) when the watch says it may have changed, and announces a
// change of the catalogue. One reload of each at a time; events meanwhile ask
// for one more.
class StoreWatch {
 public:
  StoreWatch(EventLoop& loop, mcp::Session& session) : session_(session) {
    int fd = api_store::watch_fd();
    if (fd >= 0) loop.add(fd, EPOLLIN, [this](std::uint32_t) { on_event(); });
  }

 private:
  void on_event() {
    store_file::Changes changes = api_store::drain_watch();
    if (changes.store) schedule(store_wanted_, [this] { refresh_store(); });
    if (changes.credentials) schedule(credentials_wanted_, [] { credentials::reload(); });
  }

  template <class Reload>
  void schedule(std::atomic<bool>& wanted, Reload reload) {
    if (wanted.exchange(true)) return;  // a reload is queued already
    try {
      McpService::catalogue_thread().post([&wanted, reload] {
        wanted = false;
        reload();
      });
    } catch (...) {
      wanted = false;  // the next event tries again
    }
  }

  void refresh_store() {
    Result<bool> changed = api_store::refresh();
    if (changed && *changed) session_.notify_tools_list_changed();
  }

  mcp::Session& session_;
  std::atomic<bool> store_wanted_{false};
  std::atomic<bool> credentials_wanted_{false};
};

}  // namespace

Result<void> start(ThreadPool& pool, mcp_tools::ManagementTools management,
                   discovery::ToolsMode tools) {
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
  new StoreWatch(*loop, session);
  if (auto started = session.start_loop(); !started) return started;
  if (auto ended = session.wait(); !ended) return ended;
  api_store::shutdown();
  log_info(kTarget, "veltrane mcp server stopped");
  return {};
}

}  // namespace veltrane::mcp_server
