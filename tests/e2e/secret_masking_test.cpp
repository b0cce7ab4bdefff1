// Secrets masked by value, and log lines that no text can forge, end to end:
// the real binary with credentials bound to a loopback backend's origin. A
// key handed on in a redirect, echoed in response headers or standing in a
// URL's password must show in no reply and no log line, in any of its forms;
// a record's name or URL can make no log line of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

constexpr char kToken[] = "tok-5ecret";  // TEST_TOKEN
constexpr char kKey[] = "key 5ecret";    // TEST_KEY

std::unique_ptr<ServerProcess> started_with(const std::vector<std::string>& records,
                                            const std::string& credentials,
                                            std::vector<std::string> env = {}) {
  env.push_back(std::string("TEST_TOKEN=") + kToken);
  env.push_back(std::string("TEST_KEY=") + kKey);
  auto server = ServerProcess::start(
      store_of(records),
      [&](const TempDir& dir) {
        write_file(dir.file("credentials.json"), credentials);
        ASSERT_EQ(::chmod(dir.file("credentials.json").c_str(), 0600), 0);
      },
      true, SpawnOptions{env, {}});
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

std::string key_entry(const TestHttpServer& http) {
  return R"([{"origin": )" + quoted(http.url("")) +
         R"(, "headers": {"Authorization": "Bearer ${TEST_TOKEN}"}, "query": {"appid": "${TEST_KEY}"}}])";
}

std::vector<std::string> call_lines(const std::string& stderr_text) {
  std::vector<std::string> calls;
  for (const std::string& message : log_messages(stderr_text)) {
    if (message.rfind("call api", 0) == 0) calls.push_back(message);
  }
  return calls;
}

void expect_no_secret(const std::string& text) {
  EXPECT_EQ(text.find("5ecret"), std::string::npos) << text;
}

// An SSO front end answers with a redirect to its login page, handing the
// whole request URL on in return_to: the key is in it as it is, or
// percent-encoded, or form-encoded (each then encoded once more, as a
// return_to value is).
TEST(SecretMaskingTest, ARedirectHandingTheKeyOnIsRefusedAndShowsNoKey) {
  TestHttpServer api;
  TestHttpServer login;
  // The key in return_to, picked by the call's argument "form".
  static constexpr const char* kForms[] = {"key 5ecret", "key%25205ecret", "key%2B5ecret"};
  api.set_handler([&login](const RecordedRequest& request) {
    Reply reply = Reply::json(302, "{}");
    const char* key = kForms[request.target[request.target.find("form=") + 5] - '0'];
    reply.headers = {{"location", login.url("/login?return_to=http%3A%2F%2Fapi%2Fp%3Fappid%3D") +
                                      key + "&next=1"}};
    return reply;
  });
  const std::string params = R"([{"name":"form","position":"url"}])";
  auto server = started_with({record("api", "GET", api.url("/p"), params)}, key_entry(api));
  const std::string shown = login.url("/login?return_to=http%3A%2F%2Fapi%2Fp%3Fappid%3D***&next=1");
  for (uint64_t id = 0; id < std::size(kForms); ++id) {
    SCOPED_TRACE(kForms[id]);
    EXPECT_EQ(server->request(call_line(id + 1, "api", R"({"form":)" + std::to_string(id) + "}")),
              error_line(id + 1, -32603, "error following redirect for url (" + shown + ")"));
  }
  EXPECT_EQ(login.request_count(), 0u);
  EXPECT_EQ(api.request_count(), 3u);
  EXPECT_EQ(server->finish(), 0);
  const std::string err = server->stderr_text();
  std::vector<std::string> calls = call_lines(err);
  ASSERT_EQ(calls.size(), 6u) << err;
  EXPECT_EQ(calls[1], "call api res: Err(Error { kind: Redirect, url: \"" + shown +
                          "\", source: \"redirect to another origin would carry a secret\" })");
  expect_no_secret(err);
}

TEST(SecretMaskingTest, ResponseHeadersEchoingTheKeyAreLoggedMasked) {
  TestHttpServer api([](const RecordedRequest& request) {
    Reply reply = Reply::json(200, "{}");
    reply.headers = {{"Content-Location", request.target},
                     {"X-Echo-Authorization", request.header("authorization").value_or("")},
                     {"X-Plain", "kept"}};
    return reply;
  });
  auto server = started_with({record("api", "GET", api.url("/p"))}, key_entry(api));
  EXPECT_EQ(server->request(call_line(1, "api")), tool_result_line(1, "{}"));
  EXPECT_EQ(server->finish(), 0);
  const std::string err = server->stderr_text();
  std::vector<std::string> calls = call_lines(err);
  ASSERT_EQ(calls.size(), 2u) << err;
  EXPECT_EQ(calls[1], "call api res: Ok(Response { url: \"" + api.url("/p?appid=***") +
                          "\", status: 200, headers: {\"content-location\": \"/p?appid=***\", "
                          "\"x-echo-authorization\": \"***\", \"x-plain\": \"kept\", "
                          "\"content-length\": \"2\"} })");
  expect_no_secret(err);
}

// URL parsing drops tabs and line breaks, so these URLs carry the password;
// the request line shows the URL as parsed, its password masked.
TEST(SecretMaskingTest, AUrlPasswordBehindATabOrLineBreakIsNeverLogged) {
  TestHttpServer api;
  const std::string authority = "127.0.0.1:" + std::to_string(api.port());
  const std::vector<std::string> urls = {"http:/\t/u:pw-5ecret@" + authority + "/p",
                                         "http:/\n/u:pw-5ecret@" + authority + "/p",
                                         "http://u:pw-\r5ecret@" + authority + "/p"};
  std::vector<std::string> records;
  for (size_t i = 0; i < urls.size(); ++i)
    records.push_back(record(std::to_string(i), "GET", urls[i]));
  auto server = ServerProcess::start(store_of(records));
  ASSERT_TRUE(server->handshake().has_value());
  for (uint64_t id = 0; id < urls.size(); ++id) {
    EXPECT_EQ(server->request(call_line(id + 1, std::to_string(id))),
              tool_result_line(id + 1, "{}"));
  }
  EXPECT_EQ(api.request_count(), urls.size());
  EXPECT_EQ(server->finish(), 0);
  const std::string err = server->stderr_text();
  std::vector<std::string> calls = call_lines(err);
  ASSERT_EQ(calls.size(), 2 * urls.size()) << err;
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(calls[2 * i], "call api, method: GET ,url:  http://u:***@" + authority +
                                "/p, header:{}, query: {}, body: {}");
  }
  expect_no_secret(err);
}

