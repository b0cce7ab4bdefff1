#include "api_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/fd_io.h"
#include "common/log.h"
#include "common/text.h"
#include "json/json.h"
#include "json/record.h"

namespace veltrane::api_store {
namespace {

constexpr std::string_view kTarget = "veltrane::api_store";

EntryRenderer RENDER;

// FNV-1a over the bytes, started from a per-run seed and finished with the
// splitmix64 mixer, so both the shard and the bucket order change per run.
struct SeededHash {
  using is_transparent = void;
  uint64_t seed;

  size_t operator()(std::string_view key) const {
    uint64_t h = 0xcbf29ce484222325ULL ^ seed;
    for (unsigned char c : key) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return static_cast<size_t>(h);
  }
};

uint64_t random_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(getpid()) << 32);
  }
  return seed;
}

// A record as the store keeps it: the nested JSON values as compact text
// (a few strings instead of a tree of map nodes per record), plus the
// record's tool-list entry, rendered once when the record enters the store.
struct StoredApi {
  enum class Schema : uint8_t {
    kNone,    // not set
    kListed,  // equal to the entry's inputSchema, kept only there
    kOwn,     // in `schema` (the listed copy differs: "type" added, or not an object)
  };

  std::string name;
  std::string description;
  std::string url;
  std::string summary;
  std::string method;
  std::string request_param;  // compact JSON; empty when not set
  std::string schema;         // compact JSON when schema_kind is kOwn
  std::optional<std::string> create_time;
  std::optional<std::string> update_time;
  std::optional<int8_t> status;
  Schema schema_kind = Schema::kNone;
  // {"name":…,"description":…,"inputSchema":…}; the inputSchema text runs
  // from schema_pos to the closing brace.
  uint32_t schema_pos = 0;
  std::string tool;

  std::string_view listed_schema() const {
    return std::string_view(tool).substr(schema_pos, tool.size() - 1 - schema_pos);
  }
  std::string_view schema_text() const {
    return schema_kind == Schema::kListed ? listed_schema() : std::string_view(schema);
  }
};

// Takes the record apart into its stored form. The tool entry lists the
// schema with "type":"object" added when it has no "type" key, and
// {"type":"object"} when there is no schema object.
StoredApi pack(Api&& api) {
  StoredApi s;
  if (api.request_param) json::write_compact(s.request_param, *api.request_param);
  s.tool = RENDER(api);
  if (api.schema) {
    s.schema_kind = StoredApi::Schema::kOwn;
    json::write_compact(s.schema, *api.schema);
  }
  s.name = std::move(api.name);
  s.description = std::move(api.description);
  s.url = std::move(api.url);
  s.summary = std::move(api.summary);
  s.method = std::move(api.method);
  s.create_time = std::move(api.create_time);
  s.update_time = std::move(api.update_time);
  s.status = api.status;
  return s;
}

// Stored compact text back to a value. The text is our own writer's output
// of a value that a reader produced, so it always reads back.
json::Value read_stored(std::string_view text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value(nullptr);
}

// Copies a stored record out; `with_schema` false leaves the schema unset
// (not parsed back) for readers that never look at it.
Api unpack(const StoredApi& s, bool with_schema = true) {
  Api api;
  api.name = s.name;
  api.description = s.description;
  api.url = s.url;
  api.summary = s.summary;
  api.method = s.method;
  if (!s.request_param.empty()) api.request_param = read_stored(s.request_param);
  if (with_schema && s.schema_kind != StoredApi::Schema::kNone) {
    api.schema = read_stored(s.schema_text());
  }
  api.create_time = s.create_time;
  api.update_time = s.update_time;
  api.status = s.status;
  return api;
}

