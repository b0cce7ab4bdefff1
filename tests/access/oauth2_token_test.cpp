// The client-credentials token request as it goes out, the token URLs taken,
// and how the token endpoint's answers are read.
#include "access/oauth2_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::oauth2_token {
namespace {

std::string header_text(const std::vector<http::Header>& headers) {
  std::string text;
  for (const http::Header& header : headers) text += header.name + ": " + header.value + "\n";
  return text;
}

TEST(OAuth2Token, TheRequestAuthenticatesTheClientAsItsSettingsSay) {
  Settings settings{"https://auth.test/oauth/token",
                    "my id",
                    "s3cr:t+",
                    "read write",
                    "https://api.test",
                    ClientAuth::kBasic};
  http::Request basic = token_request(settings);
  EXPECT_EQ(basic.method, "POST");
  EXPECT_EQ(basic.url, "https://auth.test/oauth/token");
  EXPECT_EQ(header_text(basic.headers),
            "content-type: application/x-www-form-urlencoded\naccept: application/json\n");
  EXPECT_EQ(basic.body,
            "grant_type=client_credentials&scope=read+write&audience=https%3A%2F%2Fapi.test");
  // Id and secret form-urlencoded, then base64: "my+id:s3cr%3At%2B".
  ASSERT_NE(basic.bound, nullptr);
  EXPECT_EQ(basic.bound->origin.text(), "https://auth.test");
  EXPECT_EQ(header_text(basic.bound->headers), "Authorization: Basic bXkraWQ6czNjciUzQXQlMkI=\n");
  ASSERT_NE(basic.allowed_origins, nullptr);
  ASSERT_EQ(basic.allowed_origins->size(), 1u);
  EXPECT_EQ((*basic.allowed_origins)[0].text(), "https://auth.test");

  settings.client_auth = ClientAuth::kPost;
  settings.scope.clear();
  settings.audience.clear();
  http::Request post = token_request(settings);
  EXPECT_EQ(post.body, "grant_type=client_credentials&client_id=my+id&client_secret=s3cr%3At%2B");
  EXPECT_EQ(post.bound, nullptr);
  ASSERT_NE(post.allowed_origins, nullptr);
  EXPECT_EQ(post.allowed_origins->size(), 1u);
}

TEST(OAuth2Token, TokenUrlsAreHttpsButAtALoopbackAddress) {
  struct Case {
    const char* text;
    const char* url_or_error;
  };
  constexpr Case kCases[] = {
      {"https://Auth.Test/token?x=1", "https://auth.test/token?x=1"},
      {"http://127.0.0.1:9/t", "http://127.0.0.1:9/t"},
      {"http://127.9.9.9/t", "http://127.9.9.9/t"},
      {"http://[::1]:8080/t", "http://[::1]:8080/t"},
      {"http://localhost/t", "http://localhost/t"},
      {"http://auth.test/t", "must be https (http only at a loopback address)"},
      {"http://127.0.0.1.example/t", "must be https (http only at a loopback address)"},
      {"ftp://auth.test/t", "not an absolute http or https URL"},
      {"auth.test/t", "not an absolute http or https URL"},
      {"https://id:secret@auth.test/t", "a token URL has no user name or password"},
      {"https://auth.test/t#f", "a token URL has no fragment"},
  };
  for (const Case& c : kCases) {
    Result<std::string> url = token_url(c.text);
    EXPECT_EQ(url ? *url : url.error().message, c.url_or_error) << c.text;
  }
}

TEST(OAuth2Token, AnswersAreReadAsTokensOrCausesThatShowNoSecret) {
  const Settings settings{"https://auth.test/t", "the-id", "the-secret", "", "",
                          ClientAuth::kBasic};
  struct Case {
    long status;
    const char* body;
    const char* token_or_cause;
    long expires_in;  // -1: none
  };
  constexpr Case kCases[] = {
      {200, R"({"access_token":"t1","token_type":"Bearer","expires_in":3600})", "t1", 3600},
      {200, R"({"access_token":"t2","token_type":"bearer","expires_in":"86400"})", "t2", 86400},
      {201, R"({"access_token":"t3","expires_in":59.9})", "t3", 59},
      {200, R"({"access_token":"t4","expires_in":-5})", "t4", -1},
      {200, R"({"access_token":"t5","expires_in":"soon"})", "t5", -1},
      {200, R"({"access_token":"t6","expires_in":1e300})", "t6", 2147483647},
      {200, R"({"access_token":"t7","token_type":"mac"})",
       "the token endpoint's answer holds a token_type other than Bearer", -1},
      {200, R"({"token_type":"Bearer"})",
       "the token endpoint's answer holds no access_token that a header can carry", -1},
      {200, R"({"access_token":"a\nb"})",
       "the token endpoint's answer holds no access_token that a header can carry", -1},
      {200, "access_token=t&token_type=bearer", "the token endpoint's answer is no JSON object",
       -1},
      {401, R"({"error":"invalid_client","error_description":"the-secret is wrong"})",
       "the token endpoint answered invalid_client (status 401)", -1},
      {400, R"({"error":"invalid_scope"})",
       "the token endpoint answered invalid_scope (status 400)", -1},
      {400, R"({"error":"wrong: the-secret"})", "the token endpoint answered status 400", -1},
      {400, R"({"error":"bad\"quote"})", "the token endpoint answered status 400", -1},
      {503, "<html>down</html>", "the token endpoint answered status 503", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    http::Response response;
    response.status = c.status;
    response.body = c.body;
    Result<Token> token = read_token(response, settings);
    if (!token) {
      EXPECT_EQ(token.error().message, c.token_or_cause);
      continue;
    }
    EXPECT_EQ(token->access_token, c.token_or_cause);
    EXPECT_EQ(token->expires_in ? token->expires_in->count() : -1, c.expires_in);
  }
}

}  // namespace
}  // namespace veltrane::oauth2_token