// Every line of the log is one the server wrote: a line feed in a record's
// name or in its URL is written escaped.
TEST(SecretMaskingTest, NoRecordNameOrUrlForgesALogLine) {
  TestHttpServer allowed;
  const std::string forged = "\n[2026-01-01 00:00:00.000][\x1b[1;32mINFO\x1b[0m] - forged";
  auto server = ServerProcess::start(
      store_of({record("name" + forged, "GET", "http://elsewhere.example/"),
                record("url", "GET", "not a url" + forged)}),
      {}, true, SpawnOptions{{"VELTRANE_ALLOWED_ORIGINS=" + allowed.url("")}, {}});
  ASSERT_TRUE(server->handshake().has_value());
  EXPECT_TRUE(server->request(call_line(1, "name" + forged)).has_value());
  EXPECT_TRUE(server->request(call_line(2, "url")).has_value());
  EXPECT_EQ(server->finish(), 0);

  const std::string err = server->stderr_text();
  const std::string escaped = "\\n[2026-01-01 00:00:00.000][\\u{1b}[1;32mINFO\\u{1b}[0m] - forged";
  std::vector<std::string> messages = log_messages(err);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "call of name" + escaped +
                          " refused: origin http://elsewhere.example is not in "
                          "VELTRANE_ALLOWED_ORIGINS"),
            messages.end())
      << err;
  std::vector<std::string> calls = call_lines(err);
  ASSERT_EQ(calls.size(), 2u) << err;
  // A URL that does not parse is shown as parsing reads it: without its
  // line breaks.
  EXPECT_EQ(calls[0], "call api, method: GET ,url:  not a url" + escaped.substr(2) +
                          ", header:{}, query: {}, body: {}");
  for (const std::string& message : messages) EXPECT_NE(message, "forged") << err;
}

}  // namespace
}  // namespace veltrane::test