// The record in the store file layout: the ten members in declared order,
// unset ones as null.
void write_stored_pretty(json::Writer& w, const StoredApi& s) {
  auto optional_string = [&w](const std::optional<std::string>& text) {
    if (text) {
      w.string(*text);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("name");
  w.string(s.name);
  w.key("description");
  w.string(s.description);
  w.key("url");
  w.string(s.url);
  w.key("summary");
  w.string(s.summary);
  w.key("method");
  w.string(s.method);
  w.key("requestParam");
  if (s.request_param.empty()) {
    w.null();
  } else {
    w.raw(s.request_param);
  }
  w.key("schema");
  if (s.schema_kind == StoredApi::Schema::kNone) {
    w.null();
  } else {
    w.raw(s.schema_text());
  }
  w.key("createTime");
  optional_string(s.create_time);
  w.key("updateTime");
  optional_string(s.update_time);
  w.key("status");
  if (s.status) {
    w.integer(*s.status);
  } else {
    w.null();
  }
  w.end_object();
}

// The concurrent map behind API_STORE: kShards shards, each an unordered_map
// behind its own shared_mutex; a key's shard comes from the top bits of its
// hash. Records are copied out under the shard's read lock. The map keeps a
// running total of the tool entries' bytes, so a tool list can reserve its
// size up front.
class ShardedApiMap {
 public:
  explicit ShardedApiMap(uint64_t seed) : hash_{seed} {
    for (auto& shard : shards_) shard.map = Map(0, hash_);
  }

  // Returns true when a record of that name was replaced.
  bool insert(StoredApi&& api) {
    Shard& shard = shard_of(api.name);
    std::unique_lock lock(shard.mutex);
    tool_bytes_.fetch_add(api.tool.size(), std::memory_order_relaxed);
    auto it = shard.map.find(std::string_view(api.name));
    if (it != shard.map.end()) {
      tool_bytes_.fetch_sub(it->second.tool.size(), std::memory_order_relaxed);
      it->second = std::move(api);
      return true;
    }
    std::string key = api.name;
    shard.map.emplace(std::move(key), std::move(api));
    return false;
  }

  std::optional<Api> get(std::string_view name, bool with_schema) const {
    const Shard& shard = shard_of(name);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(name);
    if (it == shard.map.end()) return std::nullopt;
    return unpack(it->second, with_schema);
  }

  bool erase(std::string_view name) {
    Shard& shard = shard_of(name);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(name);
    if (it == shard.map.end()) return false;
    tool_bytes_.fetch_sub(it->second.tool.size(), std::memory_order_relaxed);
    shard.map.erase(it);
    return true;
  }

  // Bytes of all tool entries at this moment (changes may follow at once).
  uint64_t tool_bytes() const { return tool_bytes_.load(std::memory_order_relaxed); }

  uint64_t size() const {
    uint64_t n = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      n += shard.map.size();
    }
    return n;
  }

  // Calls `visit` for every record, shard by shard under that shard's read
  // lock; stops when `visit` returns false. `visit` must not call the store.
  void for_each(const std::function<bool(const StoredApi&)>& visit) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& entry : shard.map) {
        if (!visit(entry.second)) return;
      }
    }
  }

 private:
  static constexpr size_t kShards = 16;
  using Map = std::unordered_map<std::string, StoredApi, SeededHash, std::equal_to<>>;
  struct Shard {
    mutable std::shared_mutex mutex;
    Map map{0, SeededHash{0}};
  };

  Shard& shard_of(std::string_view key) { return shards_[hash_(key) >> 60]; }
  const Shard& shard_of(std::string_view key) const { return shards_[hash_(key) >> 60]; }

  SeededHash hash_;
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> tool_bytes_{0};
};

static_assert(sizeof(size_t) == 8, "shard selection takes the top 4 bits of a 64-bit hash");

// Set once by init(), never replaced; lives until the process ends.
std::atomic<ShardedApiMap*> API_STORE{nullptr};
std::mutex INSTALL_MUTEX;
// Serialises saves: collecting the records and replacing the file.
std::mutex SAVE_MUTEX;
std::atomic<uint64_t> TEMP_COUNTER{0};

ShardedApiMap& store() { return *API_STORE.load(std::memory_order_acquire); }

Error os_error(int err) { return make_error(os_error_message(err)); }

struct StorePath {
  std::string dir;
  std::string file;
};

// The directory of the running executable (symlinks resolved), read afresh.
Result<StorePath> store_path() {
  std::string exe(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
    if (n < 0) {
      return make_error("cannot determine the executable's path: " + os_error_message(errno));
    }
    if (static_cast<size_t>(n) < exe.size()) {
      exe.resize(static_cast<size_t>(n));
      break;
    }
    exe.resize(exe.size() * 2);
  }
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) {
    return make_error("the executable's path has no parent directory: " + exe);
  }
  std::string dir = slash == 0 ? "/" : exe.substr(0, slash);
  return StorePath{dir, exe.substr(0, slash) + "/api.json"};
}

Result<void> write_text(int fd, std::string_view text) {
  if (int err = write_all(fd, text); err != 0) return os_error(err);
  return {};
}

// Creates (or truncates) `path` with `text`.
Result<void> write_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  auto written = write_text(fd, text);
  if (::close(fd) != 0 && written) return os_error(errno);
  return written;
}

