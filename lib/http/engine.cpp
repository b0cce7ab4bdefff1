#include "http/internal/engine.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>

namespace veltrane::http {
namespace {

// Reset easy handles kept for the next exchanges.
constexpr std::size_t kFreeHandles = 64;
// New exchanges begun per pass, so that connections opened in the last pass
// send their requests before many more are opened.
constexpr std::size_t kBeginPerRound = 64;
// Idle connections kept at least. curl keeps 4 per exchange in flight, which
// with one exchange at a time is 4: a few backends that went away would then
// push a live connection out (curl picks the least recently used to the
// millisecond, so among connections used in the same millisecond any one).
constexpr long kMinConnectionCache = 16;

// The connection cap of `settings`, sized from the open-file limit when
// not given.
std::size_t max_connections_of(const ClientSettings& settings) {
  if (settings.max_connections > 0) return settings.max_connections;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return connection_cap(1024);
  return connection_cap(limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur);
}

}  // namespace

Result<std::unique_ptr<Engine>> Engine::create(const ClientSettings& settings, EventLoop* loop) {
  Result<const CurlApi*> api = load_curl();
  if (!api) return std::move(api).error();
  std::unique_ptr<EventLoop> own;
  std::unique_ptr<Engine> engine;
  try {
    if (loop == nullptr) {
      own = std::make_unique<EventLoop>();
      loop = own.get();
    }
    engine.reset(new Engine(**api, settings, *loop, std::move(own)));
  } catch (const std::exception& e) {
    return make_error(std::string("cannot create the HTTP engine: ") + e.what());
  }
  if (Result<void> started = engine->start(); !started) return std::move(started).error();
  return engine;
}

Engine::Engine(const CurlApi& api, const ClientSettings& settings, EventLoop& loop,
               std::unique_ptr<EventLoop> own_loop)
    : api_(api),
      settings_(settings),
      max_connections_(max_connections_of(settings)),
      loop_(loop),
      own_loop_(std::move(own_loop)) {
  free_.reserve(kFreeHandles);  // release_handle() never needs to grow it
}

Result<void> Engine::start() {
  multi_ = api_.multi_init();
  if (multi_ == nullptr) {
    return make_error("cannot create the HTTP client (curl_multi_init failed)");
  }
  api_.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_curl_socket);
  api_.multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  api_.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_curl_timer);
  api_.multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  // Never reached by exchanges (the engine starts no more than this many),
  // so curl closes an idle connection to make room rather than queue.
  api_.multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_connections_));
  update_connection_cache();
  if (own_loop_ != nullptr) {
    try {
      thread_ = std::thread([this] { loop_.run(); });
    } catch (const std::exception& e) {
      return make_error(std::string("cannot start the HTTP engine thread: ") + e.what());
    }
  }
  return {};
}

Engine::~Engine() {
  alive_.reset();
  if (thread_.joinable()) {
    loop_.stop();
    thread_.join();
  }
  shut_down();
  for (CURL* easy : free_) api_.easy_cleanup(easy);
  // Cleaning up may still report sockets.
  if (multi_ != nullptr) api_.multi_cleanup(multi_);
  for (std::size_t socket = 0; socket < watches_.size(); ++socket) {
    if (watches_[socket].listed) loop_.remove(static_cast<int>(socket));
  }
  if (timer_) loop_.cancel_timer(timer_);
}

void Engine::post(void (Engine::*step)()) {
  loop_.post([this, step, alive = std::weak_ptr<char>(alive_)] {
    if (alive.expired()) return;
    try {
      (this->*step)();
    } catch (...) {
      // Out of memory at worst: the next event of the loop carries on.
    }
  });
}

// ---- taking exchanges in ---------------------------------------------------------

void Engine::send(Request request, std::function<void(Outcome)> done) noexcept {
  std::unique_ptr<Transfer> transfer;
  try {
    transfer = std::make_unique<Transfer>(api_, std::move(request), std::move(done), settings_);
  } catch (...) {
    // Nothing was moved out of `done` when the allocation failed.
    try {
      if (done) done(HttpError{ErrorKind::kOutOfMemory, {}, {}});
    } catch (...) {
    }
    return;
  }
  if (loop_.in_loop_thread() && incoming_.empty() && !shutting_down_) {
    // Completions are left to the loop's next callbacks, so `done` never
    // runs inside send().
    begin(std::move(transfer));
    try {
      arm_timer();
    } catch (...) {
    }
    return;
  }
  bool first = false;
  try {
    std::lock_guard lock(mutex_);
    first = queue_.empty();
    queue_.push_back(std::move(transfer));
  } catch (...) {
    transfer->complete(HttpError{ErrorKind::kOutOfMemory, {}, {}});
    return;
  }
  // Only the first of a batch posts: the task takes the whole queue.
  if (!first) return;
  try {
    post(&Engine::take_queue);
  } catch (...) {
    // No task will take the queue: answer what it holds now.
    std::vector<std::unique_ptr<Transfer>> stranded;
    {
      std::lock_guard lock(mutex_);
      stranded.swap(queue_);
    }
    for (auto& queued : stranded) queued->complete(HttpError{ErrorKind::kOutOfMemory, {}, {}});
  }
}

