// The logging facade and the console logger.
//
// Every module emits records with a level, a target (its module path, such as
// "veltrane::api_store") and a message. Before init_log() runs records are
// discarded; afterwards records at INFO and above go to standard error as
//   [YYYY-MM-DD HH:MM:SS.mmm][<ESC>[1;<colour>mLEVEL<ESC>[0m] - message\n
// in local time, colours always on, the target not shown. Each line is built
// in a per-thread buffer and written with one write(2) under a process-wide
// lock, so lines from different threads never interleave. A failed write is
// ignored. Thread-safe; emitting never fails and never throws.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace veltrane {

enum class LogLevel { kError, kWarn, kInfo, kDebug, kTrace };

// Installs the console logger with the INFO filter. Call once, first thing.
void init_log();

// Emits one record; dropped when below INFO or before init_log().
void log(LogLevel level, std::string_view target, std::string_view message);

inline void log_info(std::string_view target, std::string_view message) {
  log(LogLevel::kInfo, target, message);
}

// Appends the whole line for one record, as the logger writes it, to `out`.
// `local` is the broken-down local time, `millis` 0..999. Exposed for tests.
void format_log_line(std::string& out, LogLevel level, const std::tm& local,
                     int millis, std::string_view message);

}  // namespace veltrane
