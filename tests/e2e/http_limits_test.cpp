// The HTTP limits of the real binary: response bodies over 8 MiB are refused
// (and the server goes on serving), and a URL password never reaches a
// reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/http_server.h"

namespace veltrane::test {
namespace {

using namespace std::chrono_literals;

// Runs the server against loopback backends and compares whole reply lines. One test serves the
// same oversized body under three framings, since the size is announced up front in only one of
// them, and follows each refusal with a small call. The other calls a port where nothing listens,
// so that the failure itself makes the server print the URL.
constexpr size_t kNineMiB = 9 * 1024 * 1024;

// `body` in the chunked transfer coding, in 64 KiB chunks.
std::string chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 64 * 1024) {
    std::string piece = body.substr(at, 64 * 1024);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HttpLimits, BodiesOverTheCapAreRefusedAndTheServerGoesOn) {
  // A JSON string of 9 MiB: it would parse, were it not too large.
  const std::string body = "\"" + std::string(kNineMiB - 2, 'x') + "\"";
  const std::string chunked_body = chunked(body);
  // The handler captures both bodies by reference, so they are declared before the server and
  // outlive it.
  TestHttpServer http([&](const RecordedRequest& request) {
    if (request.target == "/declared") return Reply::json(200, body);
    if (request.target == "/chunked") {
      return Reply::raw(
          {{0ms, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"}, {0ms, chunked_body}});
    }
    // With neither a length nor chunking, only the closing of the connection ends this body.
    if (request.target == "/until-close") {
      return Reply::raw({{0ms, "HTTP/1.1 200 OK\r\n\r\n"}, {0ms, body}});
    }
    return Reply::json(200, R"({"small":true})");
  });
  const std::vector<std::string> large = {"/declared", "/chunked", "/until-close"};
  std::vector<std::string> records = {record("small", "GET", http.url("/small"))};
  // The path doubles as the tool name, so the loop below can call it directly.
  for (const std::string& path : large) records.push_back(record(path, "GET", http.url(path)));
  auto server = started(records);

  uint64_t id = 1;
  for (const std::string& path : large) {
    SCOPED_TRACE(path);
    EXPECT_EQ(server->request(call_line(id, path), 30s),
              error_line(id, -32603,
                         "response body too large (more than 8388608 bytes) for url (" +
                             http.url(path) + ")"));
    ++id;
    EXPECT_EQ(server->request(call_line(id, "small")), tool_result_line(id, R"({"small":true})"));
    ++id;
  }
  EXPECT_EQ(server->finish(), 0);
}

TEST(HttpLimits, AUrlPasswordStaysOutOfTheErrorReply) {
  const std::string authority = "127.0.0.1:" + std::to_string(unused_loopback_port());
  auto server = started({record("secret", "GET", "http://user:secret@" + authority + "/p")});
  const std::string masked = "http://user:***@" + authority + "/p";
  EXPECT_EQ(server->request(call_line(1, "secret")),
            error_line(1, -32603, "error sending request for url (" + masked + ")"));
  EXPECT_EQ(server->finish(), 0);
  // Searching for "secret" alone would also match the tool's name; the "@" ties it to the URL.
  EXPECT_EQ(server->stderr_text().find("secret@"), std::string::npos) << server->stderr_text();
}

}  // namespace
}  // namespace veltrane::test
