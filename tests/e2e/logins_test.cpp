// Logins of credentials.json end to end: the real binary, an API on one
// loopback port and, for OAuth2, the test's own token endpoint on another.
// Checked are what each receives, the replies and the log, and that no
// secret and no token shows in a reply, the log or a file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/credentials_files.h"
#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

const std::vector<std::string> kEnvironment = {
    "TEST_CLIENT_ID=cl1ent", "TEST_CLIENT_SECRET=cl1ent-5ecret", "TEST_PASSWORD=pa55-5ecret"};
// base64 of "cl1ent:cl1ent-5ecret".
constexpr char kClientBasic[] = "Basic Y2wxZW50OmNsMWVudC01ZWNyZXQ=";

// The token endpoint: its Nth token is "tok-5ecret-N"; `lifetime` is the
// text of expires_in ("" for none); `held` holds its answers until
// release_held().
struct TokenEndpoint {
  explicit TokenEndpoint(std::string lifetime = "3600", bool held = false) {
    http.set_handler([this, lifetime, held](const RecordedRequest&) {
      const int n = ++issued;
      std::string body =
          R"({"access_token":"tok-5ecret-)" + std::to_string(n) + R"(","token_type":"Bearer")";
      if (!lifetime.empty()) body += R"(,"expires_in":)" + lifetime;
      Reply reply = Reply::json(200, body + "}");
      reply.held = held;
      return reply;
    });
  }
  std::string token_url() const { return http.url("/token"); }

  std::atomic<int> issued{0};
  TestHttpServer http;
};

// An entry binding an OAuth2 login, and the header X-Api-Version, to `api`.
std::string oauth2_entry(const TestHttpServer& api, const std::string& token_url,
                         const std::string& more = "") {
  return R"([{"origin": )" + quoted(api.url("")) + R"(, "headers": {"X-Api-Version": "2"},)" +
         R"( "oauth2": {"tokenUrl": )" + quoted(token_url) +
         R"(, "clientId": "${TEST_CLIENT_ID}", "clientSecret": "${TEST_CLIENT_SECRET}")" + more +
         "}}]";
}

const std::string kParams = R"([{"name":"authorization","position":"header"}])";

// The Authorization header of each request `api` received, in order.
std::vector<std::string> authorizations(const TestHttpServer& api) {
  std::vector<std::string> seen;
  for (const RecordedRequest& request : api.requests()) {
    seen.push_back(request.header("authorization").value_or("none"));
  }
  return seen;
}

// Neither the client secret nor the password nor a token shows in `replies`,
// the server's log or any file of its directory.
void expect_no_secret(const ServerProcess& server, const std::vector<std::string>& replies) {
  std::vector<std::string> texts = replies;
  texts.push_back(server.stderr_text());
  for (const auto& file : std::filesystem::recursive_directory_iterator(server.dir().path())) {
    if (file.is_regular_file()) texts.push_back(read_file(file.path()).value_or(""));
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("5ecret"), std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(text.find("Y2wxZW50OmNsMWVudC01ZWNyZXQ"), std::string::npos);
  }
}

