#include "access/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "home/directory.h"
#include "home/file.h"
#include "http/url.h"
#include "json/json.h"

namespace veltrane::credentials {
namespace {

constexpr std::string_view kTarget = "veltrane::credentials";

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_variable_name(std::string_view name) {
  if (name.empty() || !is_name_start(name.front())) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// `value` with ${NAME} and $$ replaced. The names of variables that are not
// set go to `unset` (once each). Error: a "$" that starts neither.
Result<std::string> expand(std::string_view value, const Environment& environment,
                           std::vector<std::string>& unset) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '$') {
      out += value[i];
      continue;
    }
    if (i + 1 < value.size() && value[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (i + 1 >= value.size() || value[i + 1] != '{') {
      return make_error("a `$` must be followed by `{NAME}` or by `$`");
    }
    size_t close = value.find('}', i + 2);
    if (close == std::string_view::npos) return make_error("a `${` has no closing `}`");
    std::string name(value.substr(i + 2, close - i - 2));
    if (!is_variable_name(name)) {
      return make_error("a `${...}` holds no variable name (letters, digits and `_`)");
    }
    if (std::optional<std::string> set = environment(name)) {
      out += *set;
    } else if (std::find(unset.begin(), unset.end(), name) == unset.end()) {
      unset.push_back(std::move(name));
    }
    i = close;
  }
  return out;
}

// `text`, a URL or origin as the file gives it, as an error shows it:
// everything up to its last "@" (a user name and password, however the URL
// spells its slashes) as "***@", the value of every query pair as "***", a
// fragment as "#***". Text without those comes back as it is.
std::string shown_url(std::string_view text) {
  std::string out;
  size_t separator = text.find("://");
  size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    if (separator != std::string_view::npos && separator < at) out = text.substr(0, separator + 3);
    out += "***@";
    text = text.substr(at + 1);
  }
  size_t hash = text.find('#');
  std::string_view before_fragment = text.substr(0, hash);
  size_t mark = before_fragment.find('?');
  out += before_fragment.substr(0, mark);
  if (mark != std::string_view::npos) {
    out += '?';
    std::string_view query = before_fragment.substr(mark + 1);
    for (size_t start = 0; start <= query.size();) {
      size_t end = std::min(query.find('&', start), query.size());
      std::string_view pair = query.substr(start, end - start);
      size_t equals = pair.find('=');
      out += pair.substr(0, equals);
      if (equals != std::string_view::npos) out += "=***";
      if (end < query.size()) out += '&';
      start = end + 1;
    }
  }
  if (hash != std::string_view::npos) out += "#***";
  return out;
}

// A member of `basic` or `oauth2`.
struct LoginField {
  const char* name;
  bool required;
  bool expanded;  // ${NAME} and $$ replaced
};

constexpr LoginField kBasicFields[] = {{"username", true, true}, {"password", true, true}};
constexpr LoginField kOAuth2Fields[] = {{"tokenUrl", true, true},     {"clientId", true, true},
                                        {"clientSecret", true, true}, {"scope", false, true},
                                        {"audience", false, true},    {"clientAuth", false, false}};

bool holds_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// One entry of the file, read into `entry`. `where` names it in errors
// ("entry 2", then "entry 2 (ORIGIN)" once the origin is known).
class EntryReader {
 public:
  EntryReader(const json::Value& value, std::string where, const Environment& environment)
      : value_(value), where_(std::move(where)), environment_(environment) {}

  Result<Entry> read() {
    if (!value_.is_object()) return fail("expected an object");
    auto origin = value_.find("origin");
    if (origin == value_.end()) return fail("`origin` is missing");
    if (!origin->is_string()) return fail("`origin` must be a string");
    Result<http::Origin> parsed = http::parse_origin(origin->get_ref<const std::string&>());
    if (!parsed) {
      return fail("origin `" + shown_url(origin->get_ref<const std::string&>()) +
                  "`: " + parsed.error().message);
    }
    Entry entry;
    entry.origin = std::move(*parsed);
    where_ += " (" + entry.origin.text() + ")";
    for (const auto& [key, member] : value_.items()) {
      if (key != "origin" && key != "headers" && key != "query" && key != "basic" &&
          key != "oauth2") {
        return fail("unknown key `" + key + "`");
      }
    }

    if (Result<void> read = read_members("headers", entry.headers); !read) return read.error();
    if (Result<void> read = read_members("query", entry.query); !read) return read.error();
    if (value_.contains("basic") && value_.contains("oauth2")) {
      return fail("`basic` and `oauth2` exclude each other");
    }
    if (Result<void> read = read_basic(entry); !read) return read.error();
    if (Result<void> read = read_oauth2(entry); !read) return read.error();
    if (entry.headers.empty() && entry.query.empty() && !entry.oauth2) {
      return fail("binds nothing: give `headers` or `query` with at least one member");
    }
    return entry;
  }