void Engine::take_queue() {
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

void Engine::begin_incoming() {
  std::size_t end = std::min(incoming_.size(), begun_ + kBeginPerRound);
  for (; begun_ < end; ++begun_) begin(std::move(incoming_[begun_]));
  if (begun_ == incoming_.size()) {
    incoming_.clear();
    begun_ = 0;
  } else {
    post(&Engine::begin_incoming);
  }
  after_action();
}

// Starts the exchange, or queues it behind the others while the engine is
// at its connection cap.
void Engine::begin(std::unique_ptr<Transfer> owned) noexcept {
  if (in_flight_ < max_connections_ && waiting_.empty()) return start_transfer(std::move(owned));
  if (std::optional<HttpError> refusal = owned->check()) {
    return refuse(std::move(owned), std::move(*refusal));
  }
  try {
    waiting_.push_back(std::move(owned));
  } catch (...) {
    refuse(std::move(owned), HttpError{ErrorKind::kOutOfMemory, {}, {}});
  }
}

// Starts waiting exchanges while there is room.
void Engine::start_waiting() noexcept {
  while (!waiting_.empty() && in_flight_ < max_connections_ && !shutting_down_) {
    std::unique_ptr<Transfer> next = std::move(waiting_.front());
    waiting_.pop_front();
    start_transfer(std::move(next));
  }
}

void Engine::start_transfer(std::unique_ptr<Transfer> owned) noexcept {
  Transfer& transfer = *owned;
  std::optional<HttpError> refusal;
  try {
    refusal = transfer.check();
    const std::string& url = transfer.request().url;
    CURL* easy = nullptr;
    if (!refusal) {
      easy = take_free_handle();
      if (easy == nullptr) refusal = HttpError{ErrorKind::kBuilder, url, "curl_easy_init failed"};
    }
    if (!refusal && !transfer.set_up(easy)) {
      refusal = HttpError{ErrorKind::kOutOfMemory, url, "cannot build the header list"};
    }
    if (!refusal && api_.multi_add_handle(multi_, easy) != CURLM_OK) {
      refusal = HttpError{ErrorKind::kRequest, url, "curl_multi_add_handle failed"};
    }
  } catch (...) {
    refusal = HttpError{ErrorKind::kOutOfMemory, {}, {}};
  }
  if (refusal) return refuse(std::move(owned), std::move(*refusal));
  deadlines_.start(*owned.release());
  ++in_flight_;
  update_connection_cache();
}

// The answer comes in a task of its own, so that `done` never runs inside
// send(). Should even that fail, the Transfer answers as it is destroyed.
void Engine::refuse(std::unique_ptr<Transfer> owned, HttpError error) noexcept {
  release_handle(*owned);
  try {
    refused_.push_back(Refused{std::move(owned), std::move(error)});
    if (refused_.size() == 1) post(&Engine::tell_refused);
  } catch (...) {
    // No task will tell them: tell them now.
    tell_refused();
  }
}

void Engine::tell_refused() noexcept {
  std::vector<Refused> refused;
  refused.swap(refused_);
  for (Refused& entry : refused) entry.transfer->complete(std::move(entry.error));
}

// ---- curl's socket interface ------------------------------------------------------

int Engine::on_curl_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto& engine = *static_cast<Engine*>(self);
  try {
    engine.watch(socket, what);
  } catch (...) {
    // Unwatched, the exchange ends at its read deadline. (Answering -1 would
    // make curl give up the whole multi handle.)
  }
  return 0;
}

int Engine::on_curl_timer(CURLM*, long timeout_ms, void* self) {
  auto& engine = *static_cast<Engine*>(self);
  engine.curl_timer_armed_ = timeout_ms >= 0;
  engine.curl_timer_at_ = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0L));
  engine.curl_timer_changed_ = true;
  return 0;
}

