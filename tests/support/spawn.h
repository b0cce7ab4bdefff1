// spawn_piped: starts a program with its standard input, output and error
// on pipes, for the helpers that run the binaries under test (ServerProcess,
// run_command).
//
// The child gets the test's environment with `env` applied: "NAME=value"
// adds or replaces NAME, a bare "NAME" removes it. A copy of a binary that
// was just written may be busy for a moment while another thread of the
// test forks (ETXTBSY); the spawn is retried briefly. Any other failure
// aborts the test program with a message that names `who`. The parent's
// ends are close-on-exec. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace veltrane::test {

struct PipedChild {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end of the child's standard input
  int stdout_fd = -1;  // read end of its standard output
  int stderr_fd = -1;  // read end of its standard error
};

// Runs `argv` (argv[0] is a path or a name on PATH).
PipedChild spawn_piped(std::vector<std::string> argv, const std::vector<std::string>& env,
                       const char* who);

// Prints "who: what: strerror(errno)" and aborts.
[[noreturn]] void die(const char* who, const char* what);

}  // namespace veltrane::test
