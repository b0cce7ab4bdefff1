// A single-thread reactor over epoll: file descriptors with callbacks,
// one-shot timers on the steady clock, and tasks posted from any thread.
//
// One pass of run(): wait for the first ready descriptor, due timer, posted
// task or raised signal; run the signals raised so far, call the callbacks
// of the ready descriptors (level-triggered, as epoll reports them), then the
// due timers (earliest first), then the tasks posted so far (in order), then
// the signals raised meanwhile. run() returns once stop() was called, without
// calling any further callback of the pass; stop() is sticky (a later run()
// returns at once), so a loop runs once.
//
// Thread-safety: post(), stop() and in_loop_thread() from any thread. add(),
// modify(), remove(), add_timer() and cancel_timer() on the loop thread while
// run() runs, or from one thread at a time while it does not (before it starts
// or after it ended). Callbacks run on the loop thread and may use every
// operation, including removing their own descriptor or cancelling any timer.
// Callbacks must not throw (an escaping exception ends run() with it).
//
// post() writes the wake-up eventfd only when it finds the queue empty and is
// not called on the loop thread, so a burst of posts costs one wake-up and a
// post from a callback costs none. raise() does the same for signals: every
// hand-over to the loop goes through this one wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace veltrane {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP...).
  using FdCallback = std::function<void(std::uint32_t events)>;

  // Names one timer; a default-constructed id names none.
  struct TimerId {
    Clock::time_point when{};
    std::uint64_t seq = 0;
    explicit operator bool() const { return seq != 0; }
  };

  // Throws std::system_error when no epoll set or eventfd can be created.
  EventLoop();
  // Destroys pending callbacks, timers and tasks without running them.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT...). False, with errno set,
  // when epoll refuses it (EPERM for a regular file, EEXIST when listed).
  bool add(int fd, std::uint32_t events, FdCallback callback);
  // Changes the events of a listed descriptor; false, with errno, on failure.
  bool modify(int fd, std::uint32_t events);
  // Stops watching `fd` (no effect when not listed). Call before closing it.
  // Events already reported for it in this pass are not delivered.
  void remove(int fd);
  bool watching(int fd) const;

  // Runs `fn` once at `when` (at the first pass after it).
  TimerId add_timer(Clock::time_point when, std::function<void()> fn);
  // False when the timer has run or was cancelled already.
  bool cancel_timer(TimerId id);

  // Runs `fn` on the loop thread in a later pass (in this pass when posted
  // from the loop thread before the pass reached its posted tasks).
  void post(std::function<void()> fn);

  // A task registered once and run on demand: raise() asks the loop to run
  // it, from any thread, without allocating or throwing. The asks made
  // before it runs are run once: at the start of the next pass (before the
  // descriptors' callbacks), or, when asked during a pass, at its end (after
  // the posted tasks). They wake the loop as a post does (at most once for
  // any number of asks).
  using SignalId = std::size_t;
  // At most kMaxSignals per loop. Thread-safe; throws std::length_error
  // beyond them, otherwise only std::bad_alloc.
  static constexpr std::size_t kMaxSignals = 8;
  SignalId add_signal(std::function<void()> fn);
  void raise(SignalId id) noexcept;

  // Serves on the calling thread until stop().
  void run();
  void stop();
  bool stopped() const { return stop_.load(std::memory_order_acquire); }

  // True on the thread inside run().
  bool in_loop_thread() const;

 private:
  struct Slot {
    // Boxed, so that a callback removed while it runs stays where it is.
    std::unique_ptr<FdCallback> callback;
    std::uint32_t generation = 0;  // 0: not listed
  };

  using Timers = std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>>;

  int wait_timeout_ms();
  void dispatch_fd(std::uint64_t tag, std::uint32_t events);
  void run_timers();
  void keep_spare(Timers::node_type node);
  void run_posted();
  void run_signals();
  void wake();

  int epoll_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};

  // Loop thread.
  std::vector<Slot> slots_;  // by descriptor
  std::uint32_t next_generation_ = 1;
  std::vector<std::unique_ptr<FdCallback>> retired_;  // removed during a pass, destroyed after it
  Timers timers_;
  // The node of the last timer that ran or was cancelled, for the next one:
  // a loop that re-arms one timer per exchange allocates none for it.
  Timers::node_type spare_timer_;
  std::uint64_t next_timer_ = 1;
  std::vector<std::function<void()>> running_;  // posted tasks of this pass

  std::mutex mutex_;  // guards posted_ and the growth of signals_
  std::vector<std::function<void()>> posted_;

  struct Signal {
    explicit Signal(std::function<void()> f) : fn(std::move(f)) {}
    std::function<void()> fn;
    std::atomic<bool> raised{false};
  };
  // Filled in order under mutex_ and never removed, so raise() reaches an
  // entry without the lock.
  std::unique_ptr<Signal> signals_[kMaxSignals];
  std::atomic<std::size_t> signal_count_{0};
  std::atomic<bool> signals_raised_{false};
};

}  // namespace veltrane
