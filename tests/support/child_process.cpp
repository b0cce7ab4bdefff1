/*
 * Runs a copied server executable as a child on three pipes and turns its output into lines that a
 * test can wait for with a deadline. Standard output is pulled on demand by the calling thread:
 * read_more_stdout fills stdout_buffer_, read_any_line cuts it into lines, and read_sorted queues
 * lines of the kind not asked for. Standard error goes through a background thread that appends to
 * stderr_buffer_ under stderr_mutex_. Once exit_status_ is set the child has been reaped, so its
 * process id is not waited on or signalled again.
 */
#include "support/child_process.h"

#include "support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace veltrane::test {
namespace {

[[noreturn]] void die(const char* what) { test::die("ServerProcess", what); }

void copy_executable(const std::string& from, const std::string& to) {
  std::optional<std::string> bytes = read_file(from);
  if (!bytes) {
    std::fprintf(stderr, "ServerProcess: cannot read %s\n", from.c_str());
    std::abort();
  }
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) die("open copy");
  std::string_view rest = *bytes;
  // A write may take fewer bytes than offered, so what was written is cut from the front and the
  // remainder offered again; an interrupted call is repeated with nothing cut.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write copy");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The copy has to be closed before it is run: Linux refuses to execute a file that is still open
  // for writing.
  if (::close(fd) != 0) die("close copy");
}

// Clamped at zero because poll takes a negative timeout as "wait for ever". Fractions are dropped:
// 1.9 ms left gives 1.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::start(
    std::optional<std::string_view> api_json, const std::function<void(const TempDir&)>& prepare,
    bool read_stderr, const SpawnOptions& options) {
  const char* bin = std::getenv("VELTRANE_BIN");
  if (bin == nullptr || *bin == '\0') {
    std::fprintf(stderr, "ServerProcess: VELTRANE_BIN is not set\n");
    std::abort();
  }
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  std::string exe = p->dir_.file("veltrane");
  copy_executable(bin, exe);
  if (api_json) write_file(p->api_json_path(), *api_json);
  // Runs after the copy and api.json are in place, so the callback can replace either;
  // start_beside relies on this order.
  if (prepare) prepare(p->dir_);

  std::vector<std::string> args = options.wrapper;
  args.push_back(exe);
  const PipedChild child = spawn_piped(std::move(args), options.env, "ServerProcess");
  p->pid_ = child.pid;
  p->stdin_fd_ = child.stdin_fd;
  p->stdout_fd_ = child.stdout_fd;
  p->stderr_fd_ = child.stderr_fd;
  if (read_stderr) p->read_stderr_from_now();
  return p;
}

// Lets start make its usual copy, then swaps it for a link from inside the prepare callback. The
// unlink comes first because symlink fails when the name exists.
std::unique_ptr<ServerProcess> ServerProcess::start_beside(const ServerProcess& first) {
  return start(std::nullopt, [&first](const TempDir& dir) {
    if (::unlink(dir.file("veltrane").c_str()) != 0) die("unlink copy");
    if (::symlink(first.dir().file("veltrane").c_str(), dir.file("veltrane").c_str()) != 0) {
      die("symlink");
    }
  });
}

void ServerProcess::read_stderr_from_now() {
  // A started thread stays joinable until it is joined, so repeated calls do not put a second
  // reader on the same pipe.
  if (stderr_reader_.joinable()) return;
  stderr_reader_ = std::thread([this] { drain_stderr(); });
}

ServerProcess::~ServerProcess() {
  close_stdin();
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!stderr_reader_.joinable() && stderr_fd_ >= 0) read_stderr_from_now();
  // The reader uses stderr_fd_ until it sees the end of the pipe, so it is joined before that
  // descriptor is closed.
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void ServerProcess::drain_stderr() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    {
      // The lock covers the append alone; a read that blocks on a quiet server does not hold up
      // stderr_text.
      std::lock_guard guard(stderr_mutex_);
      stderr_buffer_.append(buf, static_cast<size_t>(n));
    }
    stderr_grew_.notify_all();
  }
}

std::string ServerProcess::stderr_text() const {
  std::lock_guard guard(stderr_mutex_);
  return stderr_buffer_;
}

