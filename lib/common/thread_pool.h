// A fixed pool of worker threads running posted tasks in FIFO order: the
// runtime on which request handlers run. Tasks must not throw (an escaping
// exception is caught and dropped so a worker never dies). post() is
// thread-safe and never blocks. The pool lives until the process ends; the
// process leaves with _exit, so there is no orderly shutdown of running tasks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrane {

class ThreadPool {
 public:
  // Starts `threads` workers (at least one).
  explicit ThreadPool(unsigned threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Stops accepting work, lets queued tasks finish and joins the workers.
  ~ThreadPool();

  void post(std::function<void()> task);

  // One worker per available processor.
  static unsigned default_size();

  // True on a worker thread of any ThreadPool, where a task may block.
  static bool in_worker();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace veltrane
