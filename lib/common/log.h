// The logging facade and the console logger.
//
// Every module emits records with a level, a target (its module path, such as
// "veltrane::api_store") and a message. Before init_log() runs records are
// discarded; afterwards records at INFO and above go to standard error as
//   [YYYY-MM-DD HH:MM:SS.mmm][<ESC>[1;<colour>mLEVEL<ESC>[0m] - message\n
// in local time, colours always on, the target not shown. Control
// characters in a message are escaped (text.h escape_controls), so every
// record is one line whatever text it carries.
//
// Emitting never waits on standard error: the caller formats the line in a
// per-thread buffer (or its thread's LogBatch) and, when nothing is queued and standard error takes
// the line at once (through a non-blocking descriptor of its own), writes it itself; otherwise it
// appends it to a bounded queue (kQueueBytes), which a writer thread of the logger's own (started
// by the first line it has to take) writes out in order, several lines per write(2). Lines never interleave. While standard error stays full and
// the queue overflows, lines are dropped and counted; once a write succeeds again, one WARN line
// reports how many. A failed write loses its lines silently. Thread-safe; emitting never fails and
// never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

namespace veltrane {

enum class LogLevel { kError, kWarn, kInfo, kDebug, kTrace };

// Lines waiting beyond this many bytes are dropped.
inline constexpr std::size_t kQueueBytes = 1024 * 1024;

// Installs the console logger with the INFO filter; its writer thread
// starts with the first line that standard error does not take at once.
// Call once, first thing, with standard error as it will stay. Should the
// writer thread not start, lines are written by the emitting thread itself.
void init_log();

// Emits one record; dropped when below INFO or before init_log().
void log(LogLevel level, std::string_view target, std::string_view message);

// Emits one record whose message `write(std::string& out)` appends straight
// to the line being formatted (no message string of its own); otherwise as
// log(). An exception from `write` loses the record.
void log_written(LogLevel level, std::string_view target,
                 void (*write)(void* context, std::string& out), void* context);

template <class Write>
void log_info_with(std::string_view target, Write&& write) {
  log_written(
      LogLevel::kInfo, target,
      [](void* context, std::string& out) {
        (*static_cast<std::remove_reference_t<Write>*>(context))(out);
      },
      &write);
}

inline void log_info(std::string_view target, std::string_view message) {
  log(LogLevel::kInfo, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  log(LogLevel::kWarn, target, message);
}

// While a LogBatch lives on a thread, the lines that thread emits are
// collected and go out together, in one write, when it ends (or once they
// pass 32 KiB); each line stays whole. The event loop opens one for each of
// its passes, so the lines of one pass cost one write. A batch opened while
// another lives on the same thread does nothing.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

 private:
  bool owner_ = false;
};

// Queues `text` as it is (no prefix, no line feed added), after every line
// emitted before; before init_log() it is written at once. For the process's
// last words ("Error: ...").
void write_log_text(std::string_view text);

// Waits until every queued line has been written, or `timeout` has passed.
// Call before the process exits.
void flush_log(std::chrono::milliseconds timeout);

// Appends the whole line for one record, as the logger writes it, to `out`.
// `local` is the broken-down local time, `millis` 0..999. Exposed for tests.
void format_log_line(std::string& out, LogLevel level, const std::tm& local, int millis,
                     std::string_view message);

}  // namespace veltrane
