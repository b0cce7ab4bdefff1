// A fixed pool of worker threads running posted tasks in FIFO order: where
// work that may block runs (file I/O, large rewrites). Tasks must not throw
// (an escaping exception is caught and dropped so a worker never dies; a
// request's task answers through its Responder, which answers for it when
// the task is dropped). post() is thread-safe and never blocks; it throws
// only std::bad_alloc. The pool lives until the process ends; the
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

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace veltrane
