#include "common/thread_pool.h"

#include <new>
#include <system_error>

namespace veltrane {

ThreadPool::ThreadPool(unsigned max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() {
  {
    // Set under the mutex so that a worker between testing the condition and going to sleep cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    tasks_.push_back(std::move(task));
    try {
      grow_if_needed();
    } catch (...) {
      // No thread could be started: the workers there are take the task,
      // and without any it would never run.
      if (workers_.empty()) {
        tasks_.pop_back();
        throw std::bad_alloc();
      }
    }
  }
  ready_.notify_one();
}

void ThreadPool::grow_if_needed() {
  if (tasks_.size() <= idle_ || workers_.size() >= max_threads_) return;
  workers_.reserve(max_threads_);
  workers_.emplace_back([this] { run(); });
}

unsigned ThreadPool::default_size() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A fault in one task stays in that task.
    }
  }
}

}  // namespace veltrane