  const std::string& where() const { return where_; }
  const std::vector<std::string>& unset() const { return unset_; }

 private:
  Error fail(const std::string& reason) const { return make_error(where_ + ": " + reason); }

  // The members of `headers` or `query`, when given, expanded.
  Result<void> read_members(const char* key, std::vector<http::NameValue>& out) {
    const bool headers = std::string_view(key) == "headers";
    auto members = value_.find(key);
    if (members == value_.end()) return {};
    if (!members->is_object()) {
      return fail(std::string("`") + key + "` must be an object whose values are strings");
    }
    for (const auto& [name, value] : members->items()) {
      const std::string what = (headers ? "header `" : "query parameter `") + name + "`";
      if (!value.is_string()) return fail(what + ": the value must be a string");
      if (headers && !http::is_valid_header_name(name)) return fail(what + ": invalid name");
      if (name.empty()) return fail("a query parameter has an empty name");
      for (const http::NameValue& earlier : out) {
        if (headers && iequals_ascii(earlier.name, name)) return fail(what + " is given twice");
      }
      Result<std::string> expanded =
          expand(value.get_ref<const std::string&>(), environment_, unset_);
      if (!expanded) return fail(what + ": " + expanded.error().message);
      if (headers && !http::is_valid_header_value(*expanded)) {
        return fail(what + ": the value holds a line break or another control character");
      }
      out.push_back({name, std::move(*expanded)});
    }
    return {};
  }

  // The members of the login `key` ("basic", "oauth2") in the order of
  // `fields`, an absent optional one empty; `written` gets them as the file
  // writes them.
  Result<std::vector<std::string>> read_login(const char* key, std::span<const LoginField> fields,
                                              std::vector<std::string>& written) {
    const std::string name = key;
    const json::Value& login = *value_.find(name);
    if (!login.is_object()) {
      return fail("`" + name + "` must be an object whose values are strings");
    }
    for (const auto& item : login.items()) {
      const std::string& member = item.key();
      auto known = [&member](const LoginField& field) { return member == field.name; };
      if (std::none_of(fields.begin(), fields.end(), known)) {
        return fail("unknown key `" + name + "." + member + "`");
      }
    }
    std::vector<std::string> values;
    for (const LoginField& field : fields) {
      const std::string what = "`" + name + "." + field.name + "`";
      auto it = login.find(field.name);
      if (it == login.end()) {
        if (field.required) return fail(what + " is missing");
        values.emplace_back();
        written.emplace_back();
        continue;
      }
      if (!it->is_string()) return fail(what + " must be a string");
      const std::string& text = it->get_ref<const std::string&>();
      written.push_back(text);
      if (!field.expanded) {
        values.push_back(text);
        continue;
      }
      Result<std::string> expanded = expand(text, environment_, unset_);
      if (!expanded) return fail(what + ": " + expanded.error().message);
      values.push_back(std::move(*expanded));
    }
    return values;
  }

  // `basic`, when given, as its Authorization header (RFC 7617).
  Result<void> read_basic(Entry& entry) {
    if (!value_.contains("basic")) return {};
    std::vector<std::string> written;
    Result<std::vector<std::string>> fields = read_login("basic", kBasicFields, written);
    if (!fields) return std::move(fields).error();
    const std::string& username = (*fields)[0];
    const std::string& password = (*fields)[1];
    if (username.find(':') != std::string::npos) {
      return fail("`basic.username` may not hold a `:`");
    }
    if (holds_control(username) || holds_control(password)) {
      return fail("`basic`: a user name or password holds a control character");
    }
    if (entry.binds_header("Authorization")) {
      return fail("`basic` and the header `Authorization` exclude each other");
    }
    entry.headers.push_back({"Authorization", "Basic " + base64(username + ":" + password)});
    return {};
  }

