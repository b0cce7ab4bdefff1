// Sessions and requests of each MCP revision for end-to-end tests: the
// initialize of a handshake revision, and requests that name the stateless
// 2026-07-28 revision in their _meta. Header-only; plain functions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "e2e/mcp_lines.h"
#include "support/child_process.h"

namespace veltrane::test {

inline constexpr std::string_view kStateless = "2026-07-28";
inline const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

inline std::string initialize_line(std::string_view version, uint64_t id = 0) {
  return request_line(id, "initialize",
                      R"({"protocolVersion":")" + std::string(version) +
                          R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}})");
}

inline std::string initialize_reply(std::string_view version, uint64_t id = 0) {
  return result_line(id, R"({"protocolVersion":")" + std::string(version) +
                             R"(","capabilities":{"tools":{"listChanged":true}},)"
                             R"("serverInfo":{"name":"veltrane","version":")" VELTRANE_VERSION
                             R"("}})");
}

// A server on `store` opened for `revision`: the handshake asking for it, or
// nothing for the stateless revision, whose requests name it.
inline std::unique_ptr<ServerProcess> opened(std::string_view revision, std::string_view store,
                                             const SpawnOptions& options = {}) {
  auto server = ServerProcess::start(store, {}, true, options);
  if (revision != kStateless) {
    EXPECT_EQ(server->request(initialize_line(revision)), initialize_reply(revision));
    EXPECT_TRUE(server->write_line(kInitializedNotification));
  }
  return server;
}

// A request served under `revision`: params of `members`, and the _meta that
// names the stateless revision.
inline std::string request_in(std::string_view revision, uint64_t id, std::string_view method,
                              std::string members = "") {
  if (revision == kStateless) members += (members.empty() ? "" : ",") + kMeta;
  return request_line(id, method, members.empty() ? "" : "{" + members + "}");
}

inline std::string call_in(std::string_view revision, uint64_t id, std::string_view name,
                           std::string_view arguments = "") {
  std::string members = R"("name":)" + quoted(name);
  if (!arguments.empty()) members += R"(,"arguments":)" + std::string(arguments);
  return request_in(revision, id, "tools/call", members);
}

}  // namespace veltrane::test
