#include "tools/reloads.h"

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "access/credentials.h"
#include "home/watch.h"
#include "store/api_store.h"

namespace veltrane::reloads {
namespace {

// The watch, and which of its files are whose (bits of Watch::drain).
struct Watched {
  explicit Watched(std::span<const home::WatchedFile> files) : watch(files) {}

  home::Watch watch;
  uint64_t store = 0;
  uint64_t credentials = 0;
};

struct Watcher {
  Watcher(Watched& files, ThreadPool& workers, std::function<void()> announce_change)
      : watched(files), pool(workers), announce(std::move(announce_change)) {}

  Watched& watched;
  ThreadPool& pool;
  const std::function<void()> announce;
  std::atomic<bool> store_wanted{false};  // a reload of api.json is queued
};

// Set once by watch(); never destroyed.
Watched* g_watched = nullptr;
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

void watch() {
  std::vector<home::WatchedFile> files = api_store::watched_files();
  const size_t store_files = files.size();
  std::optional<home::WatchedFile> credentials_file = credentials::watched_file();
  if (credentials_file) files.push_back(std::move(*credentials_file));
  auto* watched = new Watched(files);
  watched->store = (uint64_t{1} << store_files) - 1;
  if (credentials_file) watched->credentials = uint64_t{1} << store_files;
  g_watched = watched;
}

void start(EventLoop& loop, ThreadPool& pool, std::function<void()> announce) {
  if (g_watched == nullptr || g_watched->watch.fd() < 0) return;
  // Never destroyed: workers may still announce changes until the process
  // exits.
  g_watcher = new Watcher(*g_watched, pool, std::move(announce));
  loop.add(g_watched->watch.fd(), EPOLLIN, [](std::uint32_t) { catch_up(); });
}

void catch_up() {
  if (g_watcher == nullptr) return;
  const uint64_t changed = g_watcher->watched.watch.drain();
  if ((changed & g_watcher->watched.store) != 0) schedule_store_reload(*g_watcher);
  if ((changed & g_watcher->watched.credentials) != 0) credentials::reload_soon();
}

}  // namespace veltrane::reloads
