// run_command: runs a program to its end, as a shell would for a command
// line, for end-to-end tests of command-line tools.
//
// The program gets `input` on its standard input (then end of input) and the
// test's environment; its standard output and error are collected whole.
// Setup failures (spawn errors) abort the test program with a message; a
// program still running after `timeout` is killed (status 128 + SIGKILL).
// Thread-safe: each call has its own pipes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::test {

struct CommandResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` (argv[0] is the program's path or a name on PATH).
CommandResult run_command(const std::vector<std::string>& argv, std::string_view input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace veltrane::test
