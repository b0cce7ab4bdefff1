#include "http/client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>

#include "http/url.h"

namespace veltrane::http {
namespace {

using Clock = std::chrono::steady_clock;

// ---- libcurl, loaded at run time --------------------------------------------

struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_version_info_data* (*version_info)(CURLversion);
};

template <class F>
bool resolve(void* library, const char* name, F& out) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) return false;
  out = reinterpret_cast<F>(symbol);
  return true;
}

// Loads libcurl and runs curl_global_init, once per process; the library
// stays loaded until the process ends.
Result<const CurlApi*> load_curl() {
  static std::once_flag once;
  static CurlApi api;
  static std::string error;
  std::call_once(once, [] {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
      return;
    }
    bool ok = resolve(library, "curl_global_init", api.global_init) &&
              resolve(library, "curl_easy_init", api.easy_init) &&
              resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
              resolve(library, "curl_easy_reset", api.easy_reset) &&
              resolve(library, "curl_easy_setopt", api.easy_setopt) &&
              resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
              resolve(library, "curl_easy_strerror", api.easy_strerror) &&
              resolve(library, "curl_multi_init", api.multi_init) &&
              resolve(library, "curl_multi_cleanup", api.multi_cleanup) &&
              resolve(library, "curl_multi_add_handle", api.multi_add_handle) &&
              resolve(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
              resolve(library, "curl_multi_perform", api.multi_perform) &&
              resolve(library, "curl_multi_poll", api.multi_poll) &&
              resolve(library, "curl_multi_wakeup", api.multi_wakeup) &&
              resolve(library, "curl_multi_info_read", api.multi_info_read) &&
              resolve(library, "curl_slist_append", api.slist_append) &&
              resolve(library, "curl_slist_free_all", api.slist_free_all) &&
              resolve(library, "curl_version_info", api.version_info);
    if (!ok) {
      error = "libcurl lacks a needed function (7.85 or later required)";
      return;
    }
    // CURLOPT_PROTOCOLS_STR appeared in 7.85.0.
    if (api.version_info(CURLVERSION_NOW)->version_num < 0x075500) {
      error = std::string("libcurl 7.85 or later required, found ") +
              api.version_info(CURLVERSION_NOW)->version;
      return;
    }
    if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      error = std::string("cannot initialise libcurl: ") + api.easy_strerror(code);
      return;
    }
    error.clear();
  });
  if (!error.empty() || api.global_init == nullptr) return make_error(error);
  return &api;
}

// ---- text helpers ------------------------------------------------------------

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// A quoted string as a debug form shows it.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kBuilder: return "Builder";
    case ErrorKind::kRequest: return "Request";
    case ErrorKind::kBody: return "Body";
    case ErrorKind::kDecode: return "Decode";
    case ErrorKind::kRedirect: return "Redirect";
  }
  return "Unknown";
}

// ---- the engine --------------------------------------------------------------

