#include "http/client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "common/event_loop.h"
#include "common/text.h"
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
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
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
              resolve(library, "curl_multi_setopt", api.multi_setopt) &&
              resolve(library, "curl_multi_socket_action", api.multi_socket_action) &&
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

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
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

struct Transfer;

// The exchanges on the multi handle, nearest read deadline first. Every
// exchange of one engine has the same read timeout and a deadline only ever
// moves to now + that timeout, so appending on every refresh keeps the order:
// adding, refreshing, removing and finding the next deadline are all O(1).
struct ActiveList {
  Transfer* head = nullptr;
  Transfer* tail = nullptr;

  void push_back(Transfer* transfer);
  void unlink(Transfer* transfer);
};

struct Transfer {
  Request request;
  std::function<void(Outcome)> done;
  std::chrono::milliseconds read_timeout{};
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Response response;
  int status_seen = 0;     // status of the last status line received
  bool head_done = false;  // the head of a final (non-1xx) response is complete
  Clock::time_point deadline;
  ActiveList* active = nullptr;  // set while on the multi handle
  Transfer* prev = nullptr;
  Transfer* next = nullptr;
};

void ActiveList::push_back(Transfer* transfer) {
  transfer->active = this;
  transfer->prev = tail;
  transfer->next = nullptr;
  (tail != nullptr ? tail->next : head) = transfer;
  tail = transfer;
}

void ActiveList::unlink(Transfer* transfer) {
  (transfer->prev != nullptr ? transfer->prev->next : head) = transfer->next;
  (transfer->next != nullptr ? transfer->next->prev : tail) = transfer->prev;
  transfer->prev = transfer->next = nullptr;
  transfer->active = nullptr;
}

