// The epoll reactor: descriptor callbacks, timers, posted tasks, stopping.
#include "common/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrane {
namespace {

using std::chrono::milliseconds;

// Waits until thread `tid` of this process sleeps in epoll_wait, as /proc
// shows it; false when it is not seen there within 10 s, nothing when /proc
// does not show system calls.
std::optional<bool> wait_until_in_epoll_wait(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  if (!std::ifstream(path)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    // "NUMBER ARGS..." while blocked in a system call, "running" otherwise.
    std::ifstream file(path);
    long number = -1;
    if (file >> number) {
#ifdef SYS_epoll_wait
      if (number == SYS_epoll_wait) return true;
#endif
      if (number == SYS_epoll_pwait) return true;
    }
    std::this_thread::sleep_for(milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int read_end() const { return fds[0]; }
  void put(char c) const { EXPECT_EQ(::write(fds[1], &c, 1), 1); }
  char take() const {
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    return c;
  }
  int fds[2];
};

TEST(EventLoop, DescriptorCallbacksFollowAddModifyAndRemove) {
  EventLoop loop;
  Pipe a, b;
  std::string seen;
  ASSERT_TRUE(loop.add(a.read_end(), EPOLLIN, [&](std::uint32_t events) {
    EXPECT_NE(events & EPOLLIN, 0u);
    seen += a.take();
    if (seen.back() == '2') {
      // Removing itself and a descriptor already reported in this pass.
      loop.remove(a.read_end());
      loop.remove(b.read_end());
      loop.post([&] { loop.stop(); });
    }
  }));
  ASSERT_TRUE(loop.add(b.read_end(), EPOLLIN, [&](std::uint32_t) { seen += b.take(); }));
  EXPECT_FALSE(loop.add(a.read_end(), EPOLLIN, [](std::uint32_t) {}));
  EXPECT_EQ(errno, EEXIST);

  // b is not watched for input for now: only a is served.
  ASSERT_TRUE(loop.modify(b.read_end(), 0));
  a.put('1');
  b.put('x');
  loop.post([&] {
    EXPECT_EQ(seen, "1");
    EXPECT_TRUE(loop.modify(b.read_end(), EPOLLIN));
    a.put('2');
  });
  loop.run();
  // a and b were ready together; whichever came second was never called.
  EXPECT_TRUE(seen == "12" || seen == "1x2") << seen;
  EXPECT_FALSE(loop.watching(a.read_end()));
  EXPECT_FALSE(loop.watching(b.read_end()));
}

TEST(EventLoop, RegularFilesAreRefused) {
  EventLoop loop;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(loop.add(fileno(file), EPOLLIN, [](std::uint32_t) {}));
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(loop.watching(fileno(file)));
  std::fclose(file);
}

TEST(EventLoop, TimersRunInTimeOrderUnlessCancelled) {
  EventLoop loop;
  const auto start = EventLoop::Clock::now();
  std::vector<int> order;
  loop.add_timer(start + milliseconds(30), [&] {
    order.push_back(30);
    loop.stop();
  });
  loop.add_timer(start + milliseconds(10), [&] { order.push_back(10); });
  EventLoop::TimerId cancelled =
      loop.add_timer(start + milliseconds(5), [&] { order.push_back(5); });
  EventLoop::TimerId fired = loop.add_timer(start, [&] {
    order.push_back(0);
    // A due timer added from a timer waits for the next pass, once.
    loop.add_timer(start, [&] { order.push_back(1); });
  });
  EXPECT_TRUE(loop.cancel_timer(cancelled));
  EXPECT_FALSE(loop.cancel_timer(cancelled));
  EXPECT_FALSE(loop.cancel_timer(EventLoop::TimerId{}));
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 10, 30}));
  EXPECT_FALSE(loop.cancel_timer(fired));
  // A timer never fires before its time (only a lower bound: how much later
  // depends on the machine's load).
  EXPECT_GE(EventLoop::Clock::now() - start, milliseconds(30));
}

