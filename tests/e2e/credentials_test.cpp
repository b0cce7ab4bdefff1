// credentials.json end to end: the real binary with a credentials file
// beside it and two loopback backends on two ports, which are two origins.
// Checked are what each backend receives, the replies, and the log, in which
// no secret may show.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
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
const std::vector<std::string> kEnvironment = {std::string("TEST_TOKEN=") + kToken,
                                               std::string("TEST_KEY=") + kKey};

std::string origin_of(const TestHttpServer& http) { return http.url(""); }

// An entry binding the header Authorization and the query parameter appid
// to `http`'s origin.
std::string both_kinds(const TestHttpServer& http) {
  return R"({"origin": )" + quoted(origin_of(http)) +
         R"(, "headers": {"Authorization": "Bearer ${TEST_TOKEN}"}, "query": {"appid": "${TEST_KEY}"}})";
}

const std::string kParams = R"([{"name":"authorization","position":"header"},)"
                            R"({"name":"appid","position":"url"},{"name":"q","position":"url"}])";

// Writes credentials.json into a server's directory with `mode`.
void write_credentials(const TempDir& dir, const std::string& text, mode_t mode = 0600) {
  const std::string path = dir.file("credentials.json");
  write_file(path, text);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The server on a store of `records`, with `credentials` beside it (none
// when not given), after its handshake.
std::unique_ptr<ServerProcess> started_with(const std::vector<std::string>& records,
                                            const std::optional<std::string>& credentials,
                                            mode_t mode = 0600,
                                            const std::vector<std::string>& env = kEnvironment) {
  auto server = ServerProcess::start(
      store_of(records),
      [&](const TempDir& dir) {
        if (credentials) write_credentials(dir, *credentials, mode);
      },
      true, SpawnOptions{env, {}});
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

void expect_no_secret(const std::string& text) {
  EXPECT_EQ(text.find("5ecret"), std::string::npos) << text;
}

TEST(CredentialsTest, AHeaderCredentialReachesItsOriginAloneInPlaceOfTheArgument) {
  TestHttpServer at_origin;
  TestHttpServer elsewhere;
  const std::string credentials =
      R"([{"origin": )" + quoted(origin_of(at_origin)) +
      R"(, "headers": {"Authorization": "Bearer ${TEST_TOKEN}", "X-Api-Version": "2"}}])";
  auto server = started_with({record("a", "GET", at_origin.url("/h"), kParams),
                              record("b", "GET", elsewhere.url("/h"), kParams)},
                             credentials);

  // An argument may not set a header that the credentials set.
  EXPECT_EQ(server->request(call_line(1, "a", R"({"authorization":"from-model"})")),
            error_line(1, -32602,
                       R"(header "authorization" cannot be set by an argument: the credentials )"
                       R"(of this origin set "Authorization")"));
  EXPECT_EQ(server->request(call_line(2, "a")), tool_result_line(2, "{}"));
  EXPECT_EQ(server->request(call_line(3, "b", R"({"authorization":"from-model"})")),
            tool_result_line(3, "{}"));
  ASSERT_EQ(at_origin.request_count(), 1u);
  RecordedRequest got = at_origin.requests()[0];
  EXPECT_EQ(got.header_count("authorization"), 1u);
  EXPECT_EQ(got.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(got.header("x-api-version"), "2");
  ASSERT_EQ(elsewhere.request_count(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].header("authorization"), "from-model");
  EXPECT_FALSE(elsewhere.requests()[0].header("x-api-version").has_value());
  EXPECT_EQ(server->finish(), 0);

  std::vector<std::string> calls = call_log_lines(server->stderr_text());
  ASSERT_EQ(calls.size(), 4u) << server->stderr_text();
  EXPECT_EQ(calls[0], "call api, method: GET ,url:  " + at_origin.url("/h") +
                          R"(, header:{"Authorization": "***", "X-Api-Version": "***"}, )"
                          R"(query: {}, body: {})");
  EXPECT_EQ(calls[2], "call api, method: GET ,url:  " + elsewhere.url("/h") +
                          R"(, header:{"authorization": "***"}, query: {}, body: {})");
  expect_no_secret(server->stderr_text());
}

TEST(CredentialsTest, AQueryCredentialIsSentAndShownMaskedInTheLogAndInErrors) {
  TestHttpServer http;
  const std::string down = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  const std::string credentials = "[" + both_kinds(http) + R"(, {"origin": )" + quoted(down) +
                                  R"(, "query": {"appid": "${TEST_KEY}"}}])";
  auto server = started_with({record("up", "GET", http.url("/q?x=1&appid=stored"), kParams),
                              record("down", "GET", down + "/q?x=1", kParams)},
                             credentials);

  EXPECT_EQ(server->request(call_line(1, "up", R"({"q":"v","appid":"from-model"})")),
            tool_result_line(1, "{}"));
  ASSERT_EQ(http.request_count(), 1u);
  EXPECT_EQ(http.requests()[0].target, "/q?x=1&q=v&appid=key+5ecret");
  const std::string masked_down = down + "/q?x=1&appid=***";
  EXPECT_EQ(server->request(call_line(2, "down", R"({"appid":"from-model"})")),
            error_line(2, -32603, "error sending request for url (" + masked_down + ")"));
  EXPECT_EQ(server->finish(), 0);

  const std::string err = server->stderr_text();
  std::vector<std::string> calls = call_log_lines(err);
  ASSERT_EQ(calls.size(), 4u) << err;
  EXPECT_EQ(calls[0], "call api, method: GET ,url:  " + http.url("/q?x=1&appid=***") +
                          R"(, header:{"Authorization": "***"}, )"
                          R"(query: {"q": String("v"), "appid": "***"}, body: {})");
  EXPECT_EQ(calls[1].rfind("call api res: Ok(Response { url: \"" +
                               http.url("/q?x=1&q=v&appid=***") + "\", status: 200",
                           0),
            0u)
      << calls[1];
  EXPECT_EQ(calls[2], "call api, method: GET ,url:  " + down +
                          R"(/q?x=1, header:{}, query: {"appid": "***"}, body: {})");
  EXPECT_EQ(calls[3].rfind("call api res: Err(Error { kind: Request, url: \"" + masked_down, 0), 0u)
      << calls[3];
  expect_no_secret(err);
}

TEST(CredentialsTest, RedirectsCarryThemWithinTheirOriginAndNeverToAnother) {
  TestHttpServer at_origin;
  TestHttpServer elsewhere;
  at_origin.set_handler([&elsewhere](const RecordedRequest& request) {
    Reply reply = Reply::json(302, "{}");
    if (request.target.rfind("/same", 0) == 0) {
      reply.headers = {{"location", "/landed"}};
    } else if (request.target.rfind("/away", 0) == 0) {
      reply.headers = {{"location", elsewhere.url("/there")}};
    } else {
      reply = Reply::json(200, "{}");
    }
    return reply;
  });
  auto server = started_with({record("same", "GET", at_origin.url("/same")),
                              record("away", "GET", at_origin.url("/away"))},
                             "[" + both_kinds(at_origin) + "]");

  EXPECT_EQ(server->request(call_line(1, "same")), tool_result_line(1, "{}"));
  EXPECT_EQ(server->request(call_line(2, "away")), tool_result_line(2, "{}"));
  std::vector<RecordedRequest> got = at_origin.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].target, "/landed?appid=key+5ecret");
  EXPECT_EQ(got[1].header("authorization"), std::string("Bearer ") + kToken);
  ASSERT_EQ(elsewhere.request_count(), 1u);
  RecordedRequest there = elsewhere.requests()[0];
  EXPECT_EQ(there.target, "/there");
  EXPECT_FALSE(there.header("authorization").has_value());
  EXPECT_EQ(server->finish(), 0);
  expect_no_secret(server->stderr_text());
}

// An SSO front end answers with a redirect to its login page, handing the
// whole request URL on in return_to: the key is in it as it is, or
// percent-encoded, or form-encoded (each then encoded once more, as a
// return_to value is).
TEST(CredentialsTest, ARedirectHandingTheKeyOnIsRefusedAndShowsNoKey) {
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
  auto server =
      started_with({record("api", "GET", api.url("/p"), params)}, "[" + both_kinds(api) + "]");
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
  std::vector<std::string> calls = call_log_lines(err);
  ASSERT_EQ(calls.size(), 6u) << err;
  EXPECT_EQ(calls[1], "call api res: Err(Error { kind: Redirect, url: \"" + shown +
                          "\", source: \"redirect to another origin would carry a secret\" })");
  expect_no_secret(err);
}

TEST(CredentialsTest, ResponseHeadersEchoingTheKeyAreLoggedMasked) {
  TestHttpServer api([](const RecordedRequest& request) {
    Reply reply = Reply::json(200, "{}");
    reply.headers = {{"Content-Location", request.target},
                     {"X-Echo-Authorization", request.header("authorization").value_or("")},
                     {"X-Plain", "kept"}};
    return reply;
  });
  auto server = started_with({record("api", "GET", api.url("/p"))}, "[" + both_kinds(api) + "]");
  EXPECT_EQ(server->request(call_line(1, "api")), tool_result_line(1, "{}"));
  EXPECT_EQ(server->finish(), 0);
  const std::string err = server->stderr_text();
  std::vector<std::string> calls = call_log_lines(err);
  ASSERT_EQ(calls.size(), 2u) << err;
  EXPECT_EQ(calls[1], "call api res: Ok(Response { url: \"" + api.url("/p?appid=***") +
                          "\", status: 200, headers: {\"content-location\": \"/p?appid=***\", "
                          "\"x-echo-authorization\": \"***\", \"x-plain\": \"kept\", "
                          "\"content-length\": \"2\"} })");
  expect_no_secret(err);
}

// A path or form argument that holds a key is filled in and sent as it is,
// and shown masked wherever the call shows it: the request line's URL (as
// built: parsed, normalised, its path filled), the body map, the outcome and
// an error's URL.
TEST(CredentialsTest, APathOrFormArgumentHoldingTheKeyIsShownMasked) {
  TestHttpServer http;
  const std::string down = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  const std::string credentials = "[" + both_kinds(http) + R"(, {"origin": )" + quoted(down) +
                                  R"(, "headers": {"X-Key": "${TEST_KEY}"}}])";
  auto server = started_with(
      {record("item", "GET", http.url("/x/../items/{id}"), R"([{"name":"id","position":"path"}])"),
       record("form", "POST", down + "/f/{id}",
              R"([{"name":"id","position":"path"},{"name":"k","position":"form"}])")},
      credentials);
  EXPECT_EQ(server->request(call_line(1, "item", R"({"id":"key 5ecret"})")),
            tool_result_line(1, "{}"));
  ASSERT_EQ(http.request_count(), 1u);
  EXPECT_EQ(http.requests()[0].target, "/items/key%205ecret?appid=key+5ecret");
  EXPECT_EQ(server->request(call_line(2, "form", R"({"id":"key 5ecret","k":"key 5ecret"})")),
            error_line(2, -32603, "error sending request for url (" + down + "/f/***)"));
  EXPECT_EQ(server->finish(), 0);

  const std::string err = server->stderr_text();
  std::vector<std::string> calls = call_log_lines(err);
  ASSERT_EQ(calls.size(), 4u) << err;
  EXPECT_EQ(calls[0],
            "call api, method: GET ,url:  " + http.url("/items/***") +
                R"(, header:{"Authorization": "***"}, query: {"appid": "***"}, body: {})");
  EXPECT_EQ(calls[1].rfind("call api res: Ok(Response { url: \"" +
                               http.url("/items/***?appid=***") + "\", status: 200",
                           0),
            0u)
      << calls[1];
  EXPECT_EQ(calls[2],
            "call api, method: POST ,url:  " + down +
                R"(/f/***, header:{"X-Key": "***"}, query: {}, body: {"k": String("***")})");
  EXPECT_EQ(
      calls[3].rfind("call api res: Err(Error { kind: Request, url: \"" + down + "/f/***\"", 0), 0u)
      << calls[3];
  expect_no_secret(err);
}

TEST(CredentialsTest, ARecordAddedAtRunTimeGetsTheCredentialOfItsOriginOnly) {
  TestHttpServer at_origin;
  TestHttpServer elsewhere;
  auto server = started_with({}, "[" + both_kinds(at_origin) + "]");
  const std::string params = R"([{"name":"q","position":"url"}])";
  EXPECT_EQ(server->request(call_line(1, "add_or_update_api",
                                      record("weather", "GET", at_origin.url("/w"), params))),
            tool_result_line(1, kOk));
  EXPECT_EQ(server->request(call_line(2, "add_or_update_api",
                                      record("other", "GET", elsewhere.url("/o"), params))),
            tool_result_line(2, kOk));
  EXPECT_EQ(server->request(call_line(3, "weather", R"({"q":"berlin"})")),
            tool_result_line(3, "{}"));
  EXPECT_EQ(server->request(call_line(4, "other", R"({"q":"berlin"})")), tool_result_line(4, "{}"));
  ASSERT_EQ(at_origin.request_count(), 1u);
  EXPECT_EQ(at_origin.requests()[0].target, "/w?q=berlin&appid=key+5ecret");
  EXPECT_EQ(at_origin.requests()[0].header("authorization"), std::string("Bearer ") + kToken);
  ASSERT_EQ(elsewhere.request_count(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].target, "/o?q=berlin");
  EXPECT_FALSE(elsewhere.requests()[0].header("authorization").has_value());

  // Neither the tool list nor the catalogue shows a credential.
  std::string listed = server->request(request_line(5, "tools/list")).value_or("");
  std::string page =
      server->request(call_line(6, "list_api", R"({"page":{"pageNum":1,"pageSize":10}})"))
          .value_or("");
  EXPECT_EQ(server->finish(), 0);
  for (const std::string& text : {listed, page, server->api_json().value_or("")}) {
    expect_no_secret(text);
    EXPECT_EQ(text.find("TEST_"), std::string::npos) << text;
  }
  expect_no_secret(server->stderr_text());
}

TEST(CredentialsTest, AnEntryWhoseVariableIsNotSetIsNotUsed) {
  TestHttpServer http;
  auto server = started_with({record("a", "GET", http.url("/a"))}, "[" + both_kinds(http) + "]",
                             0600, {std::string("TEST_TOKEN=") + kToken});
  EXPECT_EQ(server->request(call_line(1, "a")), tool_result_line(1, "{}"));
  ASSERT_EQ(http.request_count(), 1u);
  EXPECT_EQ(http.requests()[0].target, "/a");
  EXPECT_FALSE(http.requests()[0].header("authorization").has_value());
  EXPECT_EQ(server->finish(), 0);
  const std::string err = server->stderr_text();
  EXPECT_NE(err.find("WARN"), std::string::npos) << err;
  EXPECT_NE(err.find("credentials.json: the entry for " + origin_of(http) +
                     " is not used: the environment variable TEST_KEY is not set"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("credentials.json loaded: credentials for 0 origins"), std::string::npos);
  expect_no_secret(err);
}

TEST(CredentialsTest, AnInvalidFileStopsTheServerAtStartUp) {
  struct Case {
    const char* file;
    const char* error;
  };
  constexpr Case kCases[] = {
      {"[\n  {\"origin\": \"https://a.test\",\n   \"headers\": {\"X\": \"1\"}},\n]",
       "Error: credentials.json: trailing comma at line 4 column 1\n"},
      {R"([{"origin": "https://a.test", "query": {"appid": "${TEST_KEY}"}}, {"origin": "https://b.test/v1", "query": {"k": "v"}}])",
       "Error: credentials.json: entry 2: origin `https://b.test/v1`: nothing may follow the host "
       "and port\n"},
      {R"([{"origin": "https://a.test", "headers": {"Authorization": "Bearer $TEST_TOKEN"}}])",
       "Error: credentials.json: entry 1 (https://a.test): header `Authorization`: a `$` must be "
       "followed by `{NAME}` or by `$`\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    auto server = ServerProcess::start(
        std::nullopt, [&](const TempDir& dir) { write_credentials(dir, c.file); }, true,
        SpawnOptions{kEnvironment, {}});
    server->write_line(kInitializeRequest);
    EXPECT_EQ(server->wait_exit(), 1);
    EXPECT_EQ(server->read_to_end(), "");
    EXPECT_EQ(server->stderr_text(), c.error);
    // Stopped before the catalogue was touched.
    EXPECT_FALSE(server->api_json().has_value());
  }
}

TEST(CredentialsTest, AFileChangedWhileTheServerRunsTakesEffectOnTheNextCall) {
  TestHttpServer http;
  auto server = started_with({record("a", "GET", http.url("/a"))}, std::nullopt);
  const std::string path = server->dir().file("credentials.json");
  auto count = [](const std::string& text, const std::string& part) {
    size_t seen = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++seen;
    }
    return seen;
  };
  // Writes the file whole (as editors save it) and waits until `log` shows
  // once more than before.
  auto change = [&](const std::string& text, const std::string& log) {
    const size_t before = count(server->stderr_text(), log);
    const std::string temp = path + ".new";
    write_file(temp, text);
    ASSERT_EQ(::chmod(temp.c_str(), 0600), 0);
    ASSERT_EQ(std::rename(temp.c_str(), path.c_str()), 0);
    ASSERT_TRUE(server->wait_for_stderr([&](const std::string& err) {
      return count(err, log) > before;
    })) << server->stderr_text();
  };
  uint64_t id = 1;
  auto sent_token = [&]() -> std::optional<std::string> {
    http.clear_requests();
    EXPECT_EQ(server->request(call_line(id, "a")), tool_result_line(id, "{}"));
    ++id;
    if (http.request_count() != 1) return std::string("no request");
    return http.requests()[0].header("x-key");
  };
  const std::string origin = quoted(origin_of(http));
  EXPECT_EQ(sent_token(), std::nullopt);
  change(R"([{"origin": )" + origin + R"(, "headers": {"X-Key": "one"}}])",
         "credentials.json loaded");
  EXPECT_EQ(sent_token(), "one");
  change(R"([{"origin": )" + origin + R"(, "headers": {"X-Key": "two"}}])",
         "credentials.json loaded");
  EXPECT_EQ(sent_token(), "two");
  // An invalid file keeps the credentials in use, with one WARN.
  change(R"([{"origin": )" + origin + R"(, "headers": {"X-Key": 3}}])",
         "credentials.json not reloaded, the credentials in use stay: entry 1 (" + origin_of(http) +
             "): header `X-Key`: the value must be a string");
  EXPECT_EQ(sent_token(), "two");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(server->wait_for_stderr([](const std::string& err) {
    return err.find("credentials.json removed: no credentials in use") != std::string::npos;
  }));
  EXPECT_EQ(sent_token(), std::nullopt);
  EXPECT_EQ(server->finish(), 0);
}

TEST(CredentialsTest, AFileThatOthersCanReadGetsAWarnAndIsUsed) {
  TestHttpServer http;
  for (mode_t mode : {0640, 0604, 0600, 0400}) {
    SCOPED_TRACE(mode);
    http.clear_requests();
    auto server =
        started_with({record("a", "GET", http.url("/a"))}, "[" + both_kinds(http) + "]", mode);
    EXPECT_EQ(server->request(call_line(1, "a")), tool_result_line(1, "{}"));
    ASSERT_EQ(http.request_count(), 1u);
    EXPECT_EQ(http.requests()[0].header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(server->finish(), 0);
    const std::string err = server->stderr_text();
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
    const std::string warn = "credentials.json can be read by group or others (mode " +
                             std::string(shown) + "); run: chmod 600 " +
                             server->dir().file("credentials.json");
    const bool readable = (mode & 044) != 0;
    EXPECT_EQ(err.find(warn) != std::string::npos, readable) << err;
    EXPECT_EQ(err.find("WARN") != std::string::npos, readable) << err;
  }
}

}  // namespace
}  // namespace veltrane::test
