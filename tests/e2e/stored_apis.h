// Stores of API records for end-to-end tests of stored-API calls: the record
// text, the store file of several, and the real binary started on such a
// store with its handshake done. Header-only; plain functions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/mcp_lines.h"
#include "support/child_process.h"

namespace veltrane::test {

// One stored record; `request_param` is JSON text, empty for none.
inline std::string record(std::string_view name, std::string_view method, std::string_view url,
                          std::string_view request_param = "") {
  std::string text = R"({"name":)" + quoted(name) + R"(,"description":"d","url":)" + quoted(url) +
                     R"(,"summary":"s","method":)" + quoted(method);
  if (!request_param.empty()) text += R"(,"requestParam":)" + std::string(request_param);
  return text + "}";
}

// The store file text holding `records`.
inline std::string store_of(const std::vector<std::string>& records) {
  std::string text = "[";
  for (size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
  return text + "]";
}

// The server started on a store of `records`, after its handshake.
inline std::unique_ptr<ServerProcess> started(const std::vector<std::string>& records) {
  auto server = ServerProcess::start(store_of(records));
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

}  // namespace veltrane::test