  // `oauth2`, when given, as the settings of its token.
  Result<void> read_oauth2(Entry& entry) {
    if (!value_.contains("oauth2")) return {};
    std::vector<std::string> written;
    Result<std::vector<std::string>> fields = read_login("oauth2", kOAuth2Fields, written);
    if (!fields) return std::move(fields).error();
    if (entry.binds_header("Authorization")) {
      return fail("`oauth2` and the header `Authorization` exclude each other");
    }
    oauth2_token::Settings settings;
    settings.token_url = (*fields)[0];
    settings.client_id = (*fields)[1];
    settings.client_secret = (*fields)[2];
    settings.scope = (*fields)[3];
    settings.audience = (*fields)[4];
    const std::string& client_auth = (*fields)[5];
    if (client_auth == "post") {
      settings.client_auth = oauth2_token::ClientAuth::kPost;
    } else if (!client_auth.empty() && client_auth != "basic") {
      return fail("`oauth2.clientAuth` must be \"basic\" or \"post\"");
    }
    // An entry whose variables are not all set is not used: its URL may lack them.
    if (unset_.empty()) {
      Result<std::string> url = oauth2_token::token_url(settings.token_url);
      if (!url) {
        return fail("`oauth2.tokenUrl` `" + shown_url(written[0]) + "`: " + url.error().message);
      }
      settings.token_url = std::move(*url);
    }
    entry.oauth2 = std::move(settings);
    return {};
  }

  const json::Value& value_;
  std::string where_;
  const Environment& environment_;
  std::vector<std::string> unset_;
};

// ---- the published entries ------------------------------------------------------

struct Snapshot {
  std::vector<Login> logins;
};

struct State {
  std::atomic<bool> present{false};  // `current` holds at least one entry
  std::mutex publish_mutex;          // guards `current` only
  std::shared_ptr<const Snapshot> current;

  std::mutex load_mutex;  // serialises loads; guards the rest
  bool file_seen = false;
  std::string loaded_text;
  uint32_t loaded_mode = 0;
};

State g_state;

bool same_pairs(const std::vector<http::NameValue>& a, const std::vector<http::NameValue>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.name == y.name && x.value == y.value;
  });
}

// The token source of `previous` that serves `bound` with `settings`, if
// one does: a reload that leaves a login as it was keeps its token.
std::shared_ptr<oauth2_token::Source> kept_token(const Snapshot* previous,
                                                 const http::OriginBound& bound,
                                                 const oauth2_token::Settings& settings) {
  if (previous == nullptr) return nullptr;
  for (const Login& login : previous->logins) {
    if (login.token == nullptr || login.token->settings() != settings) continue;
    const http::OriginBound& kept = login.token->bound();
    if (kept.origin == bound.origin && same_pairs(kept.headers, bound.headers) &&
        same_pairs(kept.query, bound.query)) {
      return login.token;
    }
  }
  return nullptr;
}

// Called with the load mutex held, so `current` changes only here.
void publish(std::vector<Entry> entries) {
  auto next = std::make_shared<Snapshot>();
  next->logins.reserve(entries.size());
  for (Entry& entry : entries) {
    Login login{std::move(static_cast<http::OriginBound&>(entry)), nullptr};
    if (entry.oauth2) {
      // The header that the token fills in, named here for the log line.
      login.bound.headers.push_back({"Authorization", ""});
      login.token = kept_token(g_state.current.get(), login.bound, *entry.oauth2);
      if (login.token == nullptr) {
        login.token = std::make_shared<oauth2_token::Source>(std::move(*entry.oauth2), login.bound);
      }
    }
    next->logins.push_back(std::move(login));
  }
  const bool present = !next->logins.empty();
  std::shared_ptr<const Snapshot> published = std::move(next);
  {
    std::lock_guard lock(g_state.publish_mutex);
    std::swap(g_state.current, published);
    g_state.present.store(present, std::memory_order_release);
  }
  // The previous entries are freed here or by their last reader.
}

std::string octal_mode(uint32_t mode) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return octal;
}

