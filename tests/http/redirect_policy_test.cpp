// The redirect policy on its own: a table of redirects (status, method, a
// change of origin, values bound to the request's origin, allowed origins)
// and the hop or the refusal each gives.
#include "http/internal/redirect_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace veltrane::http {
namespace {

constexpr const char* kApi = "https://api.example/v1/items?appid=KEY1234&x=1";

struct Case {
  const char* name;
  int status;
  const char* method;
  const char* location;
  bool bound;           // the request's origin binds the query value appid=KEY1234
  const char* allowed;  // the one allowed origin; null: any
  int hops;             // followed before this one
  const char* from;     // the request's URL; null: kApi
  // The hop: its URL, whether it is at the request's origin, whether it
  // turns into a GET; or, with a cause, the refused URL.
  const char* url;
  bool at_origin;
  bool to_get;
  const char* refused_because;
};

constexpr Case kCases[] = {
    {"301 keeps a GET", 301, "GET", "/v2", false, nullptr, 0, nullptr, "https://api.example/v2",
     true, false, nullptr},
    {"301 turns a POST into a GET", 301, "POST", "/v2", false, nullptr, 0, nullptr,
     "https://api.example/v2", true, true, nullptr},
    {"302 turns a POST into a GET", 302, "POST", "v2?y=2", false, nullptr, 0, nullptr,
     "https://api.example/v1/v2?y=2", true, true, nullptr},
    {"302 keeps a PUT", 302, "PUT", "/v2", false, nullptr, 0, nullptr, "https://api.example/v2",
     true, false, nullptr},
    {"303 turns a PUT into a GET", 303, "PUT", "/done", false, nullptr, 0, nullptr,
     "https://api.example/done", true, true, nullptr},
    {"303 keeps a HEAD", 303, "HEAD", "/done", false, nullptr, 0, nullptr,
     "https://api.example/done", true, false, nullptr},
    {"307 keeps a POST", 307, "POST", "/v2", false, nullptr, 0, nullptr, "https://api.example/v2",
     true, false, nullptr},
    {"308 keeps a DELETE", 308, "DELETE", "/v2", false, nullptr, 0, nullptr,
     "https://api.example/v2", true, false, nullptr},
    {"the default port written is the same origin", 302, "GET", "https://API.example:443/z", false,
     nullptr, 0, nullptr, "https://api.example/z", true, false, nullptr},
    {"another scheme is another origin", 302, "GET", "http://api.example/z", false, nullptr, 0,
     nullptr, "http://api.example/z", false, false, nullptr},
    {"another port is another origin", 302, "GET", "https://api.example:8443/z", false, nullptr, 0,
     nullptr, "https://api.example:8443/z", false, false, nullptr},
    {"bound values go back in at the request's origin", 302, "GET", "/v2?appid=model&y=2", true,
     nullptr, 0, nullptr, "https://api.example/v2?y=2&appid=KEY1234", true, false, nullptr},
    {"bound names are taken out for another origin", 302, "GET",
     "https://cdn.example/f?appid=model&y=2", true, nullptr, 0, nullptr,
     "https://cdn.example/f?y=2", false, false, nullptr},
    {"an allowed origin is followed", 302, "GET", "https://cdn.example/f", false,
     "https://cdn.example", 0, nullptr, "https://cdn.example/f", false, false, nullptr},
    {"an origin not allowed is refused", 302, "GET", "https://cdn.example/f", false,
     "https://api.example", 0, nullptr, "https://cdn.example/f", false, false,
     "redirect to an origin that is not allowed"},
    {"a secret handed to another origin is refused", 302, "GET",
     "https://sso.example/login?return_to=https%3A%2F%2Fapi.example%2F%3Fappid%3DKEY1234", true,
     nullptr, 0, nullptr,
     "https://sso.example/login?return_to=https%3A%2F%2Fapi.example%2F%3Fappid%3DKEY1234", false,
     false, "redirect to another origin would carry a secret"},
    {"a secret in a host name is found without case", 302, "GET", "https://key1234.example/", true,
     nullptr, 0, nullptr, "https://key1234.example/", false, false,
     "redirect to another origin would carry a secret"},
    {"a secret may stay at the request's origin", 302, "GET", "/back?return_to=KEY1234", true,
     nullptr, 0, nullptr, "https://api.example/back?return_to=KEY1234&appid=KEY1234", true, false,
     nullptr},
    {"the URL's own password is a secret too", 302, "GET", "https://other.example/?p=pa55word",
     false, nullptr, 0, "https://u:pa55word@api.example/v1", "https://other.example/?p=pa55word",
     false, false, "redirect to another origin would carry a secret"},
    {"a scheme other than http(s) is refused", 302, "GET", "ftp://files.example/a", false, nullptr,
     0, nullptr, "ftp://files.example/a", false, false, "redirect to a scheme other than http(s)"},
    {"a location that is no URL is refused, naming the hop", 302, "GET", "https://[::1", false,
     nullptr, 0, nullptr, kApi, false, false, "the redirect location is no URL"},
    {"the tenth redirect is followed", 302, "GET", "/v2", false, nullptr, 9, nullptr,
     "https://api.example/v2", true, false, nullptr},
    {"an eleventh is refused, naming the hop", 302, "GET", "/v2", false, nullptr, 10, nullptr, kApi,
     false, false, "Maximum (10) redirects followed"},
};

class RedirectPolicyTable : public testing::TestWithParam<Case> {};

TEST_P(RedirectPolicyTable, GivesTheHopOrTheRefusal) {
  const Case& c = GetParam();
  Request request{c.method, c.from != nullptr ? c.from : kApi, {}, ""};
  Secrets secrets;
  if (c.bound) {
    auto bound = std::make_shared<OriginBound>();
    bound->origin = *parse_origin("https://api.example");
    bound->query = {{"appid", "KEY1234"}};
    secrets.add_bound(*bound);
    request.bound = bound;
  }
  secrets.add_url_password(request.url);
  if (c.allowed != nullptr) {
    request.allowed_origins = std::make_shared<OriginList>(OriginList{*parse_origin(c.allowed)});
  }
  RedirectPolicy policy(request);
  RedirectDecision decision = policy.next(c.hops, request.url, c.status, c.location, secrets);

  if (c.refused_because != nullptr) {
    ASSERT_TRUE(std::holds_alternative<RedirectRefusal>(decision));
    const auto& refusal = std::get<RedirectRefusal>(decision);
    EXPECT_EQ(refusal.url, c.url);
    EXPECT_STREQ(refusal.cause, c.refused_because);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<RedirectHop>(decision))
      << std::get<RedirectRefusal>(decision).cause;
  const auto& hop = std::get<RedirectHop>(decision);
  EXPECT_EQ(hop.url, c.url);
  EXPECT_EQ(hop.at_request_origin, c.at_origin);
  EXPECT_EQ(hop.to_get, c.to_get);
}

INSTANTIATE_TEST_SUITE_P(Redirects, RedirectPolicyTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(RedirectPolicyTest, OnlyA3xxWithALocationIsFollowedAndOnlyCredentialsStayHome) {
  const std::string somewhere = "/x";
  const std::string empty;
  EXPECT_TRUE(is_followed_redirect(302, &somewhere));
  EXPECT_TRUE(is_followed_redirect(399, &somewhere));
  EXPECT_FALSE(is_followed_redirect(302, &empty));
  EXPECT_FALSE(is_followed_redirect(302, nullptr));
  EXPECT_FALSE(is_followed_redirect(200, &somewhere));
  EXPECT_FALSE(is_followed_redirect(400, &somewhere));

  EXPECT_TRUE(is_origin_only_header("Authorization"));
  EXPECT_TRUE(is_origin_only_header("COOKIE"));
  EXPECT_FALSE(is_origin_only_header("x-api-key"));
  EXPECT_FALSE(is_origin_only_header("cookie2"));
}

}  // namespace
}  // namespace veltrane::http
