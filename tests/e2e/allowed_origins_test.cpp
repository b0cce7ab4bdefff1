// VELTRANE_ALLOWED_ORIGINS end to end: with the variable naming one loopback
// backend's origin, records of another origin are refused when added and
// when called, a redirect there fails, and the refused backend never sees a
// request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/http_server.h"

namespace veltrane::test {
namespace {

std::unique_ptr<ServerProcess> started_allowing(const std::vector<std::string>& records,
                                                const std::string& allowed) {
  auto server = ServerProcess::start(store_of(records), {}, true,
                                     SpawnOptions{{"VELTRANE_ALLOWED_ORIGINS=" + allowed}, {}});
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

std::string refusal_text(const TestHttpServer& http) {
  return "origin " + http.url("") + " is not in VELTRANE_ALLOWED_ORIGINS";
}

TEST(AllowedOriginsTest, RecordsOfOtherOriginsAreRefusedWhenAddedAndWhenCalled) {
  TestHttpServer allowed;
  TestHttpServer refused;
  // The refused record comes from a hand-written file.
  auto server = started_allowing({record("stored elsewhere", "GET", refused.url("/s"))},
                                 "https://api.example.com " + allowed.url(""));
  const std::string before = server->api_json().value_or("");

  EXPECT_EQ(
      server->request(
          call_line(1, "add_or_update_api", record("elsewhere", "GET", refused.url("/x")))),
      tool_result_line(1, R"({"code":1,"data":null,"msg":)" + quoted(refusal_text(refused)) + "}"));
  EXPECT_EQ(server->request(call_line(2, "add_or_update_api", record("ftp", "GET", "ftp://h/x"))),
            tool_result_line(2, R"({"code":1,"data":null,"msg":"the url is no http or https URL, )"
                                R"(which VELTRANE_ALLOWED_ORIGINS requires"})"));
  EXPECT_EQ(server->api_json(), before);
  EXPECT_EQ(
      server->request(call_line(3, "add_or_update_api", record("here", "GET", allowed.url("/h")))),
      tool_result_line(3, kOk));

  EXPECT_EQ(server->request(call_line(4, "stored elsewhere")),
            error_line(4, -32603, refusal_text(refused)));
  EXPECT_EQ(server->request(call_line(5, "here")), tool_result_line(5, "{}"));
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(refused.request_count(), 0u);
  EXPECT_EQ(allowed.request_count(), 1u);

  // The refused call writes one WARN instead of the two call lines.
  const std::string err = server->stderr_text();
  EXPECT_NE(err.find("call of stored elsewhere refused: " + refusal_text(refused)),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("call api, method: GET ,url:  " + refused.url("")), std::string::npos) << err;
}

TEST(AllowedOriginsTest, ARedirectToAnotherOriginFailsAndSendsNothingThere) {
  TestHttpServer allowed;
  TestHttpServer refused;
  allowed.set_handler([&refused](const RecordedRequest& request) {
    if (request.target == "/here") return Reply::json(200, R"({"at":"here"})");
    Reply reply = Reply::json(302, "{}");
    reply.headers = {{"location", request.target == "/stay" ? "/here" : refused.url("/meta")}};
    return reply;
  });
  auto server = started_allowing(
      {record("stay", "GET", allowed.url("/stay")), record("leave", "GET", allowed.url("/leave"))},
      allowed.url(""));
  EXPECT_EQ(server->request(call_line(1, "stay")), tool_result_line(1, R"({"at":"here"})"));
  EXPECT_EQ(
      server->request(call_line(2, "leave")),
      error_line(2, -32603, "error following redirect for url (" + refused.url("/meta") + ")"));
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(refused.request_count(), 0u);
}

TEST(AllowedOriginsTest, EntriesThatAreNoOriginsAreLeftOutWithAWarn) {
  TestHttpServer http;
  auto server = started_allowing({record("a", "GET", http.url("/a"))},
                                 "http://127.0.0.1:1/path " + http.url(""));
  EXPECT_EQ(server->request(call_line(1, "a")), tool_result_line(1, "{}"));
  EXPECT_EQ(server->finish(), 0);
  EXPECT_NE(server->stderr_text().find("VELTRANE_ALLOWED_ORIGINS: `http://127.0.0.1:1/path` is "
                                       "left out: nothing may follow the host and port"),
            std::string::npos)
      << server->stderr_text();

  // Naming no origin at all refuses every one.
  auto none = started_allowing({record("a", "GET", http.url("/a"))}, "");
  EXPECT_EQ(none->request(call_line(1, "a")), error_line(1, -32603, refusal_text(http)));
  EXPECT_EQ(none->finish(), 0);
  EXPECT_NE(none->stderr_text().find(
                "VELTRANE_ALLOWED_ORIGINS names no origin: every stored API is refused"),
            std::string::npos);
}

// The tool names of a tools/list reply line, in order.
std::vector<std::string> tool_names(const std::optional<std::string>& reply) {
  std::vector<std::string> names;
  auto parsed = nlohmann::json::parse(reply.value_or(""), nullptr, false);
  if (parsed.is_discarded()) return names;
  for (const auto& tool : parsed["result"]["tools"]) names.push_back(tool["name"]);
  return names;
}

// A record whose origin the list leaves out stays loaded, and its call gets
// the refusal; an origin written as a browser shows it, with one "/", counts.
TEST(AllowedOriginsTest, RecordsOfOtherOriginsAreLeftOutOfTheToolList) {
  TestHttpServer allowed;
  TestHttpServer refused;
  auto server = ServerProcess::start(
      store_of({record("first away", "GET", refused.url("/a")),
                record("here", "GET", allowed.url("/h")), record("away", "GET", refused.url("/b")),
                record("no url", "GET", "not a url"), record("there", "GET", allowed.url("/t")),
                record("last away", "GET", refused.url("/c"))}),
      {}, true,
      SpawnOptions{
          {"VELTRANE_ALLOWED_ORIGINS=" + allowed.url("/"), "VELTRANE_MANAGEMENT_TOOLS=listed"},
          {}});
  ASSERT_TRUE(server->handshake().has_value());
  EXPECT_EQ(tool_names(server->request(request_line(1, "tools/list"))),
            (std::vector<std::string>{"add_or_update_api", "remove_api", "list_api", "here",
                                      "no url", "there"}));
  EXPECT_EQ(server->request(call_line(2, "here")), tool_result_line(2, "{}"));
  EXPECT_EQ(server->request(call_line(3, "away")), error_line(3, -32603, refusal_text(refused)));
  EXPECT_EQ(
      server->request(call_line(4, "add_or_update_api", record("added", "GET", allowed.url("/n")))),
      tool_result_line(4, kOk));
  ASSERT_TRUE(server->read_notification().has_value());
  EXPECT_EQ(tool_names(server->request(request_line(5, "tools/list"))),
            (std::vector<std::string>{"add_or_update_api", "remove_api", "list_api", "here",
                                      "no url", "there", "added"}));
  auto page =
      tool_text(server->request(call_line(6, "list_api", R"({"page":[1,10]})")).value_or(""));
  EXPECT_EQ(page["data"]["total"], 7);
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(refused.request_count(), 0u);

  const std::vector<std::string> messages = log_messages(server->stderr_text());
  for (const char* name : {"first away", "away", "last away"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "api " + quoted(name) + " is not listed: " + refusal_text(refused)),
              messages.end())
        << name << ": " << server->stderr_text();
  }
  EXPECT_EQ(server->stderr_text().find("VELTRANE_ALLOWED_ORIGINS:"), std::string::npos)
      << server->stderr_text();
}

}  // namespace
}  // namespace veltrane::test