// The WARN text for a file that group or others can read, if it is one.
std::optional<std::string> mode_warning(uint32_t mode, const std::string& path) {
  if ((mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  return "credentials.json can be read by group or others (mode " + octal_mode(mode) +
         "); run: chmod 600 " + path;
}

// Whether the owner `uid` of the file or of a directory holding it may
// change it: this process's user or root.
bool is_trusted_owner(uint32_t uid) { return uid == ::geteuid() || uid == 0; }

// Why the directory `dir` lets someone else replace the file, if it does.
std::optional<std::string> directory_exposure(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;  // the file's read tells what is wrong
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "group or others can write its directory " + dir + " (mode " +
           octal_mode(static_cast<uint32_t>(st.st_mode)) + "); run: chmod go-w " + dir;
  }
  if (!is_trusted_owner(st.st_uid)) {
    return "its directory " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
           ")";
  }
  return std::nullopt;
}

// Why the file at `path`, as `content` was read from it, cannot be trusted,
// if it cannot: someone other than its owner can write it, or replace it
// through its directory (that of the name, and that of the file when the
// name is a symbolic link), or it belongs to someone else, as ssh refuses
// such keys.
std::optional<std::string> exposure(const home::Content& content, const std::string& path) {
  if ((content.mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "group or others can write it (mode " + octal_mode(content.mode) + "); run: chmod 600 " +
           path;
  }
  if (!is_trusted_owner(content.owner)) {
    return "it belongs to another user (uid " + std::to_string(content.owner) + ")";
  }
  const std::string dir = home::parent_of(path);
  if (auto exposed = directory_exposure(dir)) return exposed;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) {
    const std::string target_dir = home::parent_of(resolved);
    if (target_dir != dir) return directory_exposure(target_dir);
  }
  return std::nullopt;
}

// The process's environment.
std::optional<std::string> process_environment(const std::string& name) {
  // Nothing in this process changes its environment once it runs.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The file at `path`; nothing when there is none. Error: it cannot be read,
// or cannot be trusted (exposure()).
Result<std::optional<home::Content>> read_if_present(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return std::optional<home::Content>();
  }
  Result<home::Content> content = home::read(path);
  if (!content) return std::move(content).error();
  if (std::optional<std::string> refused = exposure(*content, path)) return make_error(*refused);
  return std::optional<home::Content>(std::move(*content));
}

// The file's entries with the WARN texts of its load, in order: the
// entries', then the mode's.
Result<Parsed> parse_content(const home::Content& content, const std::string& path) {
  Result<Parsed> parsed = parse(std::string_view(content.text), process_environment);
  if (!parsed) return parsed;
  if (auto warning = mode_warning(content.mode, path)) parsed->warnings.push_back(*warning);
  return parsed;
}

// Loads the file when it differs from what was loaded last. Error: why it
// cannot be read or is invalid; the entries in use stay.
Result<void> load() {
  std::lock_guard guard(g_state.load_mutex);
  Result<std::string> dir = home::locate();
  if (!dir) return std::move(dir).error();
  const std::string path = home::path_in(*dir, kFileName);

  Result<std::optional<home::Content>> read = read_if_present(path);
  if (!read) return std::move(read).error();
  if (!*read) {
    if (g_state.file_seen) {
      publish({});
      g_state.file_seen = false;
      g_state.loaded_text.clear();
      log_info(kTarget, "credentials.json removed: no credentials in use");
    }
    return {};
  }
  const home::Content& content = **read;
  std::string_view text = content.text;
  if (g_state.file_seen && text == g_state.loaded_text && content.mode == g_state.loaded_mode) {
    return {};
  }
  Result<Parsed> parsed = parse_content(content, path);
  if (!parsed) return std::move(parsed).error();

  for (const std::string& warning : parsed->warnings) log_warn(kTarget, warning);
  const size_t count = parsed->entries.size();
  publish(std::move(parsed->entries));
  g_state.file_seen = true;
  g_state.loaded_text.assign(text);
  g_state.loaded_mode = content.mode;
  log_info(kTarget, "credentials.json loaded: " + in_use_text(count));
  return {};
}

}  // namespace

std::string in_use_text(size_t count) {
  return "credentials for " + std::to_string(count) + (count == 1 ? " origin" : " origins");
}

Result<Parsed> parse(std::string_view text, const Environment& environment) {
  Result<json::Value> document = json::parse(text);
  if (!document) return std::move(document).error();
  if (!document->is_array()) return make_error("expected a JSON array of entries");
  Parsed parsed;
  std::vector<http::Origin> origins;  // of every entry, used or not
  for (size_t i = 0; i < document->size(); ++i) {
    EntryReader reader((*document)[i], "entry " + std::to_string(i + 1), environment);
    Result<Entry> entry = reader.read();
    if (!entry) return std::move(entry).error();
    for (size_t earlier = 0; earlier < origins.size(); ++earlier) {
      if (origins[earlier] == entry->origin) {
        return make_error(reader.where() + ": the same origin as entry " +
                          std::to_string(earlier + 1));
      }
    }
    origins.push_back(entry->origin);
    if (!reader.unset().empty()) {
      std::string names;
      for (const std::string& name : reader.unset()) names += (names.empty() ? "" : ", ") + name;
      const bool one = reader.unset().size() == 1;
      parsed.warnings.push_back("credentials.json: the entry for " + entry->origin.text() +
                                " is not used: the environment variable" + (one ? " " : "s ") +
                                names + (one ? " is" : " are") + " not set");
      continue;
    }
    parsed.entries.push_back(std::move(*entry));
  }
  return parsed;
}

