#include "http/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::http {
namespace {

TEST(Secrets, AValueIsFoundInEachOfItsForms) {
  Secrets secrets;
  secrets.add("key 5ecret/&");
  struct Case {
    const char* text;
    const char* masked;
  };
  constexpr Case kCases[] = {
      {"x=key 5ecret/&", "x=***"},
      {"x=key%205ecret%2F%26", "x=***"},        // percent-encoded
      {"x=key+5ecret%2f%26&y=1", "x=***&y=1"},  // form-encoded, lower-case hex
      {"x=key%2B5ecret%252F%2526", "x=***"},    // form-encoded, then percent-encoded
      {"x=k%65y%25252B5ecret/&", "x=***"},      // a mix, up to three deep
      {"return_to=https%3A%2F%2Fapi%2F%3Fappid%3Dkey%2B5ecret%252F%2526&z",
       "return_to=https%3A%2F%2Fapi%2F%3Fappid%3D***&z"},
      {"key 5ecret/& and key+5ecret/&", "*** and ***"},
      {"key 5ecret/", "key 5ecret/"},    // cut short
      {"KEY 5ECRET/&", "KEY 5ECRET/&"},  // letters keep their case
      {"key%2 5ecret/&", "key%2 5ecret/&"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(secrets.masked(c.text), c.masked);
    EXPECT_EQ(secrets.found_in(c.text), std::string(c.text) != c.masked);
    std::string in_place = c.text;
    secrets.mask(in_place);
    EXPECT_EQ(in_place, c.masked);
  }
  EXPECT_TRUE(secrets.found_in("https://KEY%205ECRET%2F&.evil.example/", /*ignore_case=*/true));
}

TEST(Secrets, TakesBoundValuesTheirCredentialsAndUrlPasswords) {
  OriginBound bound;
  bound.headers = {{"Authorization", "Bearer tok-5ecret"}, {"X-Api-Version", "2"}};
  bound.query = {{"appid", "app-5ecret"}};
  Secrets secrets;
  secrets.add_bound(bound);
  secrets.add_url_password("http://user:p%40ss-5ecret@h/");
  secrets.add("abc");  // too short to be taken
  EXPECT_EQ(secrets.masked("Bearer tok-5ecret|tok-5ecret|app-5ecret|p@ss-5ecret|abc|2"),
            "***|***|***|***|abc|2");

  Secrets none;
  none.add_url_password("http://user@h/");
  none.add("");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.found_in("anything"));
  EXPECT_EQ(none.masked("anything"), "anything");
}

TEST(Secrets, TheLongestValueStartingAtAPlaceIsMasked) {
  Secrets secrets;
  secrets.add("abcd");
  secrets.add("abcdefgh");
  EXPECT_EQ(secrets.masked("xabcdefghx abcdx"), "x***x ***x");
}

}  // namespace
}  // namespace veltrane::http
