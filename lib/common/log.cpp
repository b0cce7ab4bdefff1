#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/fd_io.h"
#include "common/text.h"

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

// How many lines `text` holds (a batch holds several).
std::uint64_t lines_in(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// The queue between emitting threads and the writer thread. A line that
// finds the queue empty and the writer idle is written by the emitting
// thread itself when standard error takes it without waiting: a line costs
// one write(2) then, and no hand-off to the writer.
class LogQueue {
 public:
  explicit LogQueue(int direct_fd) : direct_fd_(direct_fd) {}

  void push(std::string_view text) {
    {
      std::lock_guard guard(mutex_);
      if (pending_.empty() && !writing_ && direct_fd_ >= 0 && text.size() <= kDirectBytes) {
        text.remove_prefix(write_without_waiting(text));
        if (text.empty()) return;
      }
      if (!writer_started()) {
        // No writer to hand the line to: written here, as a logger without
        // a queue writes.
        (void)write_all(STDERR_FILENO, text);
        return;
      }
      if (pending_.size() + text.size() > kQueueBytes) {
        dropped_ += lines_in(text);
        return;
      }
      try {
        pending_.append(text);
      } catch (...) {
        dropped_ += lines_in(text);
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
  // Starts the writer with the first line that it has to take, so that a
  // process whose lines standard error always takes at once runs none;
  // false when it cannot be started (lock held).
  bool writer_started() {
    if (writer_started_) return true;
    try {
      std::thread([this] { run(); }).detach();
      writer_started_ = true;
    } catch (...) {
      // Tried again with the next line that needs it.
    }
    return writer_started_;
  }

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

  // Longer texts always go through the queue. (What a pipe does not take of
  // a shorter one is queued after the part it took, so lines stay whole.)
  static constexpr std::size_t kDirectBytes = 64 * 1024;

  const int direct_fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::string pending_;
  std::uint64_t dropped_ = 0;
  bool writer_started_ = false;
  bool writer_waiting_ = false;
  bool writing_ = false;
};

// A batch open on this thread collects its lines, which go out together
// when it closes (or when it grows past kBatchBytes).
constexpr std::size_t kBatchBytes = 32 * 1024;
thread_local std::string* t_batch = nullptr;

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

namespace {

// "[YYYY-MM-DD HH:MM:SS.mmm][<ESC>[1;<colour>mLEVEL<ESC>[0m] - ", digit by
// digit (no stdio on this path).
void append_line_head(std::string& out, LogLevel level, const std::tm& local, int millis) {
  char stamp[] = "[0000-00-00 00:00:00.000][";
  auto put = [&stamp](int at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) {
      stamp[at + i] = static_cast<char>('0' + value % 10);
    }
  };
  put(1, local.tm_year + 1900, 4);
  put(6, local.tm_mon + 1, 2);
  put(9, local.tm_mday, 2);
  put(12, local.tm_hour, 2);
  put(15, local.tm_min, 2);
  put(18, local.tm_sec, 2);
  put(21, millis, 3);
  LevelStyle s = style_of(level);
  out.append(stamp, sizeof stamp - 1);
  out += "\x1b[1;";
  out += s.colour;
  out += 'm';
  out += s.word;
  out += "\x1b[0m] - ";
}

}  // namespace

void format_log_line(std::string& out, LogLevel level, const std::tm& local, int millis,
                     std::string_view message) {
  append_line_head(out, level, local, millis);
  const size_t start = out.size();
  out += message;
  escape_controls(out, start);
  out += '\n';
}

void init_log() {
  if (g_installed.exchange(true)) return;
  tzset();
  auto* queue = new (std::nothrow) LogQueue(open_direct_stderr());  // lives until the process ends
  if (queue != nullptr) g_queue.store(queue, std::memory_order_release);
}

void log_written(LogLevel level, std::string_view /*target*/,
                 void (*write)(void* context, std::string& out), void* context) {
  if (level > LogLevel::kInfo || !g_installed.load(std::memory_order_acquire)) return;
  thread_local std::string line;
  std::string& out = t_batch != nullptr ? *t_batch : line;
  const size_t start = out.size();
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
    append_line_head(out, level, cached_tm, millis);
    const size_t message_start = out.size();
    write(context, out);
    // Whatever a message holds (a record's name, an argument, a response),
    // it makes one line.
    escape_controls(out, message_start);
    out += '\n';
  } catch (...) {
    // A record that cannot be formatted is lost; the caller never learns of it.
    out.resize(start);
    return;
  }
  if (&out == &line) {
    output(line);
    line.clear();
  } else if (out.size() >= kBatchBytes) {
    output(out);
    out.clear();
  }
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  log_written(
      level, target,
      [](void* context, std::string& out) { out += *static_cast<std::string_view*>(context); },
      &message);
}

LogBatch::LogBatch() {
  thread_local std::string lines;
  if (t_batch != nullptr) return;  // an outer batch collects them
  t_batch = &lines;
  owner_ = true;
}

LogBatch::~LogBatch() {
  if (!owner_) return;
  if (!t_batch->empty()) {
    output(*t_batch);
    t_batch->clear();
  }
  t_batch = nullptr;
}

void write_log_text(std::string_view text) { output(text); }

void flush_log(std::chrono::milliseconds timeout) {
  if (LogQueue* queue = g_queue.load(std::memory_order_acquire)) queue->flush(timeout);
}

}  // namespace veltrane
