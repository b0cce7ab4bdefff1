#include "common/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/log.h"

namespace veltrane {
namespace {

constexpr int kMaxEvents = 256;
// The eventfd's tag in the epoll set: no descriptor's tag has generation 0.
constexpr std::uint64_t kWakeTag = 0;

thread_local const EventLoop* t_running = nullptr;

std::uint64_t tag_of(int fd, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

EventLoop::EventLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    int error = errno;
    ::close(epoll_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
    int error = errno;
    ::close(wake_fd_);
    ::close(epoll_);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  ::close(wake_fd_);
  ::close(epoll_);
}

bool EventLoop::add(int fd, std::uint32_t events, FdCallback callback) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  auto index = static_cast<std::size_t>(fd);
  if (index < slots_.size() && slots_[index].generation != 0) {
    errno = EEXIST;
    return false;
  }
  std::uint32_t generation = next_generation_++;
  if (next_generation_ == 0) next_generation_ = 1;
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag_of(fd, generation);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  if (index >= slots_.size()) slots_.resize(index + 1);
  slots_[index] = Slot{std::make_unique<FdCallback>(std::move(callback)), generation};
  return true;
}

bool EventLoop::modify(int fd, std::uint32_t events) {
  if (!watching(fd)) {
    errno = ENOENT;
    return false;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag_of(fd, slots_[static_cast<std::size_t>(fd)].generation);
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::remove(int fd) {
  if (!watching(fd)) return;
  Slot& slot = slots_[static_cast<std::size_t>(fd)];
  // The descriptor may be closed already, which took it out of the set.
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  slot.generation = 0;
  // It may be the callback running now: destroyed after the pass.
  retired_.push_back(std::move(slot.callback));
}

bool EventLoop::watching(int fd) const {
  return fd >= 0 && static_cast<std::size_t>(fd) < slots_.size() &&
         slots_[static_cast<std::size_t>(fd)].generation != 0;
}

EventLoop::TimerId EventLoop::add_timer(Clock::time_point when, std::function<void()> fn) {
  TimerId id{when, next_timer_++};
  if (spare_timer_.empty()) {
    timers_.emplace(std::make_pair(when, id.seq), std::move(fn));
    return id;
  }
  spare_timer_.key() = std::make_pair(when, id.seq);
  spare_timer_.mapped() = std::move(fn);
  timers_.insert(std::move(spare_timer_));
  return id;
}

bool EventLoop::cancel_timer(TimerId id) {
  if (!id) return false;
  auto it = timers_.find(std::make_pair(id.when, id.seq));
  if (it == timers_.end()) return false;
  keep_spare(timers_.extract(it));
  return true;
}

void EventLoop::keep_spare(Timers::node_type node) {
  if (!spare_timer_.empty()) return;
  node.mapped() = nullptr;
  spare_timer_ = std::move(node);
}

void EventLoop::post(std::function<void()> fn) {
  bool first;
  {
    std::lock_guard guard(mutex_);
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  // The loop looks at the queue before it sleeps, so a post from inside a
  // pass, or one behind another that has signalled, needs no wake-up.
  if (first && !in_loop_thread()) wake();
}

EventLoop::SignalId EventLoop::add_signal(std::function<void()> fn) {
  std::lock_guard guard(mutex_);
  const std::size_t id = signal_count_.load(std::memory_order_relaxed);
  if (id == kMaxSignals) throw std::length_error("EventLoop: too many signals");
  signals_[id] = std::make_unique<Signal>(std::move(fn));
  signal_count_.store(id + 1, std::memory_order_release);
  return id;
}

void EventLoop::raise(SignalId id) noexcept {
  // The entry was made before its id was handed out, and never changes.
  Signal& signal = *signals_[id];
  if (signal.raised.exchange(true, std::memory_order_acq_rel)) return;
  if (!signals_raised_.exchange(true, std::memory_order_acq_rel) && !in_loop_thread()) wake();
}

void EventLoop::run_signals() {
  if (!signals_raised_.exchange(false, std::memory_order_acq_rel)) return;
  const std::size_t count = signal_count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count && !stopped(); ++i) {
    if (signals_[i]->raised.exchange(false, std::memory_order_acq_rel)) signals_[i]->fn();
  }
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is about to overflow, which is readable too.
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::stop() {
  stop_.store(true, std::memory_order_release);
  if (!in_loop_thread()) wake();
}

bool EventLoop::in_loop_thread() const { return t_running == this; }

int EventLoop::wait_timeout_ms() {
  if (signals_raised_.load(std::memory_order_acquire)) return 0;
  {
    std::lock_guard guard(mutex_);
    if (!posted_.empty()) return 0;
  }
  if (timers_.empty()) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60 * 60 * 1000));
}

void EventLoop::dispatch_fd(std::uint64_t tag, std::uint32_t events) {
  if (tag == kWakeTag) {
    std::uint64_t count;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    return;
  }
  auto index = static_cast<std::size_t>(tag & 0xffffffffu);
  auto generation = static_cast<std::uint32_t>(tag >> 32);
  // Removed (and maybe listed again) since epoll reported it: stale.
  if (index >= slots_.size() || slots_[index].generation != generation) return;
  (*slots_[index].callback)(events);
}

void EventLoop::run_timers() {
  if (timers_.empty()) return;
  const Clock::time_point now = Clock::now();
  // Timers added by the callbacks of this round wait for the next pass.
  const std::uint64_t last = next_timer_;
  while (!timers_.empty() && !stopped()) {
    auto first = timers_.begin();
    if (first->first.first > now || first->first.second >= last) break;
    std::function<void()> fn = std::move(first->second);
    keep_spare(timers_.extract(first));
    fn();
  }
}

void EventLoop::run_posted() {
  {
    std::lock_guard guard(mutex_);
    if (posted_.empty()) return;
    running_.swap(posted_);
  }
  for (std::size_t i = 0; i < running_.size() && !stopped(); ++i) running_[i]();
  running_.clear();
}

void EventLoop::run() {
  const EventLoop* outer = t_running;
  t_running = this;
  struct Restore {
    const EventLoop* outer;
    ~Restore() { t_running = outer; }
  } restore{outer};

  epoll_event events[kMaxEvents];
  while (!stopped()) {
    int count = ::epoll_wait(epoll_, events, kMaxEvents, wait_timeout_ms());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "epoll_wait");
    }
    LogBatch batch;  // the log lines of this pass go out in one write
    // Signals raised while the loop slept first (they came before whatever
    // the descriptors report now), then those raised during the pass.
    run_signals();
    for (int i = 0; i < count && !stopped(); ++i) dispatch_fd(events[i].data.u64, events[i].events);
    run_timers();
    run_posted();
    run_signals();
    retired_.clear();
  }
}

}  // namespace veltrane