// Reads a whole file. The buffer is sized from the file's length up front;
// an empty file or a directory then fails or ends with its own result.
Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string text;
  struct stat st {};
  size_t capacity = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<size_t>(st.st_size) + 1;  // +1 sees the end in one pass
  }
  size_t used = 0;
  for (;;) {
    if (text.size() == used) text.resize(std::max(capacity, used * 2));
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

// Writes `text` to a fresh temporary file beside `target`, syncs it and
// renames it over `target`, then syncs the directory. The temporary file is
// removed on failure, so `target` is the old or the new text, whole.
Result<void> replace_file(const StorePath& path, std::string_view text) {
  std::string temp = path.file + ".tmp." + std::to_string(getpid()) + "." +
                     std::to_string(TEMP_COUNTER.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  struct stat old {};
  // Keep the mode of the file being replaced.
  if (::stat(path.file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    (void)::fchmod(fd, old.st_mode & 07777);
  }
  auto fail = [&](int err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return os_error(err);
  };
  if (auto w = write_text(fd, text); !w) {
    ::close(fd);
    ::unlink(temp.c_str());
    return w;
  }
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), path.file.c_str()) != 0) return fail(errno);
  // The rename is durable once the directory is; a failure here does not
  // undo the replacement, so it is not reported.
  int dir_fd = ::open(path.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

bool contains(const std::string& field, std::string_view filter) {
  return field.find(filter) != std::string::npos;
}

}  // namespace

Result<void> init(EntryRenderer render_entry) {
  RENDER = std::move(render_entry);
  auto path = store_path();
  if (!path) return std::move(path).error();
  struct stat st {};
  if (::stat(path->file.c_str(), &st) != 0) {
    if (auto created = write_file(path->file, "[]"); !created) return created;
    log_info(kTarget, "api store file not exists, creat it");
    path = store_path();
    if (!path) return std::move(path).error();
  }
  auto map = std::make_unique<ShardedApiMap>(random_seed());
  {
    auto text = read_file(path->file);
    if (!text) return std::move(text).error();
    if (!json::is_valid_utf8(*text)) {
      return make_error("stream did not contain valid UTF-8");
    }
    // Each record goes into the map as soon as it is read, so no more than
    // one record's JSON trees exist at a time; the text is freed right after.
    auto decoded = json::decode_record_stream<Api>(
        *text, [&map](Api&& api) { map->insert(pack(std::move(api))); });
    if (!decoded) return std::move(decoded).error();
  }
  {
    std::lock_guard guard(INSTALL_MUTEX);
    if (API_STORE.load(std::memory_order_acquire) == nullptr) {
      API_STORE.store(map.release(), std::memory_order_release);
    }
  }
  log_info(kTarget, "api store init success");
  return {};
}

Result<void> save_to_disk() {
  std::lock_guard guard(SAVE_MUTEX);
  // Written straight from the stored records, shard by shard under each
  // shard's read lock; the file itself is written after every lock is gone.
  std::string text;
  text.reserve(store().tool_bytes() * 3);
  {
    json::Writer w(text, true);
    w.begin_array();
    store().for_each([&w](const StoredApi& api) {
      write_stored_pretty(w, api);
      return true;
    });
    w.end_array();
  }
  auto path = store_path();
  if (!path) return std::move(path).error();
  return replace_file(*path, text);
}

Result<void> add_api(Api api) {
  store().insert(pack(std::move(api)));
  return save_to_disk();
}

std::optional<Api> get_api(std::string_view name, Copy copy) {
  return store().get(name, copy == Copy::kWhole);
}

std::vector<Api> get_all_api() {
  log_info(kTarget, "get all api");
  std::vector<Api> apis;
  apis.reserve(store().size());
  store().for_each([&apis](const StoredApi& api) {
    apis.push_back(unpack(api));
    return true;
  });
  return apis;
}

void write_entries(std::string& out) {
  log_info(kTarget, "get all api");
  bool first = true;
  store().for_each([&out, &first](const StoredApi& api) {
    if (!first) out += ',';
    first = false;
    out += api.tool;
    return true;
  });
}

uint64_t entry_bytes() { return store().tool_bytes(); }
Result<bool> refresh() { return false; }
int watch_fd() { return -1; }
bool drain_watch() { return false; }
void shutdown() {}

Result<void> delete_api(std::string_view name) {
  store().erase(name);
  return save_to_disk();
}

uint64_t count_api() { return store().size(); }

std::vector<Api> query_api(std::string_view filter, uint64_t skip, uint64_t take) {
  std::vector<Api> page;
  if (take == 0) return page;
  store().for_each([&](const StoredApi& api) {
    if (!contains(api.name, filter) && !contains(api.description, filter) &&
        !contains(api.summary, filter)) {
      return true;
    }
    if (skip > 0) {
      --skip;
      return true;
    }
    page.push_back(unpack(api));
    return page.size() < take;
  });
  return page;
}

}  // namespace veltrane::api_store