// curl opens its connection sockets through here (as it would itself) and
// closes them through on_close_socket, so the engine hears of their end.
// A socket opened here starts with no watch: its number may have served a
// socket that curl closed without telling (its resolver's), whose watch the
// kernel dropped with it.
curl_socket_t Engine::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto& engine = *static_cast<Engine*>(self);
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket < 0) return CURL_SOCKET_BAD;
  try {
    auto index = static_cast<std::size_t>(socket);
    if (index >= engine.watches_.size()) engine.watches_.resize(index + 1);
    if (engine.watches_[index].listed) engine.loop_.remove(socket);
    engine.watches_[index] = Watch{};
    engine.watches_[index].close_heard = true;
  } catch (...) {
    // Not marked: its watch is dropped, never parked, when curl lets go.
  }
  return socket;
}

// The loop stops watching a socket before curl closes it, so a watch never
// outlives a socket whose close the engine hears of.
int Engine::on_close_socket(void* self, curl_socket_t socket) {
  auto& engine = *static_cast<Engine*>(self);
  auto index = static_cast<std::size_t>(socket);
  if (socket >= 0 && index < engine.watches_.size()) {
    if (engine.watches_[index].listed) engine.loop_.remove(socket);
    engine.watches_[index] = Watch{};
  }
  return ::close(socket);
}

void Engine::unwatch(curl_socket_t socket) {
  Watch& watch = watches_[static_cast<std::size_t>(socket)];
  if (watch.listed) loop_.remove(socket);
  watch = Watch{false, false, 0, watch.close_heard};
}

// Keeps the loop's watch in line with what curl wants from a socket. A
// connection socket that curl lets go of stays listed (parked) until it
// turns readable or curl wants it again, which spares a DEL and an ADD for
// every exchange on a kept-alive connection, and a MOD when curl wants what
// it was watched for: its close would have ended the watch. Other sockets
// (the resolver's, which curl closes by itself) are unwatched at once.
void Engine::watch(curl_socket_t socket, int what) {
  if (socket < 0) return;
  auto index = static_cast<std::size_t>(socket);
  if (index >= watches_.size()) watches_.resize(index + 1);
  Watch& watch = watches_[index];
  if (what == CURL_POLL_REMOVE) {
    if (watch.close_heard) {
      watch.parked = watch.listed;
    } else {
      unwatch(socket);
    }
    return;
  }
  std::uint32_t events =
      ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  if (watch.listed && watch.events == events) {
    watch.parked = false;
    return;
  }
  if (watch.listed && loop_.modify(socket, events)) {
    watch.events = events;
    watch.parked = false;
    return;
  }
  unwatch(socket);
  // Should the loop refuse the socket, the exchange ends at its read deadline.
  if (loop_.add(socket, events,
                [this, socket](std::uint32_t ready) { on_socket_ready(socket, ready); })) {
    watch.listed = true;
    watch.events = events;
  }
}

