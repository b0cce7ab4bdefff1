#include "api_store.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "catalogue.h"
#include "common/log.h"
#include "store_file.h"

namespace veltrane::api_store {
namespace {

using catalogue::Catalogue;

constexpr std::string_view kTarget = "veltrane::api_store";

// Set once by init(), never replaced; lives until the process ends.
struct Store {
  Store(EntryRenderer render_entry, const store_file::Location& location, Catalogue loaded)
      : render(std::move(render_entry)),
        where(location),
        watch(location),
        current(std::move(loaded)) {}

  const EntryRenderer render;
  const store_file::Location where;  // as found by init(); changes locate the file anew
  store_file::Watch watch;

  // Serialises changes, reloads and shutdown; held across file I/O. Readers
  // never take it.
  std::mutex change_mutex;
  std::optional<store_file::Stamp> stamp;  // of the file as last read or written
  bool shut_down = false;

  // Guards only the handle of the published catalogue.
  mutable std::mutex publish_mutex;
  Catalogue current;

  Catalogue catalogue() const {
    std::lock_guard lock(publish_mutex);
    return current;
  }
  void publish(Catalogue next) {
    std::lock_guard lock(publish_mutex);
    std::swap(current, next);
    // The previous state is freed outside the lock, by its last reader.
  }
};

std::atomic<Store*> STORE{nullptr};
std::mutex INSTALL_MUTEX;

Store& store() { return *STORE.load(std::memory_order_acquire); }

// Under change_mutex: reads the file and publishes what it holds. true when
// the catalogue changed. Error: the read's or parse's.
Result<bool> reload_locked(Store& s, const store_file::Location& where) {
  auto content = store_file::read(where);
  if (!content) return std::move(content).error();
  Catalogue base = s.catalogue();
  if (base.holds_text(content->text)) {
    s.stamp = content->stamp;
    return false;
  }
  auto loaded = catalogue::load(std::move(content->text), &base, s.render);
  if (!loaded) return std::move(loaded).error();
  s.publish(std::move(*loaded));
  s.stamp = content->stamp;
  return true;
}

// Runs one change under the lock of all processes, on the file's current
// content, and saves the result. `apply` maps the current catalogue to the
// changed one (or an error: nothing is changed then).
template <class Apply>
Result<void> change(Apply&& apply) {
  Store& s = store();
  std::lock_guard guard(s.change_mutex);
  if (s.shut_down) return make_error("the api store is shut down");
  auto where = store_file::locate();
  if (!where) return std::move(where).error();
  auto lock = store_file::FileLock::acquire(*where);
  if (!lock) return std::move(lock).error();
  store_file::sweep_temp_files(*where, false);
  auto now = store_file::stamp(*where);
  if (!now || !s.stamp || *now != *s.stamp) {
    if (auto reloaded = reload_locked(s, *where); !reloaded) return std::move(reloaded).error();
  }
  Result<Catalogue> applied = apply(s.catalogue());
  if (!applied) return std::move(applied).error();
  Catalogue next = std::move(*applied);
  // The change stays in memory even when the save fails.
  s.publish(next);
  auto saved = store_file::replace(*where, next.text_runs());
  if (!saved) return std::move(saved).error();
  s.stamp = *saved;
  return {};
}

}  // namespace

Result<void> init(EntryRenderer render_entry) {
  auto where = store_file::locate();
  if (!where) return std::move(where).error();
  Result<store_file::Content> content = make_error("");
  {
    // The lock guards the sweep and the first creation. In a directory where
    // the lock file cannot be made (read-only), an existing file still loads.
    auto lock = store_file::FileLock::acquire(*where);
    if (lock) store_file::sweep_temp_files(*where, true);
    if (!store_file::stamp(*where)) {
      auto created = store_file::create_if_missing(*where, "[]");
      if (!created) return std::move(created).error();
      if (*created) log_info(kTarget, "api store file not exists, creat it");
      where = store_file::locate();
      if (!where) return std::move(where).error();
    }
    content = store_file::read(*where);
  }
  if (!content) return std::move(content).error();
  auto loaded = catalogue::load(std::move(content->text), nullptr, render_entry);
  if (!loaded) return std::move(loaded).error();
  {
    std::lock_guard guard(INSTALL_MUTEX);
    if (STORE.load(std::memory_order_acquire) == nullptr) {
      auto* s = new Store(std::move(render_entry), *where, std::move(*loaded));
      s->stamp = content->stamp;
      STORE.store(s, std::memory_order_release);
    }
  }
  log_info(kTarget, "api store init success");
  return {};
}

Result<void> add_api(Api api) {
  return change(
      [&api](const Catalogue& base) { return catalogue::with_record(base, api, store().render); });
}

Result<void> delete_api(std::string_view name) {
  return change([name](const Catalogue& base) -> Result<Catalogue> {
    return catalogue::without_record(base, name);
  });
}

std::optional<Api> get_api(std::string_view name, Copy copy) {
  return store().catalogue().get(name, copy == Copy::kWhole);
}

Entries entries() {
  log_info(kTarget, "get all api");
  Catalogue c = store().catalogue();
  std::span<const std::string_view> runs = c.entry_runs();
  return Entries{{runs.begin(), runs.end()}, c.owner()};
}

uint64_t count_api() { return store().catalogue().size(); }

std::vector<Api> query_api(std::string_view filter, uint64_t skip, uint64_t take) {
  return store().catalogue().query(filter, skip, take);
}

Result<bool> refresh() {
  Store& s = store();
  std::lock_guard guard(s.change_mutex);
  auto now = store_file::stamp(s.where);
  if (now && s.stamp && *now == *s.stamp) return false;
  return reload_locked(s, s.where);
}

int watch_fd() { return store().watch.fd(); }

store_file::Changes drain_watch() { return store().watch.drain(); }

void shutdown() {
  Store& s = store();
  std::lock_guard guard(s.change_mutex);
  s.shut_down = true;
  auto where = store_file::locate();
  store_file::remove_own_temp_file(where ? *where : s.where);
}

}  // namespace veltrane::api_store
