/*
 * Builds the child's argument and environment arrays, makes three pipes, and spawns the program
 * with one end of each as its descriptors 0, 1 and 2. The parent closes those ends and hands back
 * the opposite ones. A failed pipe or spawn ends in die(), so a returned PipedChild always refers
 * to a started process.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace veltrane::test {
namespace {

// Without '=', find gives npos and the whole entry is the name: "A=1" and "A" both yield "A".
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The test's environment with `env` applied.
std::vector<std::string> child_environment(const std::vector<std::string>& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return name_of(e) == name_of(text);
    });
    if (!replaced) entries.emplace_back(text);
  }
  for (const std::string& entry : env) {
    // A bare name has already dropped its inherited entry above, so adding nothing completes the
    // removal.
    if (entry.find('=') != std::string::npos) entries.push_back(entry);
  }
  return entries;
}

// The pointers borrow from `strings`, which must outlive them unchanged; the final null ends the
// array for exec.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

void die(const char* who, const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", who, what, std::strerror(errno));
  std::abort();
}

PipedChild spawn_piped(std::vector<std::string> argv, const std::vector<std::string>& env,
                       const char* who) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    die(who, "pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args = pointers_to(argv);
  std::vector<std::string> env_entries = child_environment(env);
  std::vector<char*> envp = pointers_to(env_entries);
  PipedChild child;
  int rc;
  // At most 51 tries with 50 sleeps of 10 ms, about half a second.
  for (int attempt = 0;; ++attempt) {
    rc = ::posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
    if (rc != ETXTBSY || attempt == 50) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error code, while die() reads errno.
    errno = rc;
    die(who, "posix_spawn");
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The caller now owns these descriptors and must reap the pid.
  child.stdin_fd = in[1];
  child.stdout_fd = out[0];
  child.stderr_fd = err[0];
  return child;
}

}  // namespace veltrane::test
