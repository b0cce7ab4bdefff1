#include "store/api_store.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/log.h"
#include "home/directory.h"
#include "store/snapshot.h"
#include "store/store_file.h"

namespace veltrane::api_store {
namespace {

using store::Snapshot;

constexpr std::string_view kTarget = "veltrane::api_store";

// How long a change waits for another process to let go of the lock.
constexpr std::chrono::seconds kLockPatience{5};

// Set once by init(), never replaced; lives until the process ends.
struct Store {
  Store(EntryRenderer render_entry, std::optional<std::string> directory,
        const store_file::Location& location, Snapshot loaded)
      : render(std::move(render_entry)),
        dir(std::move(directory)),
        where(location),
        current(std::move(loaded)) {}

  const EntryRenderer render;
  const std::optional<std::string> dir;  // as given to init()
  const store_file::Location where;      // as found by init(); changes locate the file anew

  // Serialises changes and shutdown; held across the wait for the file lock
  // and the save. Readers never take it.
  std::mutex change_mutex;
  // Guards `seen`; held while the file is read and a state published (by a
  // reload, or by a change between taking the file lock and saving), never
  // across a wait for the file lock or a save. A reader's refresh takes it,
  // so a list waits for a reload under way, not for a change.
  std::mutex load_mutex;
  std::optional<store_file::Version> seen;  // of the file as last read or written
  // A change has published a state that its save has not yet put in the
  // file. Meanwhile this process holds the file lock, so the file holds
  // nothing that the published state lacks, and a refresh must not read it:
  // it would publish the state before the change.
  bool unsaved = false;
  std::atomic<bool> shut_down{false};

  // Guards only the handle of the published snapshot.
  mutable std::mutex publish_mutex;
  Snapshot current;

  Snapshot snapshot() const {
    std::lock_guard lock(publish_mutex);
    return current;
  }
  void publish(Snapshot next) {
    {
      std::lock_guard lock(publish_mutex);
      std::swap(current, next);
      // The previous state is freed outside the lock, by its last reader.
    }
    if (published) published();
  }