// A timer's callback, and what it holds, goes as soon as the timer runs or is
// cancelled, however timers are kept for reuse.
TEST(EventLoop, TimersLetGoOfTheirCallbacksOnceRunOrCancelled) {
  EventLoop loop;
  auto held = std::make_shared<int>(0);
  EventLoop::TimerId cancelled = loop.add_timer(EventLoop::Clock::now(), [held] {});
  ASSERT_TRUE(loop.cancel_timer(cancelled));
  EXPECT_EQ(held.use_count(), 1);
  std::vector<int> order;
  for (int round = 0; round < 3; ++round) {
    loop.add_timer(EventLoop::Clock::now(), [held, round, &order, &loop] {
      order.push_back(round);
      if (round < 2) {
        loop.add_timer(EventLoop::Clock::now(),
                       [held, round, &order] { order.push_back(10 + round); });
      } else {
        loop.add_timer(EventLoop::Clock::now(), [&loop] { loop.stop(); });
      }
    });
  }
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 10, 11}));
  EXPECT_EQ(held.use_count(), 1);
}

TEST(EventLoop, PostedTasksRunOnTheLoopThreadInOrder) {
  EventLoop loop;
  EXPECT_FALSE(loop.in_loop_thread());
  constexpr int kPerThread = 2000;
  std::vector<int> seen;  // loop thread only
  std::atomic<bool> off_thread{false};
  std::thread loop_thread([&] { loop.run(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        loop.post([&, t, i] {
          if (!loop.in_loop_thread()) off_thread = true;
          seen.push_back(t * kPerThread + i);
          // A post from the loop thread runs too, without a wake-up.
          if (i == kPerThread - 1) loop.post([&] { seen.push_back(-1); });
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // Every poster's last task is queued before this one, and each posts its
  // -1 as it runs: a task that this one posts in turn comes after both.
  std::promise<void> drained;
  loop.post([&] { loop.post([&] { drained.set_value(); }); });
  EXPECT_EQ(drained.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  loop.stop();
  loop_thread.join();
  EXPECT_FALSE(off_thread);
  ASSERT_EQ(seen.size(), 2u * kPerThread + 2);
  // Each poster's tasks keep their order.
  int last[2] = {-1, -1};
  for (int n : seen) {
    if (n < 0) continue;
    int t = n / kPerThread;
    EXPECT_GT(n, last[t]);
    last[t] = n;
  }
}

TEST(EventLoop, SignalsRunOnceForTheAsksBeforeThemAndNeverGetLost) {
  EventLoop loop;
  std::atomic<int> runs{0};
  std::atomic<int> asked{0};
  std::atomic<int> seen{0};  // asks made before the latest run began
  EventLoop::SignalId signal = loop.add_signal([&] {
    seen = asked.load();
    ++runs;
  });
  // Asked before the loop runs, twice: one run.
  loop.raise(signal);
  loop.raise(signal);
  std::promise<void> first;
  loop.post([&] { first.set_value(); });
  std::thread loop_thread([&] { loop.run(); });
  ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Asks from other threads: every ask is followed by a run that saw it.
  constexpr int kAsks = 5000;
  std::vector<std::thread> askers;
  for (int t = 0; t < 2; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < kAsks; ++i) {
        ++asked;
        loop.raise(signal);
      }
    });
  }
  for (auto& asker : askers) asker.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.load() != 2 * kAsks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(seen.load(), 2 * kAsks);
  EXPECT_LE(runs.load(), 2 * kAsks + 1);
  // An ask from the loop thread runs at the end of the same pass: before a
  // task posted along with it, which waits for the next pass.
  std::promise<std::pair<int, int>> same_pass;
  loop.post([&] {
    const int before = runs.load();
    loop.raise(signal);
    loop.post([&, before] { same_pass.set_value({before, runs.load()}); });
  });
  auto [before, after] = same_pass.get_future().get();
  EXPECT_EQ(after, before + 1);
  loop.stop();
  loop_thread.join();
}

TEST(EventLoop, StopEndsThePassAtOnceAndSticks) {
  EventLoop loop;
  int ran = 0;
  loop.post([&] {
    ++ran;
    loop.stop();
  });
  loop.post([&] { ++ran; });
  loop.run();
  EXPECT_EQ(ran, 1);
  loop.run();  // stopped already: returns at once
  EXPECT_EQ(ran, 1);

  // A loop asleep with nothing to do wakes for a stop from another thread.
  EventLoop idle;
  std::promise<pid_t> thread_id;
  idle.post([&] { thread_id.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
  std::thread runner([&] { idle.run(); });
  std::optional<bool> asleep = wait_until_in_epoll_wait(thread_id.get_future().get());
  EXPECT_NE(asleep, false);
  idle.stop();
  runner.join();
  EXPECT_TRUE(idle.stopped());
  if (!asleep)
    GTEST_SKIP() << "/proc shows no system calls: the stop may have come before the sleep";
}

}  // namespace
}  // namespace veltrane
