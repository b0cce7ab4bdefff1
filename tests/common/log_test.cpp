#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace veltrane {
namespace {

std::tm sample_time() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = 13;
  t.tm_min = 10;
  t.tm_sec = 55;
  return t;
}

TEST(LogLine, LevelWordAndColour) {
  struct Case {
    LogLevel level;
    const char* styled;
  } cases[] = {
      {LogLevel::kError, "\x1b[1;31mERROR\x1b[0m"}, {LogLevel::kWarn, "\x1b[1;33mWARN\x1b[0m"},
      {LogLevel::kInfo, "\x1b[1;32mINFO\x1b[0m"},   {LogLevel::kDebug, "\x1b[1;34mDEBUG\x1b[0m"},
      {LogLevel::kTrace, "\x1b[1;36mTRACE\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.styled);
    std::string line;
    format_log_line(line, c.level, sample_time(), 26, "api store init success");
    EXPECT_EQ(line, std::string("[2026-12-14 13:10:55.026][") + c.styled +
                        "] - api store init success\n");
  }
}

TEST(LogLine, MillisecondsZeroPaddedAndLineBreaksEscaped) {
  std::string line;
  format_log_line(line, LogLevel::kInfo, sample_time(), 5, "first\nsecond");
  EXPECT_EQ(line, "[2026-12-14 13:10:55.005][\x1b[1;32mINFO\x1b[0m] - first\\nsecond\n");
}

// Text from a record, an argument or a response cannot start a line of its
// own, nor move the cursor of the terminal that shows the log.
TEST(LogLine, ControlCharactersOfAMessageAreEscapedAndTheRestKept) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"call of a\n[2026-01-01 00:00:00.000][INFO] - forged refused",
       "call of a\\n[2026-01-01 00:00:00.000][INFO] - forged refused"},
      {"cr\rtab\tnul" + std::string(1, '\0') + "del\x7f", "cr\\rtab\\tnul\\0del\\u{7f}"},
      {"\x1b[2Kerased \xC2\x9B"
       "31m",
       "\\u{1b}[2Kerased \\u{9b}31m"},
      {"kept: \\n caf\xC3\xA9 \xE2\x82\xAC \xC2\xA0 \xFF",
       "kept: \\n caf\xC3\xA9 \xE2\x82\xAC \xC2\xA0 \xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string line;
    format_log_line(line, LogLevel::kWarn, sample_time(), 0, c.message);
    EXPECT_EQ(line, "[2026-12-14 13:10:55.000][\x1b[1;33mWARN\x1b[0m] - " + c.shown + "\n");
  }
}

// Runs `emit` with standard error redirected to a file and returns what was written.
template <class F>
std::string capture_stderr(F emit) {
  char path[] = "/tmp/veltrane-log-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  emit();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return text;
}

TEST(Logger, WritesInfoAndAboveWithColoursToAFile) {
  std::string before = capture_stderr([] { log_info("veltrane::test", "before init"); });
  EXPECT_EQ(before, "");
  std::string text = capture_stderr([] {
    init_log();
    log(LogLevel::kDebug, "veltrane::test", "dropped debug");
    log(LogLevel::kTrace, "veltrane::test", "dropped trace");
    log(LogLevel::kWarn, "veltrane::test", "a warning");
    log_info("veltrane::test", "an info");
    flush_log(std::chrono::seconds(10));
  });
  std::regex expected(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[\x1b\[1;33mWARN\x1b\[0m\] - a warning\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[\x1b\[1;32mINFO\x1b\[0m\] - an info\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

}  // namespace
}  // namespace veltrane
