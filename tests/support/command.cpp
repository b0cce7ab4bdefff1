/*
 * Runs one program to its end on the calling thread, with a single poll loop that feeds its input
 * and collects both output streams. Serving the three pipes together keeps the child from blocking
 * on a full pipe while the caller waits on another. At the deadline the child is killed, and the
 * loop still reads until both outputs end; after that it is reaped and its status taken.
 */
#include "support/command.h"

#include "support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::test {

CommandResult run_command(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout) {
  const PipedChild child = spawn_piped(argv, {}, "run_command");
  const pid_t pid = child.pid;
  // Writes to a closed pipe fail with EPIPE instead of ending the test.
  ::fcntl(child.stdin_fd, F_SETFL, O_NONBLOCK);
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  CommandResult result;
  int to_child = child.stdin_fd;
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  int from_child[2] = {child.stdout_fd, child.stderr_fd};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  while (from_child[0] >= 0 || from_child[1] >= 0) {
    // poll skips entries with a negative descriptor and reports no events for them, so a closed
    // pipe keeps its slot as -1.
    pollfd fds[3] = {
        {from_child[0], POLLIN, 0}, {from_child[1], POLLIN, 0}, {to_child, POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready = ::poll(fds, 3, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(from_child[i], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(from_child[i]);
        from_child[i] = -1;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
    if (fds[2].revents != 0) {
      ssize_t n = ::write(to_child, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      // A full pipe or an interrupted call leaves the rest for the next round. Closing after the
      // last byte is what gives the child its end of input.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
        ::close(to_child);
        to_child = -1;
      }
    }
  }
  if (to_child >= 0) ::close(to_child);
  timespec zero{0, 0};
  // A SIGPIPE left pending would be delivered as soon as the old mask is restored, so it is
  // consumed first.
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("run_command", "waitpid");
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace veltrane::test