bool ServerProcess::wait_for_stderr(const std::function<bool(const std::string&)>& done,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(stderr_mutex_);
  // The predicate is tried before the first wait, so text that is already there counts. It runs
  // with stderr_mutex_ held, so `done` must not call stderr_text, which locks the same mutex.
  return stderr_grew_.wait_for(lock, timeout, [&] { return done(stderr_buffer_); });
}

bool ServerProcess::write(std::string_view bytes) {
  if (stdin_fd_ < 0) return false;
  while (!bytes.empty()) {
    // SIGPIPE would end the test program; MSG_NOSIGNAL does not apply to
    // pipes, so block the signal for this thread around the write.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    // Saved at once, because sigtimedwait below can overwrite errno.
    int write_errno = errno;
    if (n < 0 && write_errno == EPIPE) {
      // Consume the pending SIGPIPE before unblocking.
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (n < 0 && write_errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ServerProcess::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

namespace {

// Compares the literal start of the line, so it depends on the server's key order and spacing. A
// line starting {"jsonrpc":"2.0","id":0 counts as a reply.
bool is_notification(const std::string& line) {
  return line.rfind(R"({"jsonrpc":"2.0","method":)", 0) == 0;
}

}  // namespace

std::optional<std::string> ServerProcess::read_any_line(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t lf = stdout_buffer_.find('\n');
    // Buffered lines are served even after the output has ended. From "a\nb" this returns "a" and
    // leaves "b" in the buffer.
    if (lf != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, lf);
      stdout_buffer_.erase(0, lf + 1);
      return line;
    }
    if (stdout_ended_ || !read_more_stdout(deadline)) return std::nullopt;
  }
}

std::optional<std::string> ServerProcess::read_line(std::chrono::milliseconds timeout) {
  return read_sorted(/*notification=*/false, timeout);
}

std::optional<std::string> ServerProcess::read_notification(std::chrono::milliseconds timeout) {
  return read_sorted(/*notification=*/true, timeout);
}

std::optional<std::string> ServerProcess::read_sorted(bool notification,
                                                      std::chrono::milliseconds timeout) {
  std::deque<std::string>& wanted = notification ? notifications_ : replies_;
  std::deque<std::string>& others = notification ? replies_ : notifications_;
  // Lines set aside earlier are older than anything still in the buffer, so they go first to keep
  // the order of arrival.
  if (!wanted.empty()) {
    std::string line = std::move(wanted.front());
    wanted.pop_front();
    return line;
  }
  // One deadline for the whole call: lines of the other kind do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<std::string> line = read_any_line(deadline);
    if (!line || is_notification(*line) == notification) return line;
    others.push_back(std::move(*line));
  }
}

bool ServerProcess::read_more_stdout(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the output, or a read error, also returns true; callers go round again and find
      // stdout_ended_ set.
      stdout_ended_ = true;
    } else {
      stdout_buffer_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
}

bool ServerProcess::wait_for_output(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stdout_buffer_.empty()) {
    if (stdout_ended_ || !read_more_stdout(deadline)) return false;
  }
  return true;
}

std::optional<std::string> ServerProcess::request(std::string_view line,
                                                  std::chrono::milliseconds timeout) {
  if (!write_line(line)) return std::nullopt;
  return read_line(timeout);
}

std::optional<std::string> ServerProcess::read_to_end(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stdout_ended_) {
    if (!read_more_stdout(deadline)) return std::nullopt;
  }
  // Lines already set aside in notifications_ or replies_ are not included. After a timeout the
  // bytes read so far stay buffered for a later call.
  return std::exchange(stdout_buffer_, std::string());
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for twice, so the first result is kept and returned again.
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The child's end of the stderr pipe is closed: collect the rest.
      if (stderr_reader_.joinable()) stderr_reader_.join();
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<int> ServerProcess::finish(std::chrono::milliseconds timeout) {
  close_stdin();
  return wait_exit(timeout);
}

std::optional<std::string> ServerProcess::handshake() {
  std::optional<std::string> reply = request(kInitializeRequest);
  if (!reply) return std::nullopt;
  if (!write_line(kInitializedNotification)) return std::nullopt;
  return reply;
}

}  // namespace veltrane::test
