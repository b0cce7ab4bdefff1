#include "common/log.h"

#include "common/fd_io.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace veltrane {
namespace {

std::atomic<bool> g_installed{false};
std::mutex g_stderr_lock;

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

}  // namespace

void format_log_line(std::string& out, LogLevel level, const std::tm& local,
                     int millis, std::string_view message) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d][",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, millis);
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
  tzset();
  g_installed.store(true, std::memory_order_release);
}

void log(LogLevel level, std::string_view /*target*/, std::string_view message) {
  if (level > LogLevel::kInfo || !g_installed.load(std::memory_order_acquire)) return;
  using namespace std::chrono;
  auto now = system_clock::now();
  auto since_epoch = now.time_since_epoch();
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
  std::lock_guard<std::mutex> guard(g_stderr_lock);
  (void)write_all(STDERR_FILENO, line);  // a failed write loses the record
}

}  // namespace veltrane