struct Transfer {
  Request request;
  std::function<void(Outcome)> done;
  std::uint64_t serial = 0;
  std::chrono::milliseconds read_timeout{};
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Response response;
  int status_seen = 0;     // status of the last status line received
  bool head_done = false;  // the head of a final (non-1xx) response is complete
  Clock::time_point deadline;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  transfer->deadline = Clock::now() + transfer->read_timeout;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A new response (a redirect hop or after 1xx): start afresh.
    transfer->response.headers.clear();
    transfer->response.body.clear();
    transfer->head_done = false;
    size_t space = line.find(' ');
    transfer->status_seen = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
    return length;
  }
  if (transfer->head_done) return length;  // trailers
  if (line.empty()) {
    // A 3xx with a location is followed: its head is not the final one.
    bool followed = transfer->status_seen >= 300 && transfer->status_seen < 400 &&
                    std::any_of(transfer->response.headers.begin(), transfer->response.headers.end(),
                                [](const Header& h) { return h.name == "location"; });
    if (transfer->status_seen >= 200 && !followed) transfer->head_done = true;
    return length;
  }
  auto& headers = transfer->response.headers;
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().value += " ";
    headers.back().value += trim(line);
    return length;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  headers.push_back({lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  transfer->deadline = Clock::now() + transfer->read_timeout;
  transfer->response.body.append(data, length);
  return length;
}

void deliver(Transfer& transfer, Outcome outcome) {
  try {
    transfer.done(std::move(outcome));
  } catch (...) {
    // A callback's failure must not take the engine down.
  }
}

HttpError make_http_error(ErrorKind kind, std::string url, std::string cause) {
  return HttpError{kind, std::move(url), std::move(cause)};
}

class Engine final : public Client {
 public:
  Engine(const CurlApi& api, const ClientSettings& settings) : api_(api), settings_(settings) {}

  ~Engine() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (thread_.joinable()) {
      api_.multi_wakeup(multi_);
      thread_.join();
    }
    for (CURL* easy : free_) api_.easy_cleanup(easy);
    if (multi_ != nullptr) api_.multi_cleanup(multi_);
  }

  Result<void> start() {
    multi_ = api_.multi_init();
    if (multi_ == nullptr) return make_error("cannot create the HTTP client (curl_multi_init failed)");
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      return make_error(std::string("cannot start the HTTP engine thread: ") + e.what());
    }
    return {};
  }

  void send(Request request, std::function<void(Outcome)> done) override {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    transfer->read_timeout = settings_.read_timeout;
    {
      std::lock_guard lock(mutex_);
      transfer->serial = next_serial_++;
      queue_.push_back(std::move(transfer));
    }
    api_.multi_wakeup(multi_);
  }

 private:
  static constexpr size_t kFreeHandles = 64;

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      bool stop;
      {
        std::lock_guard lock(mutex_);
        incoming.swap(queue_);
        stop = stopping_;
      }
      if (stop) {
        shut_down(incoming);
        return;
      }
      for (auto& transfer : incoming) begin(std::move(transfer));

      int running = 0;
      api_.multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = api_.multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        api_.easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        finish(transfer, message->data.result);
      }
      expire();
      api_.multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr);
    }
  }

  // Validates and sets up one exchange and hands it to the multi handle.
  void begin(std::unique_ptr<Transfer> owned) {
    Transfer& t = *owned;
    const Request& request = t.request;
    if (!is_token(request.method)) {
      return fail_now(t, make_http_error(ErrorKind::kBuilder, request.url, "invalid HTTP method"));
    }
    bool has_accept = false;
    bool has_content_type = false;
    for (const Header& header : request.headers) {
      if (!is_valid_header_name(header.name)) {
        return fail_now(t, make_http_error(ErrorKind::kBuilder, request.url, "Invalid header name"));
      }
      if (!is_valid_header_value(header.value)) {
        return fail_now(t, make_http_error(ErrorKind::kBuilder, request.url, "Invalid header value"));
      }
      has_accept = has_accept || same_name(header.name, "accept");
      has_content_type = has_content_type || same_name(header.name, "content-type");
    }

    if (!free_.empty()) {
      t.easy = free_.back();
      free_.pop_back();
    } else {
      t.easy = api_.easy_init();
    }
    if (t.easy == nullptr) {
      return fail_now(t, make_http_error(ErrorKind::kBuilder, request.url, "curl_easy_init failed"));
    }

    // curl: "name;" sends an empty header, "name:" would remove it.
    auto append = [&](const std::string& line) { t.headers = api_.slist_append(t.headers, line.c_str()); };
    for (const Header& header : request.headers) {
      append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    if (!has_accept) append("accept: */*");
    append("Expect:");

    CURL* easy = t.easy;
    auto set = [&](CURLoption option, auto value) { api_.easy_setopt(easy, option, value); };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_ERRORBUFFER, t.error);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));

    // The method. POST goes as curl's own POST so that 301/302/303 turn it
    // into a GET the way browsers do; other methods are sent by name.
    const std::string& method = request.method;
    bool send_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
      send_body = false;
    } else if (method != "POST" && !(method == "GET" && !send_body)) {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_body) {
      if (!has_content_type) append("Content-Type:");
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.c_str());
    }
    set(CURLOPT_HTTPHEADER, t.headers);

    t.deadline = Clock::now() + settings_.read_timeout;
    if (CURLMcode code = api_.multi_add_handle(multi_, easy); code != CURLM_OK) {
      return fail_now(t, make_http_error(ErrorKind::kRequest, request.url, "curl_multi_add_handle failed"));
    }
    deadlines_.push({t.deadline, t.serial});
    active_.emplace(t.serial, std::move(owned));
  }

  // Completes a transfer that never reached the multi handle.
  void fail_now(Transfer& transfer, HttpError error) {
    release_handle(transfer);
    deliver(transfer, std::move(error));
  }

  void release_handle(Transfer& transfer) {
    if (transfer.easy != nullptr) {
      api_.easy_reset(transfer.easy);
      if (free_.size() < kFreeHandles) free_.push_back(transfer.easy);
      else api_.easy_cleanup(transfer.easy);
      transfer.easy = nullptr;
    }
    if (transfer.headers != nullptr) {
      api_.slist_free_all(transfer.headers);
      transfer.headers = nullptr;
    }
  }

  // Takes a transfer off the multi handle and out of the active set.
  std::unique_ptr<Transfer> detach(Transfer* transfer) {
    api_.multi_remove_handle(multi_, transfer->easy);
    auto node = active_.extract(transfer->serial);
    return std::move(node.mapped());
  }

  std::string failed_url(Transfer& t) {
    long redirects = 0;
    api_.easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    char* effective = nullptr;
    api_.easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    return redirects > 0 && effective != nullptr ? std::string(effective) : t.request.url;
  }

  void finish(Transfer* raw, CURLcode code) {
    std::unique_ptr<Transfer> owned = detach(raw);
    Transfer& t = *owned;
    std::string cause = t.error[0] != '\0' ? std::string(t.error) : api_.easy_strerror(code);

    long status = 0;
    api_.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    api_.easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string final_url = effective != nullptr ? effective : t.request.url;

    long redirects = 0;
    api_.easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    bool redirect_failed = code == CURLE_TOO_MANY_REDIRECTS ||
                           (redirects > 0 && (code == CURLE_UNSUPPORTED_PROTOCOL ||
                                              code == CURLE_URL_MALFORMAT));
    if (code == CURLE_OK || (t.head_done && !redirect_failed)) {
      t.response.status = status != 0 ? status : t.status_seen;
      t.response.url = std::move(final_url);
      if (code != CURLE_OK) t.response.body_error = make_http_error(ErrorKind::kBody, "", cause);
      release_handle(t);
      deliver(t, std::move(t.response));
      return;
    }

    ErrorKind kind = ErrorKind::kRequest;
    if (redirect_failed) {
      kind = ErrorKind::kRedirect;
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
      kind = ErrorKind::kBuilder;
    }
    std::string url = failed_url(t);
    release_handle(t);
    deliver(t, make_http_error(kind, std::move(url), std::move(cause)));
  }

  // Fails every transfer whose read deadline has passed.
  void expire() {
    Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.top().first <= now) {
      auto [at, serial] = deadlines_.top();
      deadlines_.pop();
      auto it = active_.find(serial);
      if (it == active_.end()) continue;
      Transfer* transfer = it->second.get();
      if (transfer->deadline > at) {
        deadlines_.push({transfer->deadline, serial});  // moved on since
        continue;
      }
      std::unique_ptr<Transfer> owned = detach(transfer);
      Transfer& t = *owned;
      std::string cause = "operation timed out after " +
                          std::to_string(settings_.read_timeout.count()) + " ms without data";
      if (t.head_done) {
        long status = 0;
        api_.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        api_.easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
        t.response.status = status != 0 ? status : t.status_seen;
        t.response.url = effective != nullptr ? effective : t.request.url;
        t.response.body_error = make_http_error(ErrorKind::kBody, "", cause);
        release_handle(t);
        deliver(t, std::move(t.response));
      } else {
        std::string url = failed_url(t);
        release_handle(t);
        deliver(t, make_http_error(ErrorKind::kRequest, std::move(url), cause));
      }
    }
  }

  int poll_timeout_ms() {
    constexpr int kIdle = 10000;  // new work arrives through the wakeup
    if (deadlines_.empty()) return kIdle;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.top().first - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kIdle));
  }

  void shut_down(std::vector<std::unique_ptr<Transfer>>& incoming) {
    for (auto& transfer : incoming) {
      deliver(*transfer, make_http_error(ErrorKind::kRequest, transfer->request.url, "client shut down"));
    }
    while (!active_.empty()) {
      std::unique_ptr<Transfer> owned = detach(active_.begin()->second.get());
      release_handle(*owned);
      deliver(*owned, make_http_error(ErrorKind::kRequest, owned->request.url, "client shut down"));
    }
  }

  const CurlApi& api_;
  const ClientSettings settings_;
  CURLM* multi_ = nullptr;
  std::thread thread_;

  std::mutex mutex_;  // guards queue_, stopping_, next_serial_
  std::vector<std::unique_ptr<Transfer>> queue_;
  bool stopping_ = false;
  std::uint64_t next_serial_ = 1;

  // Engine thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  using Deadline = std::pair<Clock::time_point, std::uint64_t>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  std::vector<CURL*> free_;
};