  std::function<void()> published;  // set before the store is shared
};

std::atomic<Store*> STORE{nullptr};
std::mutex INSTALL_MUTEX;

Store& store() { return *STORE.load(std::memory_order_acquire); }

// The store file of `dir` (home::locate's directory when none), located anew.
Result<store_file::Location> locate(const std::optional<std::string>& dir) {
  Result<std::string> directory = home::locate(dir);
  if (!directory) return std::move(directory).error();
  return store_file::locate(*directory);
}

// The snapshot of a store file holding no records.
Result<Snapshot> empty_snapshot(const EntryRenderer& render) {
  Bytes text;
  text.append("[]");
  return store::load(std::move(text), nullptr, render);
}

// Under load_mutex: publishes what the file holds in version `now` (no
// records when it does not exist). true when the catalogue changed. Error:
// the read's or parse's; the published snapshot stays.
Result<bool> reload_locked(Store& s, const store_file::Location& where,
                           const store_file::Version& now) {
  if (!now.exists) {
    s.seen = now;
    if (s.snapshot().size() == 0) return false;
    auto empty = empty_snapshot(s.render);
    if (!empty) return std::move(empty).error();
    s.publish(std::move(*empty));
    return true;
  }
  auto content = store_file::read(where);
  if (!content) return std::move(content).error();
  const store_file::Version read{true, content->stamp, now.generation};
  Snapshot base = s.snapshot();
  if (base.holds_text(content->text)) {
    s.seen = read;
    return false;
  }
  auto loaded = store::load(std::move(content->text), &base, s.render);
  if (!loaded) return std::move(loaded).error();
  s.publish(std::move(*loaded));
  s.seen = read;
  return true;
}

// Runs one change under the lock of all processes, on the file's current
// content, and saves the result. `apply` maps the current catalogue to the
// changed one, or to nothing when there is nothing to change (then nothing
// is saved), or an error (nothing is changed then).
template <class Apply>
Result<void> change(Apply&& apply) {
  Store& s = store();
  std::lock_guard guard(s.change_mutex);
  if (s.shut_down) return make_error("the api store is shut down");
  auto where = locate(s.dir);
  if (!where) return std::move(where).error();
  auto lock = store_file::FileLock::acquire(*where, kLockPatience, &s.shut_down);
  if (!lock) return std::move(lock).error();
  store_file::sweep_temp_files(*where, false);
  std::optional<Snapshot> next;
  {
    std::lock_guard load(s.load_mutex);
    auto now = store_file::version(*where, lock->generation());
    if (!now) return std::move(now).error();
    if (!s.seen || *now != *s.seen) {
      if (auto reloaded = reload_locked(s, *where, *now); !reloaded) {
        return std::move(reloaded).error();
      }
    }
    Result<std::optional<Snapshot>> applied = apply(s.snapshot());
    if (!applied) return std::move(applied).error();
    if (!*applied) return {};
    next.emplace(std::move(**applied));
    // The change stays in memory even when the save fails.
    s.publish(*next);
    s.unsaved = true;
  }
  auto saved = store_file::replace(*where, next->text_runs());
  if (saved) lock->count_save();
  std::lock_guard load(s.load_mutex);
  s.unsaved = false;
  // A failed save leaves the old file, which `seen` still names: a refresh
  // then reads nothing, and the change stays in memory.
  if (!saved) return std::move(saved).error();
  s.seen = store_file::Version{true, *saved, lock->generation()};
  return {};
}

}  // namespace

Result<void> init(EntryRenderer render_entry, std::optional<std::string> dir) {
  auto where = locate(dir);
  if (!where) return std::move(where).error();
  Result<home::Content> content = make_error("");
  uint64_t generation = 0;
  {
    // The lock guards the sweep, which waits for another time when the lock
    // is taken: start-up never waits for another process. In a directory
    // where the lock file cannot be made (read-only) the file still loads,
    // and a first creation never replaces a file.
    auto lock = store_file::FileLock::acquire(*where, std::chrono::milliseconds(0));
    if (lock) store_file::sweep_temp_files(*where, true);
    generation = lock ? lock->generation() : store_file::save_generation(*where);
    if (!store_file::stamp(*where)) {
      auto created = store_file::create_if_missing(*where, "[]");
      if (!created) return std::move(created).error();
      if (*created) log_info(kTarget, "api store file not exists, creat it");
      where = locate(dir);
      if (!where) return std::move(where).error();
    }
    content = store_file::read(*where);
  }
  if (!content) return std::move(content).error();
  auto loaded = store::load(std::move(content->text), nullptr, render_entry);
  if (!loaded) return std::move(loaded).error();
  {
    std::lock_guard guard(INSTALL_MUTEX);
    if (STORE.load(std::memory_order_acquire) == nullptr) {
      auto* s = new Store(std::move(render_entry), std::move(dir), *where, std::move(*loaded));
      s->seen = store_file::Version{true, content->stamp, generation};
      STORE.store(s, std::memory_order_release);
    }
  }
  log_info(kTarget, "api store init success");
  return {};
}

Result<void> add_apis(std::vector<Api> apis) {
  return change([&apis](const Snapshot& base) -> Result<std::optional<Snapshot>> {
    auto changed = store::with_records(base, apis, store().render);
    if (!changed) return std::move(changed).error();
    return std::optional<Snapshot>(std::move(*changed));
  });
}

Result<std::vector<std::string>> add_new_apis(std::vector<Api> apis) {
  std::vector<std::string> left_out;
  auto changed =
      change([&apis, &left_out](const Snapshot& base) -> Result<std::optional<Snapshot>> {
        left_out.clear();
        std::vector<Api> kept;
        for (Api& api : apis) {
          if (base.contains(api.name)) {
            left_out.push_back(api.name);
          } else {
            kept.push_back(std::move(api));
          }
        }
        if (kept.empty()) return std::optional<Snapshot>();
        auto next = store::with_records(base, kept, store().render);
        if (!next) return std::move(next).error();
        return std::optional<Snapshot>(std::move(*next));
      });
  if (!changed) return std::move(changed).error();
  return left_out;
}

Result<void> add_api(Api api) {
  std::vector<Api> one;
  one.push_back(std::move(api));
  return add_apis(std::move(one));
}

Result<void> delete_api(std::string_view name) {
  return change([name](const Snapshot& base) -> Result<std::optional<Snapshot>> {
    return std::optional<Snapshot>(store::without_record(base, name));
  });
}

std::optional<Api> get_api(std::string_view name) { return store().snapshot().get(name, true); }

std::shared_ptr<const Api> api_for_call(std::string_view name) {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The records this thread called, while the catalogue is the one `state`
  // names (held weakly: a cache never keeps an old snapshot alive).
  struct CallCache {
    std::weak_ptr<const void> state;
    std::unordered_map<std::string, std::shared_ptr<const Api>, Hash, std::equal_to<>> apis;
  };
  constexpr size_t kCachedApis = 1024;
  thread_local CallCache cache;

  Snapshot c = store().snapshot();
  std::shared_ptr<const void> state = c.owner();
  // Another state (an expired one included: its control block stays).
  if (cache.state.owner_before(state) || state.owner_before(cache.state)) {
    cache.apis.clear();
    cache.state = state;
  }
  if (auto it = cache.apis.find(name); it != cache.apis.end()) return it->second;
  std::optional<Api> api = c.get(name, false);
  if (!api) return nullptr;
  if (cache.apis.size() >= kCachedApis) cache.apis.clear();
  auto shared = std::make_shared<const Api>(std::move(*api));
  cache.apis.emplace(std::string(name), shared);
  return shared;
}

Entries entries(std::span<const std::string_view> leave_out) {
  log_info(kTarget, "get all api");
  Snapshot c = store().snapshot();
  return Entries{c.entry_runs_without(leave_out), c.owner()};
}

Snapshot listing() {
  log_info(kTarget, "get all api");
  return store().snapshot();
}

Page query_page(std::string_view filter, uint64_t skip, uint64_t take) {
  Snapshot c = store().snapshot();
  return Page{c.query(filter, skip, take), c.size()};
}

Snapshot snapshot() { return store().snapshot(); }

void on_publish(std::function<void()> listener) { store().published = std::move(listener); }

Result<bool> refresh() {
  Store& s = store();
  std::lock_guard load(s.load_mutex);
  if (s.unsaved) return false;  // the change under way has the newest state
  auto now = store_file::version(s.where);
  if (!now) return std::move(now).error();
  if (s.seen && *now == *s.seen) return false;
  return reload_locked(s, s.where, *now);
}

std::vector<home::WatchedFile> watched_files() { return store_file::watched_files(store().where); }

void shutdown() {
  Store& s = store();
  s.shut_down = true;  // a change waiting for the file lock gives up at once
  std::lock_guard guard(s.change_mutex);
  auto where = locate(s.dir);
  store_file::remove_own_temp_file(where ? *where : s.where);
}

}  // namespace veltrane::api_store
