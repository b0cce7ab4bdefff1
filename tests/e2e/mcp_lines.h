// JSON-RPC lines for end-to-end tests: requests the tests send and the exact
// reply lines they expect, plus small helpers for the store file and logs.
// Header-only; plain functions, no state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::test {

// A JSON string literal for `text` (test oracle: nlohmann's own escaping,
// which agrees with ours for the characters the tests use).
inline std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}
// Same as json_quoted. The overloads are exact matches, so an unqualified
// call never picks std::quoted through argument-dependent lookup.
inline std::string quoted(std::string_view text) { return json_quoted(text); }
inline std::string quoted(const std::string& text) { return json_quoted(text); }
inline std::string quoted(const char* text) { return json_quoted(text); }

inline std::string request_line(uint64_t id, std::string_view method,
                                std::string_view params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                     std::string(method) + "\"";
  if (!params.empty()) line += R"(,"params":)" + std::string(params);
  return line + "}";
}

// tools/call of `name`; `arguments` is JSON text, or empty for none.
inline std::string call_line(uint64_t id, std::string_view name, std::string_view arguments = "") {
  std::string params = R"({"name":)" + json_quoted(name);
  if (!arguments.empty()) params += R"(,"arguments":)" + std::string(arguments);
  return request_line(id, "tools/call", params + "}");
}

inline std::string result_line(uint64_t id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + std::string(result) +
         "}";
}

// The reply to a tool call whose outcome is the compact JSON `text`.
inline std::string tool_result_line(uint64_t id, std::string_view text) {
  return result_line(
      id, R"({"content":[{"type":"text","text":)" + json_quoted(text) + R"(}],"isError":false})");
}

inline std::string error_line(uint64_t id, int64_t code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":)" + json_quoted(message) + "}}";
}

inline constexpr std::string_view kOk = R"({"code":0,"data":null,"msg":""})";

// The text content of a tool result line, parsed; discarded JSON on failure.
inline nlohmann::json tool_text(const std::string& reply_line) {
  auto reply = nlohmann::json::parse(reply_line, nullptr, false);
  if (reply.is_discarded()) return reply;
  auto text = reply["result"]["content"][0]["text"];
  if (!text.is_string()) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(text.get<std::string>(), nullptr, false);
}

// True when `file` is the pretty store array of exactly these record blocks
// (each as written, indented two spaces) in some order.
inline bool is_store_of(const std::string& file, std::vector<std::string> blocks) {
  std::sort(blocks.begin(), blocks.end());
  do {
    std::string text = "[\n";
    for (size_t i = 0; i < blocks.size(); ++i) text += (i ? ",\n" : "") + blocks[i];
    text += "\n]";
    if (blocks.empty()) text = "[]";
    if (text == file) return true;
  } while (std::next_permutation(blocks.begin(), blocks.end()));
  return false;
}

// The message part of each log line (after "] - "), in order.
inline std::vector<std::string> log_messages(const std::string& stderr_text) {
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < stderr_text.size()) {
    size_t end = stderr_text.find('\n', start);
    if (end == std::string::npos) end = stderr_text.size();
    std::string line = stderr_text.substr(start, end - start);
    size_t dash = line.find("] - ");
    if (!line.empty() && line[0] == '[' && dash != std::string::npos) {
      messages.push_back(line.substr(dash + 4));
    }
    start = end + 1;
  }
  return messages;
}

// The messages of the log lines that frame stored-API calls ("call api, ..."
// and "call api res: ..."), in order.
inline std::vector<std::string> call_log_lines(const std::string& stderr_text) {
  std::vector<std::string> calls;
  for (std::string& message : log_messages(stderr_text)) {
    if (message.rfind("call api", 0) == 0) calls.push_back(std::move(message));
  }
  return calls;
}

}  // namespace veltrane::test
