#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/fd_io.h"

namespace veltrane {
namespace {

struct LevelStyle {
  const char* word;
  const char* colour;
};

LevelStyle style_of(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return {"ERROR", "31"};
    case LogLevel::kWarn: return {"WARN", "33"};
    case LogLevel::kInfo: return {"INFO", "32"};
    case LogLevel::kDebug: return {"DEBUG", "34"};
    case LogLevel::kTrace: return {"TRACE", "36"};
  }
  return {"INFO", "32"};
}

// A descriptor of standard error's pipe or terminal that never blocks (a
// description of its own, so the mode is not imposed on the process that
// shares standard error); standard error itself when it is a regular file,
// which takes writes at once; -1 otherwise.
int open_direct_stderr() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return STDERR_FILENO;
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return -1;
  return ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// The queue between emitting threads and the writer thread. A line that
// finds the queue empty and the writer idle is written by the emitting
// thread itself when standard error takes it without waiting: a line costs
// one write(2) then, and no hand-off to the writer.
class LogQueue {
 public:
  explicit LogQueue(int direct_fd) : direct_fd_(direct_fd) {}

  // Starts the writer; false when it cannot be started.
  bool start() {
    try {
      std::thread([this] { run(); }).detach();
      return true;
    } catch (...) {
      return false;
    }
  }

  void push(std::string_view text) {
    {
      std::lock_guard guard(mutex_);
      if (pending_.empty() && !writing_ && direct_fd_ >= 0 && text.size() <= kDirectBytes) {
        text.remove_prefix(write_without_waiting(text));
        if (text.empty()) return;
      }
      if (pending_.size() + text.size() > kQueueBytes) {
        ++dropped_;
        return;
      }
      try {
        pending_.append(text);
      } catch (...) {
        ++dropped_;
        return;
      }
      if (!writer_waiting_) return;
    }
    wake_.notify_one();
  }

  void flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, timeout, [this] { return pending_.empty() && !writing_; });
  }

 private:
  void run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      writer_waiting_ = true;
      wake_.wait(lock, [this] { return !pending_.empty(); });
      writer_waiting_ = false;
      batch.swap(pending_);
      writing_ = true;
      lock.unlock();
      (void)write_all(STDERR_FILENO, batch);  // a failed write loses these lines
      batch.clear();
      if (batch.capacity() > 4 * 65536) batch.shrink_to_fit();
      lock.lock();
      writing_ = false;
      if (dropped_ > 0) report_dropped();
      if (pending_.empty()) idle_.notify_all();
    }
  }

  // Writes what the direct descriptor takes now; returns how many bytes.
  std::size_t write_without_waiting(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(direct_fd_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // full (the writer takes over) or failed (the writer's write fails too)
      }
    }
    return done;
  }

  // Queues the WARN line for the lines dropped so far (lock held).
  void report_dropped() {
    std::string message = std::to_string(dropped_) +
                          " log lines were dropped while standard error was not being read";
    dropped_ = 0;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line;
    format_log_line(line, LogLevel::kWarn, local, 0, message);
    pending_.insert(0, line);
  }

  // Longer texts always go through the queue (a pipe takes up to PIPE_BUF
  // bytes whole or not at all).
  static constexpr std::size_t kDirectBytes = 4096;

  const int direct_fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::string pending_;
  std::uint64_t dropped_ = 0;
  bool writer_waiting_ = false;
  bool writing_ = false;
};

std::atomic<bool> g_installed{false};
std::atomic<LogQueue*> g_queue{nullptr};  // null: written by the emitting thread
std::mutex g_direct_lock;

void output(std::string_view text) {
  if (LogQueue* queue = g_queue.load(std::memory_order_acquire)) {
    queue->push(text);
    return;
  }
  std::lock_guard guard(g_direct_lock);
  (void)write_all(STDERR_FILENO, text);
}

}  // namespace

void format_log_line(std::string& out, LogLevel level, const std::tm& local, int millis,
                     std::string_view message) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d][", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  LevelStyle s = style_of(level);
  out += stamp;
  out += "\x1b[1;";
  out += s.colour;
  out += 'm';
  out += s.word;
  out += "\x1b[0m] - ";
  out += message;
  out += '\n';
}

void init_log() {
  if (g_installed.exchange(true)) return;
  tzset();
  auto* queue = new (std::nothrow) LogQueue(open_direct_stderr());  // lives until the process ends
  if (queue != nullptr && queue->start()) g_queue.store(queue, std::memory_order_release);
}

void log(LogLevel level, std::string_view /*target*/, std::string_view message) {
  if (level > LogLevel::kInfo || !g_installed.load(std::memory_order_acquire)) return;
  try {
    using namespace std::chrono;
    auto since_epoch = system_clock::now().time_since_epoch();
    std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(since_epoch).count());
    int millis = static_cast<int>(duration_cast<milliseconds>(since_epoch).count() % 1000);

    // The broken-down time only changes once a second; keep it per thread.
    thread_local std::time_t cached_secs = -1;
    thread_local std::tm cached_tm{};
    if (secs != cached_secs) {
      localtime_r(&secs, &cached_tm);
      cached_secs = secs;
    }
    thread_local std::string line;
    line.clear();
    format_log_line(line, level, cached_tm, millis, message);
    output(line);
  } catch (...) {
    // A record that cannot be formatted is lost; the caller never learns of it.
  }
}

void write_log_text(std::string_view text) { output(text); }

void flush_log(std::chrono::milliseconds timeout) {
  if (LogQueue* queue = g_queue.load(std::memory_order_acquire)) queue->flush(timeout);
}

}  // namespace veltrane
