// A pool of worker threads running posted tasks in FIFO order: where work
// that may block runs (file I/O, large rewrites). The pool starts no thread
// until work comes: post() starts one more worker when no idle worker is
// left for the task, up to the pool's size, and workers then stay for
// later tasks. Tasks must not throw (an escaping exception is caught and
// dropped so a worker never dies; a request's task answers through its
// Responder, which answers for it when the task is dropped). post() is
// thread-safe and never blocks; it throws only std::bad_alloc (also when
// the pool has no worker and none can be started). The pool lives until
// the process ends; the process leaves with _exit, so there is no orderly
// shutdown of running tasks.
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
  // A pool of up to `max_threads` workers (at least one), none started yet.
  explicit ThreadPool(unsigned max_threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Stops accepting work, lets queued tasks finish and joins the workers.
  ~ThreadPool();

  void post(std::function<void()> task);

  // One worker per available processor.
  static unsigned default_size();

 private:
  void run();
  // Starts one more worker when the queued tasks outnumber the idle
  // workers and the pool is below its size. Called with `mutex_` held.
  void grow_if_needed();

  const unsigned max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  unsigned idle_ = 0;  // workers waiting for a task
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace veltrane