Result<std::unique_ptr<Engine>> create_engine(const ClientSettings& settings) {
  Result<const CurlApi*> api = load_curl();
  if (!api) return std::move(api).error();
  auto engine = std::make_unique<Engine>(**api, settings);
  if (Result<void> started = engine->start(); !started) return std::move(started).error();
  return engine;
}

}  // namespace

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kBuilder: return "builder error";
    case ErrorKind::kRequest: return "error sending request";
    case ErrorKind::kBody: return "request or response body error";
    case ErrorKind::kDecode: return "error decoding response body";
    case ErrorKind::kRedirect: return "error following redirect";
  }
  return "error";
}

std::string HttpError::message() const {
  std::string out(kind_text(kind));
  if (!url.empty()) out += " for url (" + url + ")";
  return out;
}

std::string HttpError::debug() const {
  std::string out = "Err(Error { kind: ";
  out += kind_name(kind);
  if (!url.empty()) {
    out += ", url: ";
    append_quoted(out, url);
  }
  if (!cause.empty()) {
    out += ", source: ";
    append_quoted(out, cause);
  }
  out += " })";
  return out;
}

std::string Response::debug() const {
  std::string out = "Ok(Response { url: ";
  append_quoted(out, url);
  out += ", status: " + std::to_string(status) + ", headers: {";
  bool first = true;
  for (const Header& header : headers) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, header.name);
    out += ": ";
    // Session cookies are credentials: never into the log.
    append_quoted(out, same_name(header.name, "set-cookie") ? "***" : header.value);
  }
  out += "} })";
  return out;
}

Result<Client*> Client::get() {
  static std::once_flag once;
  static Client* client = nullptr;
  static std::string error;
  std::call_once(once, [] {
    Result<std::unique_ptr<Engine>> made = create_engine(ClientSettings{});
    if (made) {
      client = made->release();  // lives until the process ends
    } else {
      error = made.error().message;
    }
  });
  if (client == nullptr) return make_error(error);
  return client;
}

Result<std::shared_ptr<Client>> make_client(const ClientSettings& settings) {
  Result<std::unique_ptr<Engine>> made = create_engine(settings);
  if (!made) return std::move(made).error();
  return std::shared_ptr<Client>(made->release(), [](Client* client) {
    delete static_cast<Engine*>(client);
  });
}

}  // namespace veltrane::http