TEST(LoginsTest, TwentyConcurrentCallsShareOneTokenFetchAndTheTokenLastsItsLifetime) {
  TokenEndpoint endpoint("3600", true);
  TestHttpServer api;
  auto server = started_with_credentials(
      {record("a", "GET", api.url("/a"), kParams)},
      oauth2_entry(api, endpoint.token_url(),
                   R"(, "scope": "read write", "audience": "https://api.test")"),
      kEnvironment);
  for (int id = 1; id <= 20; ++id) {
    ASSERT_TRUE(server->write_line(call_line(id, "a")));
  }
  // Every call waits for the one fetch under way.
  ASSERT_TRUE(server->wait_for_stderr(
      [](const std::string& err) { return occurrences(err, "call api, method") == 20; }));
  ASSERT_TRUE(endpoint.http.wait_for_requests(1, 10s));
  endpoint.http.release_held();
  std::vector<std::string> replies;
  std::set<std::string> answered;
  for (int i = 0; i < 20; ++i) {
    std::optional<std::string> line = server->read_line();
    ASSERT_TRUE(line.has_value());
    replies.push_back(*line);
  }
  for (int id = 1; id <= 20; ++id) answered.insert(tool_result_line(id, "{}"));
  EXPECT_EQ(std::set<std::string>(replies.begin(), replies.end()), answered);

  // Within its lifetime the token serves later calls too.
  replies.push_back(server->request(call_line(21, "a")).value_or(""));
  EXPECT_EQ(replies.back(), tool_result_line(21, "{}"));
  ASSERT_EQ(endpoint.http.request_count(), 1u);
  RecordedRequest fetch = endpoint.http.requests()[0];
  EXPECT_EQ(fetch.method, "POST");
  EXPECT_EQ(fetch.target, "/token");
  EXPECT_EQ(fetch.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(fetch.header("authorization"), kClientBasic);
  EXPECT_EQ(fetch.body,
            "grant_type=client_credentials&scope=read+write&audience=https%3A%2F%2Fapi.test");
  EXPECT_EQ(authorizations(api), std::vector<std::string>(21, "Bearer tok-5ecret-1"));
  for (const RecordedRequest& request : api.requests()) {
    EXPECT_EQ(request.header_count("authorization"), 1u);
    EXPECT_EQ(request.header("x-api-version"), "2");
  }
  EXPECT_EQ(server->finish(), 0);

  const std::string err = server->stderr_text();
  EXPECT_EQ(occurrences(err, "call api, method: GET ,url:  " + api.url("/a") +
                                 R"(, header:{"X-Api-Version": "***", "Authorization": "***"})"),
            21u)
      << err;
  EXPECT_EQ(occurrences(
                err, "OAuth2 token for " + api.url("") + " received from " + endpoint.token_url()),
            1u)
      << err;
  expect_no_secret(*server, replies);
}

TEST(LoginsTest, ATokenIsUsedUntil30SecondsBeforeItExpires) {
  struct Case {
    const char* lifetime;  // expires_in
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"3600", {"Bearer tok-5ecret-1", "Bearer tok-5ecret-1"}},
      {"\"31\"", {"Bearer tok-5ecret-1", "Bearer tok-5ecret-1"}},
      {"30", {"Bearer tok-5ecret-1", "Bearer tok-5ecret-2"}},
      {"", {"Bearer tok-5ecret-1", "Bearer tok-5ecret-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime);
    TokenEndpoint endpoint(c.lifetime);
    TestHttpServer api;
    auto server = started_with_credentials({record("a", "GET", api.url("/a"))},
                                           oauth2_entry(api, endpoint.token_url()), kEnvironment);
    EXPECT_EQ(server->request(call_line(1, "a")), tool_result_line(1, "{}"));
    EXPECT_EQ(server->request(call_line(2, "a")), tool_result_line(2, "{}"));
    EXPECT_EQ(authorizations(api), c.sent);
    EXPECT_EQ(server->finish(), 0);
  }
}

TEST(LoginsTest, A401FromTheOriginFetchesOneNewTokenPerCall) {
  TokenEndpoint endpoint;
  TestHttpServer api;
  // The first token is refused; later ones too once `refuse_all` is set.
  std::atomic<bool> refuse_all{false};
  api.set_handler([&refuse_all](const RecordedRequest& request) {
    if (refuse_all || request.header("authorization") == "Bearer tok-5ecret-1") {
      return Reply::json(401, R"({"error":"denied"})");
    }
    return Reply::json(200, R"({"ok":true})");
  });
  auto server = started_with_credentials(
      {record("a", "GET", api.url("/a"))},
      oauth2_entry(api, endpoint.token_url(), R"(, "clientAuth": "post")"), kEnvironment);
  std::vector<std::string> replies;
  auto call = [&](uint64_t id) {
    replies.push_back(server->request(call_line(id, "a")).value_or(""));
    return replies.back();
  };
  EXPECT_EQ(call(1), tool_result_line(1, R"({"ok":true})"));
  EXPECT_EQ(call(2), tool_result_line(2, R"({"ok":true})"));
  EXPECT_EQ(authorizations(api),
            (std::vector<std::string>{"Bearer tok-5ecret-1", "Bearer tok-5ecret-2",
                                      "Bearer tok-5ecret-2"}));
  // Once per call: a second 401 is the call's answer.
  refuse_all = true;
  EXPECT_EQ(call(3), tool_result_line(3, R"({"error":"denied"})"));
  EXPECT_EQ(api.request_count(), 5u);
  EXPECT_EQ(authorizations(api).back(), "Bearer tok-5ecret-3");
  ASSERT_EQ(endpoint.http.request_count(), 3u);
  RecordedRequest fetch = endpoint.http.requests()[0];
  EXPECT_FALSE(fetch.header("authorization").has_value());
  EXPECT_EQ(fetch.body,
            "grant_type=client_credentials&client_id=cl1ent&client_secret=cl1ent-5ecret");
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(occurrences(server->stderr_text(), "the OAuth2 token for " + api.url("") +
                                                   " was refused (status 401): getting another"),
            2u);
  expect_no_secret(*server, replies);
}

TEST(LoginsTest, AFailedTokenFetchFailsTheCallNamingTheTokenUrlAndTheEndpointsError) {
  struct Case {
    const char* what;
    Reply reply;  // of the token endpoint; none: nothing listens there
    bool down;
    const char* cause;
  };
  const Case cases[] = {
      {"down", {}, true, "error sending request"},
      {"invalid_client",
       Reply::json(401, R"({"error":"invalid_client","error_description":"not cl1ent-5ecret"})"),
       false, "the token endpoint answered invalid_client (status 401)"},
      {"no token", Reply::json(200, R"({"token_type":"Bearer"})"), false,
       "the token endpoint's answer holds no access_token that a header can carry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpServer endpoint([&c](const RecordedRequest&) { return c.reply; });
    TestHttpServer api;
    const std::string token_url =
        c.down ? "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/token"
               : endpoint.url("/token");
    auto server = started_with_credentials({record("a", "GET", api.url("/a"))},
                                           oauth2_entry(api, token_url), kEnvironment);
    const std::string message =
        "error getting an access token for url (" + token_url + "): " + c.cause;
    std::vector<std::string> replies;
    // A failure is not kept: the next call asks again.
    for (uint64_t id = 1; id <= 2; ++id) {
      replies.push_back(server->request(call_line(id, "a")).value_or(""));
      EXPECT_EQ(replies.back(), error_line(id, -32603, message));
    }
    EXPECT_EQ(api.request_count(), 0u);
    EXPECT_EQ(endpoint.request_count(), c.down ? 0u : 2u);
    EXPECT_EQ(server->finish(), 0);
    EXPECT_EQ(occurrences(server->stderr_text(),
                          "call api res: Err(Error { kind: Login, url: \"" + token_url + "\""),
              2u)
        << server->stderr_text();
    expect_no_secret(*server, replies);
  }
}

TEST(LoginsTest, ABasicLoginSendsItsHeaderToItsOriginAloneMaskedInTheLog) {
  TestHttpServer api;
  TestHttpServer elsewhere;
  auto server = started_with_credentials(
      {record("a", "GET", api.url("/a"), kParams), record("b", "GET", elsewhere.url("/b"))},
      R"([{"origin": )" + quoted(api.url("")) +
          R"(, "basic": {"username": "api-user", "password": "${TEST_PASSWORD}"}}])",
      kEnvironment);
  // An argument may not set the header that the login sets.
  std::vector<std::string> replies = {
      server->request(call_line(1, "a", R"({"authorization":"from-model"})")).value_or(""),
      server->request(call_line(2, "a")).value_or(""),
      server->request(call_line(3, "b")).value_or("")};
  EXPECT_EQ(replies, (std::vector<std::string>{
                         error_line(1, -32602,
                                    R"(header "authorization" cannot be set by an argument: the )"
                                    R"(credentials of this origin set "Authorization")"),
                         tool_result_line(2, "{}"), tool_result_line(3, "{}")}));
  EXPECT_EQ(authorizations(api), std::vector<std::string>{"Basic YXBpLXVzZXI6cGE1NS01ZWNyZXQ="});
  EXPECT_EQ(authorizations(elsewhere), std::vector<std::string>{"none"});
  EXPECT_EQ(server->finish(), 0);
  const std::string err = server->stderr_text();
  EXPECT_EQ(occurrences(err, "call api, method: GET ,url:  " + api.url("/a") +
                                 R"(, header:{"Authorization": "***"}, query: {}, body: {})"),
            1u)
      << err;
  EXPECT_EQ(err.find("YXBpLXVzZXI6cGE1NS01ZWNyZXQ"), std::string::npos);
  expect_no_secret(*server, replies);
}

TEST(LoginsTest, CheckValidatesBothKindsOfLoginAndShowsNoSecret) {
  const char* bin = std::getenv("VELTRANE_CATALOGUE_BIN");
  ASSERT_NE(bin, nullptr);
  struct Case {
    const char* file;
    int status;
    const char* shown;  // the end of the line on standard output or error
  };
  const Case cases[] = {
      {R"([{"origin": "https://a.test", "basic": {"username": "u", "password": "${TEST_PASSWORD}"}},
           {"origin": "https://b.test", "oauth2": {"tokenUrl": "https://auth.test/token",
            "clientId": "${TEST_CLIENT_ID}", "clientSecret": "${TEST_CLIENT_SECRET}"}}])",
       0, "credentials.json: credentials for 2 origins\n"},
      {R"([{"origin": "https://b.test", "oauth2": {"tokenUrl": "http://auth.test/token",
            "clientId": "i", "clientSecret": "${TEST_CLIENT_SECRET}"}}])",
       1,
       "credentials.json: entry 1 (https://b.test): `oauth2.tokenUrl` `http://auth.test/token`: "
       "must be https (http only at a loopback address)\n"},
      {R"([{"origin": "https://u:pa55-5ecret@a.test", "headers": {"X": "1"}}])", 1,
       "credentials.json: entry 1: origin `https://***@a.test`: an origin has no user name or "
       "password\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    write_file(dir.file("api.json"), "[]");
    write_credentials(dir, c.file);
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), kEnvironment.begin(), kEnvironment.end());
    argv.insert(argv.end(), {bin, "--dir", dir.path(), "check"});
    CommandResult checked = run_command(argv);
    EXPECT_EQ(checked.status, c.status) << checked.err;
    const std::string& shown = c.status == 0 ? checked.out : checked.err;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ((checked.out + checked.err).find("5ecret"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltrane::test
