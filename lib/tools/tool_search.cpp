#include "tools/tool_search.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "store/api_store.h"

namespace veltrane::tool_search {
namespace {

using store::SearchIndex;

// Set once by start(), never freed: workers may still update it while the
// process exits.
struct Search {
  explicit Search(ThreadPool& workers) : pool(workers) {}

  ThreadPool& pool;
  std::atomic<bool> queued{false};  // an update is posted and has not begun
  std::mutex update_mutex;          // one build or update at a time
  // Guards only the handle of the published index.
  std::mutex publish_mutex;
  std::shared_ptr<const SearchIndex> index;

  std::shared_ptr<const SearchIndex> published() {
    std::lock_guard lock(publish_mutex);
    return index;
  }
  void publish(std::shared_ptr<const SearchIndex> next) {
    std::lock_guard lock(publish_mutex);
    std::swap(index, next);
    // The previous index, and the catalogue it holds, are freed outside
    // the lock by their last reader.
  }
};

Search* SEARCH = nullptr;

std::shared_ptr<const SearchIndex> in_step(Search& s) {
  if (auto index = s.published(); index && index->indexes(api_store::snapshot())) return index;
  std::lock_guard lock(s.update_mutex);
  const store::Snapshot now = api_store::snapshot();
  std::shared_ptr<const SearchIndex> index = s.published();
  if (index && index->indexes(now)) return index;
  index =
      std::make_shared<const SearchIndex>(index ? index->updated(now) : SearchIndex::build(now));
  s.publish(index);
  return index;
}

// Posts one update, unless one is posted already and has not begun.
void queue_update(Search& s) {
  if (s.queued.exchange(true)) return;
  try {
    s.pool.post([&s] {
      s.queued = false;
      try {
        (void)in_step(s);
      } catch (...) {
        // Out of memory: the next search tries again.
      }
    });
  } catch (...) {
    s.queued = false;
  }
}

}  // namespace

void start(ThreadPool& pool) {
  SEARCH = new Search(pool);
  api_store::on_publish([] { queue_update(*SEARCH); });
  queue_update(*SEARCH);
}

std::shared_ptr<const SearchIndex> current() { return in_step(*SEARCH); }

}  // namespace veltrane::tool_search
