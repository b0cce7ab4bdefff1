#include "reloads.h"

#include <sys/epoll.h>

#include <atomic>
#include <utility>

#include "api_store.h"
#include "credentials.h"

namespace veltrane::reloads {
namespace {

struct Watcher {
  Watcher(ThreadPool& workers, std::function<void()> announce_change)
      : pool(workers), announce(std::move(announce_change)) {}

  ThreadPool& pool;
  const std::function<void()> announce;
  std::atomic<bool> store_wanted{false};  // a reload of api.json is queued
};

// Set once by start(); read on the loop thread only.
Watcher* g_watcher = nullptr;

void refresh_store(Watcher& watcher) {
  watcher.store_wanted = false;
  Result<bool> changed = api_store::refresh();
  if (changed && *changed) watcher.announce();
}

void schedule_store_reload(Watcher& watcher) {
  if (watcher.store_wanted.exchange(true)) return;  // one is queued already
  try {
    watcher.pool.post([&watcher] { refresh_store(watcher); });
  } catch (...) {
    watcher.store_wanted = false;  // the next event tries again
  }
}

}  // namespace

void start(EventLoop& loop, ThreadPool& pool, std::function<void()> announce) {
  int fd = api_store::watch_fd();
  if (fd < 0) return;
  // Never destroyed: workers may still announce changes until the process
  // exits.
  g_watcher = new Watcher(pool, std::move(announce));
  loop.add(fd, EPOLLIN, [](std::uint32_t) { catch_up(); });
}

void catch_up() {
  if (g_watcher == nullptr) return;
  store_file::Changes changes = api_store::drain_watch();
  if (changes.store) schedule_store_reload(*g_watcher);
  if (changes.credentials) credentials::reload_soon();
}

}  // namespace veltrane::reloads
