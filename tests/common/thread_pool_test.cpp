// The worker pool: no thread before work, one more only for a task that no
// idle worker takes, never more than its size, every task run.
#include "common/thread_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace veltrane {
namespace {

// The threads of this process, as /proc shows them. One thread is started
// and joined first: a runtime that starts a helper of its own with the first
// thread (ThreadSanitizer's) then has it before anything is counted.
int thread_count() {
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

// Holds tasks until opened; counts the tasks inside.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
    ++passed_;
    changed_.notify_all();
  }
  // Whether `count` tasks are inside at once within 10 s.
  bool wait_inside(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ == count; });
  }
  bool wait_passed(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return passed_ == count; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int passed_ = 0;
  bool open_ = false;
};

TEST(ThreadPoolTest, StartsNoThreadBeforeWorkAndOneForOneTask) {
  const int before = thread_count();
  ThreadPool pool(4);
  EXPECT_EQ(thread_count(), before);

  Gate gate;
  pool.post([&gate] { gate.pass(); });
  ASSERT_TRUE(gate.wait_inside(1));
  EXPECT_EQ(thread_count(), before + 1);
  gate.open();
  ASSERT_TRUE(gate.wait_passed(1));
}

TEST(ThreadPoolTest, GrowsToItsSizeForTasksThatWaitAndQueuesTheRest) {
  const int before = thread_count();
  ThreadPool pool(3);
  Gate gate;
  for (int i = 0; i < 5; ++i) pool.post([&gate] { gate.pass(); });
  // Three tasks run at once, which only three workers can do; the other two
  // wait in the queue rather than in more threads.
  ASSERT_TRUE(gate.wait_inside(3));
  EXPECT_EQ(thread_count(), before + 3);
  gate.open();
  ASSERT_TRUE(gate.wait_passed(5));
  EXPECT_EQ(thread_count(), before + 3);
}

TEST(ThreadPoolTest, DestructionRunsTheQueuedTasksAndAThrowingTaskHarmsNone) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(2);
    pool.post([] { throw 1; });
    for (int i = 0; i < 20; ++i) pool.post([&ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace veltrane
