// ServerProcess: the real veltrane binary as a child process, for end-to-end
// tests.
//
// start() copies the binary named by the environment variable VELTRANE_BIN
// (CTest sets it for every test) into a fresh TempDir, optionally writes
// `api_json` beside it as api.json (the store lives beside the executable),
// and spawns it with pipes on its standard input, output and error. The test
// then writes lines to the server's input and reads its output line by line
// with a timeout. Standard error is drained by a background thread into a
// buffer (so a chatty server never blocks on a full pipe); stderr_text()
// returns what has arrived so far, and everything once the process has
// exited and wait_exit() returned.
//
// Keep the input open until the replies you wait for have arrived: the server
// drops replies still in flight when its input ends.
//
// Setup failures (no VELTRANE_BIN, spawn errors) abort the test program with
// a message. The destructor kills a child that is still running and reaps it.
// Not thread-safe except where noted: drive one ServerProcess from one thread
// (several ServerProcess objects may run in parallel).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace veltrane::test {

using namespace std::chrono_literals;

// How a server process is spawned, beyond the defaults.
struct SpawnOptions {
  // "NAME=value" entries added to the test's own environment (an entry for
  // a name that is there already replaces it); a "NAME" entry without '='
  // removes that name.
  std::vector<std::string> env;
  // A command that runs the binary, such as {"prlimit", "--nofile=1024:1024"}:
  // the binary's path is appended to it (the command must exec it, so that
  // the process keeps its id).
  std::vector<std::string> wrapper;
};

class ServerProcess {
 public:
  // Spawns a copy of the binary in a fresh directory. With `api_json`, that
  // text is written to api.json first; without, no api.json exists.
  // `prepare`, when given, runs on the directory just before the spawn.
  // With `read_stderr` false, standard error is left unread (its pipe fills
  // up) until read_stderr_from_now() is called.
  static std::unique_ptr<ServerProcess> start(
      std::optional<std::string_view> api_json = {},
      const std::function<void(const TempDir&)>& prepare = {}, bool read_stderr = true,
      const SpawnOptions& options = {});

  // Another server process of `first`'s installation: its directory holds
  // only a symlink to `first`'s binary, and the running executable's path is
  // the link's target, so both share one api.json. Not yet handshaken.
  static std::unique_ptr<ServerProcess> start_beside(const ServerProcess& first);

  // Starts draining standard error (see start()); no effect when it is.
  void read_stderr_from_now();

  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The directory holding the binary and its api.json.
  const TempDir& dir() const { return dir_; }
  std::string api_json_path() const { return dir_.file("api.json"); }
  // The current content of api.json, or nothing when it cannot be read.
  std::optional<std::string> api_json() const { return read_file(api_json_path()); }

  // Writes raw bytes to the server's input; false when the pipe is closed.
  bool write(std::string_view bytes);
  // Writes `line` followed by a line feed.
  bool write_line(std::string_view line) { return write(std::string(line) + "\n"); }
  // Closes the server's input (the server then ends its session).
  void close_stdin();

  // The next output line without its line feed that is not a notification
  // from the server (those are kept for read_notification); nothing on
  // timeout or at the end of the output (a last fragment without line feed
  // is not a line).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // The next notification line the server sent, in order, whether it came
  // before or after the replies read so far; nothing on timeout.
  std::optional<std::string> read_notification(std::chrono::milliseconds timeout = 10s);
  // Waits until output has begun to arrive (some bytes not yet taken as
  // lines), without waiting for a whole line; false on timeout or when the
  // output ended.
  bool wait_for_output(std::chrono::milliseconds timeout = 10s);
  // Writes `line` and reads the next output line.
  std::optional<std::string> request(std::string_view line,
                                     std::chrono::milliseconds timeout = 10s);
  // Everything still to come on the output until it ends (the process closed
  // it); nothing when it has not ended within `timeout`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = 10s);

  // Waits for the process to exit: its exit status, 128 + signal number when
  // killed by a signal, nothing on timeout (the process keeps running).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  // Closes the input, then waits for the exit as wait_exit does.
  std::optional<int> finish(std::chrono::milliseconds timeout = 10s);

  // Standard error received so far. Thread-safe.
  std::string stderr_text() const;
  // Waits until `done` holds for the standard error received so far (asked
  // again each time more arrives); false on timeout. Thread-safe.
  bool wait_for_stderr(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout = 10s) const;

  // The MCP handshake: an initialize request with id 0, its reply, then
  // notifications/initialized. Returns the initialize reply line, or nothing
  // when it did not arrive.
  std::optional<std::string> handshake();

  pid_t pid() const { return pid_; }

 private:
  ServerProcess() = default;
  void drain_stderr();
  // Waits until stdout has more bytes or has ended; false on timeout.
  bool read_more_stdout(std::chrono::steady_clock::time_point deadline);
  // The next output line, whatever it is.
  std::optional<std::string> read_any_line(std::chrono::steady_clock::time_point deadline);
  // The next notification (or the next other line), setting aside the lines
  // of the other kind that come first.
  std::optional<std::string> read_sorted(bool notification, std::chrono::milliseconds timeout);

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buffer_;
  std::deque<std::string> notifications_;  // read past by read_line
  std::deque<std::string> replies_;        // read past by read_notification
  bool stdout_ended_ = false;
  std::optional<int> exit_status_;

  mutable std::mutex stderr_mutex_;
  mutable std::condition_variable stderr_grew_;
  std::string stderr_buffer_;
  std::thread stderr_reader_;
};

// The initialize request line that handshake() sends.
inline constexpr std::string_view kInitializeRequest =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"veltrane-test","version":"1.0"}}})";
inline constexpr std::string_view kInitializedNotification =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

}  // namespace veltrane::test
