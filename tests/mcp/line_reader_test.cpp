/*
 * Sends byte strings through a real pipe into the line reader and compares the lines that come
 * back. A writer thread fills the pipe while the test thread drains it, because a write larger
 * than the pipe's capacity blocks until somebody reads.
 */
#include "mcp/internal/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace veltrane::mcp {
namespace {

// Every line of `bytes` as read back through a pipe written by another thread.
std::vector<std::string> lines_of(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      // A write to a pipe may take only part of the bytes, so the loop continues from the first
      // unwritten one.
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.read_line()) lines.push_back(*line);
  writer.join();
  EXPECT_TRUE(reader.at_end());
  ::close(fds[0]);
  return lines;
}

TEST(LineReader, CutsAtLineFeedAndDropsOneCarriageReturn) {
  struct Row {
    std::string input;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"\n\r\n", {"", ""}},
      {"a\nb", {"a", "b"}},  // last line without a line feed
      {"a\nb\r", {"a", "b"}},
      {"a\n\r", {"a"}},  // a lone CR at the end is no line
      {"\r", {}},
      {"x\ry\n", {"x\ry"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    EXPECT_EQ(lines_of(row.input), row.lines);
  }
}

TEST(LineReader, LinesLongerThanOneReadStayWhole) {
  // At 300 KiB each long line exceeds the default 64 KiB capacity of a Linux pipe, so it has to be
  // joined from several reads.
  const std::string big(300 * 1024, 'x');
  std::vector<std::string> lines = lines_of("s\n" + big + "\r\n" + big + "\nz");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "s");
  EXPECT_EQ(lines[1], big);
  EXPECT_EQ(lines[2], big);
  EXPECT_EQ(lines[3], "z");
}

}  // namespace
}  // namespace veltrane::mcp