void Engine::on_socket_ready(int socket, std::uint32_t events) {
  auto index = static_cast<std::size_t>(socket);
  if (index < watches_.size() && watches_[index].parked) {
    // An idle kept-alive connection: closed by the server, most likely.
    // curl finds out itself if it takes the connection again.
    unwatch(socket);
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
  try {
    after_action();
  } catch (...) {
  }
}

// The loop timer: curl's timer, read deadlines.
void Engine::on_timer() {
  timer_ = {};
  if (curl_timer_armed_ && curl_timer_at_ <= Clock::now()) {
    curl_timer_changed_ = false;
    int running = 0;
    api_.multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    // curl reports a timer only when it changes; an unchanged one was
    // not due yet by curl's clock (it counts whole milliseconds).
    if (!curl_timer_changed_) curl_timer_at_ = Clock::now() + std::chrono::milliseconds(1);
  }
  try {
    collect();
    expire();
    arm_timer();
  } catch (...) {
  }
}

// After curl ran: completions, then the timer for what is left.
void Engine::after_action() {
  collect();
  arm_timer();
}

// ---- completions ------------------------------------------------------------------

void Engine::collect() {
  int left = 0;
  while (CURLMsg* message = api_.multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    api_.easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    CURLcode code = message->data.result;
    if (transfer->next_hop(code)) {
      if (resend(*transfer)) continue;
      code = CURLE_FAILED_INIT;
    }
    finish(*transfer, transfer->finished(code));
  }
}

// Gives curl the next hop of a redirected exchange, on the same handle.
bool Engine::resend(Transfer& transfer) noexcept {
  api_.multi_remove_handle(multi_, transfer.easy());
  if (api_.multi_add_handle(multi_, transfer.easy()) != CURLM_OK) return false;
  deadlines_.restart(transfer);
  return true;
}

// Fails every exchange whose read deadline has passed (they lead the list).
void Engine::expire() {
  const Clock::time_point now = Clock::now();
  while (Transfer* transfer = deadlines_.first()) {
    if (transfer->deadline() > now) break;
    finish(*transfer, transfer->timed_out());
  }
}

// Keeps one loop timer at or before the earlier of curl's timer and the
// nearest read deadline. Deadlines only move later, so a timer that is
// already early enough stays: at worst it fires early and is set again.
void Engine::arm_timer() {
  Clock::time_point until = Clock::time_point::max();
  if (curl_timer_armed_) until = curl_timer_at_;
  if (Transfer* first = deadlines_.first()) until = std::min(until, first->deadline());
  if (until == Clock::time_point::max()) return;
  if (timer_) {
    if (timer_.when <= until) return;
    loop_.cancel_timer(timer_);
    timer_ = {};
  }
  timer_ = loop_.add_timer(until, [this] { on_timer(); });
}

// Takes an exchange off the multi handle and out of the deadline list, gives
// its handle back, then answers it with `outcome` (made while the handle
// still told about the exchange).
void Engine::finish(Transfer& transfer, Outcome outcome) noexcept {
  std::unique_ptr<Transfer> owned(&transfer);
  api_.multi_remove_handle(multi_, transfer.easy());
  deadlines_.remove(transfer);
  --in_flight_;
  release_handle(transfer);
  start_waiting();
  transfer.complete(std::move(outcome));
}

CURL* Engine::take_free_handle() {
  if (!free_.empty()) {
    CURL* easy = free_.back();
    free_.pop_back();
    return easy;
  }
  CURL* easy = api_.easy_init();
  if (easy == nullptr) return nullptr;
  Transfer::set_handle_options(api_, easy, settings_);
  api_.easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
  api_.easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  api_.easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
  api_.easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  return easy;
}

void Engine::release_handle(Transfer& transfer) noexcept {
  CURL* easy = transfer.release_easy();
  if (easy == nullptr) return;
  // Kept with the options every exchange shares (Transfer::release_easy
  // undid the rest), so the next exchange sets only its own.
  if (free_.size() < kFreeHandles) {
    free_.push_back(easy);
  } else {
    api_.easy_cleanup(easy);
  }
}

// curl's cache of idle connections: 4 per exchange in flight (curl's own
// rule), never fewer than kMinConnectionCache, within the cap. It only grows:
// the exchanges in flight come and go within a pass, and a cache that shrank
// with them would close the connections that the next requests want (curl
// closes idle connections itself once they have idled for two minutes).
void Engine::update_connection_cache() {
  long wanted = std::min(std::max(kMinConnectionCache, 4 * static_cast<long>(in_flight_)),
                         static_cast<long>(max_connections_));
  if (wanted <= connection_cache_) return;
  api_.multi_setopt(multi_, CURLMOPT_MAXCONNECTS, wanted);
  connection_cache_ = wanted;
}

// Answers every exchange not answered yet, until callbacks stop sending.
void Engine::shut_down() noexcept {
  shutting_down_ = true;
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> queued;
    {
      std::lock_guard lock(mutex_);
      queued.swap(queue_);
    }
    std::vector<std::unique_ptr<Transfer>> waiting;
    waiting.swap(incoming_);
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(begun_));
    begun_ = 0;
    std::vector<Refused> refused;
    refused.swap(refused_);
    if (queued.empty() && waiting.empty() && waiting_.empty() && refused.empty() &&
        deadlines_.first() == nullptr) {
      return;
    }
    for (Refused& entry : refused) entry.transfer->complete(std::move(entry.error));
    for (auto* list : {&waiting, &queued}) {
      for (auto& transfer : *list) transfer->complete(transfer->abandoned());
    }
    // Callbacks send nothing onto waiting_ meanwhile: while shutting down,
    // send() queues (taken by the next round).
    while (!waiting_.empty()) {
      std::unique_ptr<Transfer> transfer = std::move(waiting_.front());
      waiting_.pop_front();
      transfer->complete(transfer->abandoned());
    }
    while (Transfer* transfer = deadlines_.first()) finish(*transfer, transfer->abandoned());
  }
}

}  // namespace veltrane::http