// Data arrived: the read timeout starts again.
void refresh_deadline(Transfer& transfer) {
  transfer.deadline = Clock::now() + transfer.read_timeout;
  if (transfer.active != nullptr && transfer.next != nullptr) {
    ActiveList* list = transfer.active;
    list->unlink(&transfer);
    list->push_back(&transfer);
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  refresh_deadline(*transfer);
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
  headers.push_back({ascii_lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  refresh_deadline(*transfer);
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

// The engine runs curl's socket interface on an EventLoop: curl's sockets are
// watched by the loop, curl's timer and the nearest read deadline share one
// loop timer, and curl_multi_socket_action runs only the exchanges whose
// socket is ready (or whose timer is due), so one wake costs the same with 1
// or 1000 exchanges in flight. Completions run on the loop thread. The loop
// is either the engine's own, run on a thread of its own, or one given by the
// owner of the process (the MCP session's loop), shared with other work.
class Engine final : public Client {
 public:
  // With `own_loop`, the engine runs it on its own thread; otherwise it runs
  // on `loop`, which someone else runs.
  Engine(const CurlApi& api, const ClientSettings& settings, EventLoop& loop,
         std::unique_ptr<EventLoop> own_loop)
      : api_(api), settings_(settings), loop_(loop), own_loop_(std::move(own_loop)) {}

  ~Engine() override {
    if (thread_.joinable()) {
      loop_.post([this] {
        shut_down();
        loop_.stop();
      });
      thread_.join();
    } else {
      // A shared loop: released on its thread or while it does not run.
      shut_down();
    }
    for (CURL* easy : free_) api_.easy_cleanup(easy);
    // Cleaning up may still report sockets.
    if (multi_ != nullptr) api_.multi_cleanup(multi_);
    for (std::size_t socket = 0; socket < watches_.size(); ++socket) {
      if (watches_[socket].listed) loop_.remove(static_cast<int>(socket));
    }
    if (timer_) loop_.cancel_timer(timer_);
  }

  Result<void> start() {
    multi_ = api_.multi_init();
    if (multi_ == nullptr) return make_error("cannot create the HTTP client (curl_multi_init failed)");
    api_.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &on_curl_socket);
    api_.multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    api_.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &on_curl_timer);
    api_.multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    if (own_loop_ != nullptr) {
      try {
        thread_ = std::thread([this] { loop_.run(); });
      } catch (const std::exception& e) {
        return make_error(std::string("cannot start the HTTP engine thread: ") + e.what());
      }
    }
    return {};
  }

  void send(Request request, std::function<void(Outcome)> done) override {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    transfer->read_timeout = settings_.read_timeout;
    if (loop_.in_loop_thread() && incoming_.empty()) {
      // Completions are left to the loop's next callbacks, so `done` never
      // runs inside send().
      begin(std::move(transfer));
      arm_timer();
      return;
    }
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = queue_.empty();
      queue_.push_back(std::move(transfer));
    }
    // Only the first of a batch posts: the task takes the whole queue.
    if (first) loop_.post([this] { take_queue(); });
  }

 private:
  static constexpr size_t kFreeHandles = 64;
  static constexpr size_t kBeginPerRound = 64;

  // What the loop watches for one socket number.
  struct Watch {
    bool listed = false;   // watched by the loop
    bool parked = false;   // curl is done with it for now (kept listed to save two syscalls)
    std::uint32_t events = 0;
  };

  static int on_curl_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    static_cast<Engine*>(user)->watch(socket, what);
    return 0;
  }

  static int on_curl_timer(CURLM*, long timeout_ms, void* user) {
    auto* engine = static_cast<Engine*>(user);
    engine->timer_armed_ = timeout_ms >= 0;
    engine->timer_at_ = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0L));
    engine->timer_changed_ = true;
    return 0;
  }

  // Keeps the loop's watch in line with what curl wants from a socket. A
  // socket curl lets go of stays listed (parked) until it turns readable or
  // curl wants it again, which spares a DEL and an ADD for every exchange on
  // a kept-alive connection. A parked socket may have been closed in the
  // meantime (which takes it out of the epoll set) and its number reused:
  // MOD then fails and the socket is listed afresh.
  void watch(curl_socket_t socket, int what) {
    if (socket < 0) return;
    auto index = static_cast<size_t>(socket);
    if (index >= watches_.size()) watches_.resize(index + 1);
    Watch& watch = watches_[index];
    if (what == CURL_POLL_REMOVE) {
      watch.parked = watch.listed;
      return;
    }
    std::uint32_t events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) |
                           ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    if (watch.listed && !watch.parked && watch.events == events) return;
    bool done = watch.listed && loop_.modify(socket, events);
    if (!done) {
      loop_.remove(socket);
      done = loop_.add(socket, events,
                       [this, socket](std::uint32_t ready) { on_socket_ready(socket, ready); });
    }
    // Should the loop refuse the socket, the exchange ends at its read deadline.
    watch = done ? Watch{true, false, events} : Watch{};
  }

  void on_socket_ready(int socket, std::uint32_t events) {
    auto index = static_cast<size_t>(socket);
    if (index < watches_.size() && watches_[index].parked) {
      // An idle kept-alive connection: closed by the server, most likely.
      // curl finds out itself if it takes the connection again.
      loop_.remove(socket);
      watches_[index] = Watch{};
      return;
    }
    // On an error or hang-up curl polls the socket itself, as it would
    // without a hint.
    int mask = 0;
    if ((events & (EPOLLERR | EPOLLHUP)) == 0) {
      mask = ((events & EPOLLIN) != 0 ? CURL_CSELECT_IN : 0) |
             ((events & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0);
    }
    int running = 0;
    api_.multi_socket_action(multi_, socket, mask, &running);
    after_action();
  }

  // The loop timer: curl's timer, read deadlines.
  void on_timer() {
    timer_ = {};
    if (timer_armed_ && timer_at_ <= Clock::now()) {
      timer_changed_ = false;
      int running = 0;
      api_.multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      // curl reports a timer only when it changes; an unchanged one was
      // not due yet by curl's clock (it counts whole milliseconds).
      if (!timer_changed_) timer_at_ = Clock::now() + std::chrono::milliseconds(1);
    }
    collect();
    expire();
    arm_timer();
  }

  // Takes the exchanges sent from other threads.
  void take_queue() {
    {
      std::lock_guard lock(mutex_);
      if (incoming_.empty()) {
        incoming_.swap(queue_);
      } else {
        std::move(queue_.begin(), queue_.end(), std::back_inserter(incoming_));
        queue_.clear();
      }
    }
    begin_incoming();
  }

  // A few new exchanges per pass, so that connections opened in the last
  // pass send their requests before many more are opened.
  void begin_incoming() {
    size_t end = std::min(incoming_.size(), begun_ + kBeginPerRound);
    for (; begun_ < end; ++begun_) begin(std::move(incoming_[begun_]));
    if (begun_ == incoming_.size()) {
      incoming_.clear();
      begun_ = 0;
    } else {
      loop_.post([this] { begin_incoming(); });
    }
    after_action();
  }

  // After curl ran: completions, then the timer for what is left.
  void after_action() {
    collect();
    arm_timer();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = api_.multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      api_.easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      finish(transfer, message->data.result);
    }
  }

  // Keeps one loop timer at or before the earlier of curl's timer and the
  // nearest read deadline. Deadlines only move later, so a timer that is
  // already early enough stays: at worst it fires early and is set again.
  void arm_timer() {
    Clock::time_point until = Clock::time_point::max();
    if (timer_armed_) until = timer_at_;
    if (active_.head != nullptr) until = std::min(until, active_.head->deadline);
    if (until == Clock::time_point::max()) return;
    if (timer_) {
      if (timer_.when <= until) return;
      loop_.cancel_timer(timer_);
    }
    timer_ = loop_.add_timer(until, [this] { on_timer(); });
  }
  // Validates and sets up one exchange and hands it to the multi handle.
  void begin(std::unique_ptr<Transfer> owned) {
    Transfer& t = *owned;
    const Request& request = t.request;
    if (!is_token(request.method)) {
      return fail_now(std::move(owned), make_http_error(ErrorKind::kBuilder, request.url, "invalid HTTP method"));
    }
    bool has_accept = false;
    bool has_content_type = false;
    for (const Header& header : request.headers) {
      if (!is_valid_header_name(header.name)) {
        return fail_now(std::move(owned), make_http_error(ErrorKind::kBuilder, request.url, "Invalid header name"));
      }
      if (!is_valid_header_value(header.value)) {
        return fail_now(std::move(owned), make_http_error(ErrorKind::kBuilder, request.url, "Invalid header value"));
      }
      has_accept = has_accept || iequals_ascii(header.name, "accept");
      has_content_type = has_content_type || iequals_ascii(header.name, "content-type");
    }

    if (!free_.empty()) {
      t.easy = free_.back();
      free_.pop_back();
    } else {
      t.easy = api_.easy_init();
    }
    if (t.easy == nullptr) {
      return fail_now(std::move(owned), make_http_error(ErrorKind::kBuilder, request.url, "curl_easy_init failed"));
    }

    // curl: "name;" sends an empty header, "name:" would remove it.
    auto append = [&](const char* line) { t.headers = api_.slist_append(t.headers, line); };
    for (const Header& header : request.headers) {
      line_.assign(header.name);
      if (header.value.empty()) {
        line_ += ';';
      } else {
        line_.append(": ").append(header.value);
      }
      append(line_.c_str());
    }
    if (!has_accept) append("accept: */*");
    append("Expect:");

    CURL* easy = t.easy;
    auto set = [&](CURLoption option, auto value) { api_.easy_setopt(easy, option, value); };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_ERRORBUFFER, t.error);
    set(CURLOPT_NOSIGNAL, 1L);
    // Responses are small as a rule: a 4 KiB receive buffer per transfer instead
    // of 16 KiB keeps the memory of many transfers in flight down.
    set(CURLOPT_BUFFERSIZE, 4096L);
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
      return fail_now(std::move(owned), make_http_error(ErrorKind::kRequest, request.url, "curl_multi_add_handle failed"));
    }
    active_.push_back(owned.release());
  }

  // Completes a transfer that never reached the multi handle, in a task of
  // its own so that `done` never runs inside send().
  void fail_now(std::unique_ptr<Transfer> owned, HttpError error) {
    release_handle(*owned);
    std::shared_ptr<Transfer> transfer(std::move(owned));
    loop_.post([transfer, error = std::move(error)]() mutable { deliver(*transfer, std::move(error)); });
  }

  void release_handle(Transfer& transfer) {
    if (transfer.easy != nullptr) {
      // Cleaned up as it is, not after a reset: a reset handle is no longer
      // in no-signal mode, and its cleanup would switch SIGPIPE off and on.
      if (free_.size() < kFreeHandles) {
        api_.easy_reset(transfer.easy);
        free_.push_back(transfer.easy);
      } else {
        api_.easy_cleanup(transfer.easy);
      }
      transfer.easy = nullptr;
    }
    if (transfer.headers != nullptr) {
      api_.slist_free_all(transfer.headers);
      transfer.headers = nullptr;
    }
  }

  // Takes a transfer off the multi handle and out of the active list.
  std::unique_ptr<Transfer> detach(Transfer* transfer) {
    api_.multi_remove_handle(multi_, transfer->easy);
    active_.unlink(transfer);
    return std::unique_ptr<Transfer>(transfer);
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

  // Fails every transfer whose read deadline has passed (they lead the list).
  void expire() {
    if (active_.head == nullptr) return;
    Clock::time_point now = Clock::now();
    while (active_.head != nullptr && active_.head->deadline <= now) {
      std::unique_ptr<Transfer> owned = detach(active_.head);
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

  void shut_down() {
    {
      std::lock_guard lock(mutex_);
      std::move(queue_.begin(), queue_.end(), std::back_inserter(incoming_));
      queue_.clear();
    }
    for (size_t i = begun_; i < incoming_.size(); ++i) {
      Transfer& transfer = *incoming_[i];
      deliver(transfer, make_http_error(ErrorKind::kRequest, transfer.request.url, "client shut down"));
    }
    incoming_.clear();
    begun_ = 0;
    while (active_.head != nullptr) {
      std::unique_ptr<Transfer> owned = detach(active_.head);
      release_handle(*owned);
      deliver(*owned, make_http_error(ErrorKind::kRequest, owned->request.url, "client shut down"));
    }
  }

  const CurlApi& api_;
  const ClientSettings settings_;
  EventLoop& loop_;
  std::unique_ptr<EventLoop> own_loop_;
  std::thread thread_;  // runs own_loop_
  CURLM* multi_ = nullptr;

  std::mutex mutex_;  // guards queue_
  std::vector<std::unique_ptr<Transfer>> queue_;

  // Loop thread only.
  std::vector<std::unique_ptr<Transfer>> incoming_;  // swapped with queue_, keeps its capacity
  size_t begun_ = 0;                                 // incoming_ before this are begun
  ActiveList active_;                                // owns its transfers
  std::vector<CURL*> free_;
  std::vector<Watch> watches_;  // by socket number
  bool timer_armed_ = false;    // curl's timer
  bool timer_changed_ = false;
  Clock::time_point timer_at_;
  EventLoop::TimerId timer_;  // the loop timer, while armed
  std::string line_;          // header line being built
};

EventLoop* g_event_loop = nullptr;  // set by Client::use_event_loop
std::atomic<bool> g_client_created{false};  // get() has made its one attempt

Result<std::unique_ptr<Engine>> create_engine(const ClientSettings& settings, EventLoop* loop) {
  Result<const CurlApi*> api = load_curl();
  if (!api) return std::move(api).error();
  std::unique_ptr<EventLoop> own;
  if (loop == nullptr) {
    try {
      own = std::make_unique<EventLoop>();
    } catch (const std::exception& e) {
      return make_error(std::string("cannot create the HTTP engine's event set: ") + e.what());
    }
    loop = own.get();
  }
  auto engine = std::make_unique<Engine>(**api, settings, *loop, std::move(own));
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
    append_debug_quoted(out, url);
  }
  if (!cause.empty()) {
    out += ", source: ";
    append_debug_quoted(out, cause);
  }
  out += " })";
  return out;
}

std::string Response::debug() const {
  std::string out = "Ok(Response { url: ";
  append_debug_quoted(out, url);
  out += ", status: " + std::to_string(status) + ", headers: {";
  bool first = true;
  for (const Header& header : headers) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, header.name);
    out += ": ";
    // Session cookies are credentials: never into the log.
    append_debug_quoted(out, iequals_ascii(header.name, "set-cookie") ? "***" : header.value);
  }
  out += "} })";
  return out;
}

void Client::use_event_loop(EventLoop& loop) { g_event_loop = &loop; }

bool Client::created() { return g_client_created.load(std::memory_order_acquire); }

Result<Client*> Client::get() {
  static std::once_flag once;
  static Client* client = nullptr;
  static std::string error;
  std::call_once(once, [] {
    Result<std::unique_ptr<Engine>> made = create_engine(ClientSettings{}, g_event_loop);
    if (made) {
      client = made->release();  // lives until the process ends
    } else {
      error = made.error().message;
    }
    g_client_created.store(true, std::memory_order_release);
  });
  if (client == nullptr) return make_error(error);
  return client;
}

namespace {

Result<std::shared_ptr<Client>> share(Result<std::unique_ptr<Engine>> made) {
  if (!made) return std::move(made).error();
  return std::shared_ptr<Client>(made->release(), [](Client* client) {
    delete static_cast<Engine*>(client);
  });
}

}  // namespace

Result<std::shared_ptr<Client>> make_client(const ClientSettings& settings) {
  return share(create_engine(settings, nullptr));
}

Result<std::shared_ptr<Client>> make_client(const ClientSettings& settings, EventLoop& loop) {
  return share(create_engine(settings, &loop));
}

}  // namespace veltrane::http
