// Servers with a credentials.json beside them, for end-to-end tests of what
// the server makes of that file: writing it as a user or an editor does, and
// starting the real binary with it. Header-only; plain functions.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltrane::test {

// Writes credentials.json into a server's directory with `mode`.
inline void write_credentials(const TempDir& dir, const std::string& text, mode_t mode = 0600) {
  const std::string path = dir.file("credentials.json");
  write_file(path, text);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Replaces credentials.json whole, as editors save a file (a new file with
// mode 0600 renamed over it).
inline void replace_credentials(const TempDir& dir, const std::string& text) {
  const std::string path = dir.file("credentials.json");
  const std::string temp = path + ".new";
  write_file(temp, text);
  ASSERT_EQ(::chmod(temp.c_str(), 0600), 0);
  ASSERT_EQ(std::rename(temp.c_str(), path.c_str()), 0);
}

// The server on a store of `records` with `credentials` beside it and `env`
// added to its environment, after its handshake.
inline std::unique_ptr<ServerProcess> started_with_credentials(
    const std::vector<std::string>& records, const std::string& credentials,
    const std::vector<std::string>& env = {}) {
  auto server = ServerProcess::start(
      store_of(records), [&](const TempDir& dir) { write_credentials(dir, credentials); }, true,
      SpawnOptions{env, {}});
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

// How many times `part` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t seen = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++seen;
  return seen;
}

}  // namespace veltrane::test