Result<std::optional<Check>> check_file(const std::string& path) {
  Result<std::optional<home::Content>> read = read_if_present(path);
  if (!read) return std::move(read).error();
  if (!*read) return std::optional<Check>();
  Result<Parsed> parsed = parse_content(**read, path);
  if (!parsed) return std::move(parsed).error();
  return std::optional<Check>(Check{parsed->entries.size(), std::move(parsed->warnings)});
}

Result<void> init() {
  if (Result<void> loaded = load(); !loaded) {
    return make_error("credentials.json: " + loaded.error().message);
  }
  return {};
}

void reload() {
  if (Result<void> loaded = load(); !loaded) {
    log_warn(kTarget, "credentials.json not reloaded, the credentials in use stay: " +
                          loaded.error().message);
  }
}

namespace {

// Reloads asked for and done, counted: a reload serves every request made
// before it began; the calls held meanwhile wait for the request in force
// when they started.
struct Reloads {
  std::mutex mutex;  // guards `scheduled` and `held`; `requested` moves under it
  std::atomic<uint64_t> requested{0};
  std::atomic<uint64_t> completed{0};
  bool scheduled = false;  // a reload is queued and has not begun
  std::vector<std::pair<uint64_t, std::function<void()>>> held;
};

Reloads g_reloads;

ThreadPool& reload_thread() {
  // Never destroyed: the process ends with _exit.
  static ThreadPool* thread = new ThreadPool(1);
  return *thread;
}

void run_reload() {
  uint64_t serves = 0;
  {
    std::lock_guard lock(g_reloads.mutex);
    serves = g_reloads.requested.load();
    g_reloads.scheduled = false;  // a request from now on queues another
  }
  try {
    reload();
  } catch (...) {
    // Out of memory: the entries in use stay; the calls go on with them.
  }
  std::vector<std::function<void()>> released;
  {
    std::lock_guard lock(g_reloads.mutex);
    g_reloads.completed.store(serves);
    auto waits_on = [serves](const auto& call) { return call.first > serves; };
    auto ready = std::stable_partition(g_reloads.held.begin(), g_reloads.held.end(), waits_on);
    for (auto it = ready; it != g_reloads.held.end(); ++it)
      released.push_back(std::move(it->second));
    g_reloads.held.erase(ready, g_reloads.held.end());
  }
  for (auto& call : released) call();
}

}  // namespace

void reload_soon() {
  std::lock_guard lock(g_reloads.mutex);
  g_reloads.requested.fetch_add(1);
  if (g_reloads.scheduled) return;
  try {
    reload_thread().post(run_reload);
    g_reloads.scheduled = true;
  } catch (...) {
    g_reloads.requested.fetch_sub(1);  // the next change of the file asks again
  }
}

bool is_current() {
  // `completed` first: it never passes `requested`, so equal counts read in
  // this order were equal when `requested` was read.
  const uint64_t completed = g_reloads.completed.load();
  return completed == g_reloads.requested.load();
}

void when_current(std::function<void()> call) {
  {
    std::lock_guard lock(g_reloads.mutex);
    const uint64_t wanted = g_reloads.requested.load();
    if (g_reloads.completed.load() < wanted) {
      g_reloads.held.emplace_back(wanted, std::move(call));
      return;
    }
  }
  call();
}

std::optional<home::WatchedFile> watched_file() {
  Result<std::string> dir = home::locate();
  if (!dir) return std::nullopt;
  return home::WatchedFile{*dir, std::string(kFileName), true};
}

std::shared_ptr<const Login> for_url(const http::Url& url) {
  if (!g_state.present.load(std::memory_order_acquire)) return nullptr;
  std::shared_ptr<const Snapshot> snapshot;
  {
    std::lock_guard lock(g_state.publish_mutex);
    snapshot = g_state.current;
  }
  if (snapshot == nullptr) return nullptr;
  for (const Login& login : snapshot->logins) {
    if (http::is_at(login.bound.origin, url)) return {snapshot, &login};
  }
  return nullptr;
}

}  // namespace veltrane::credentials
