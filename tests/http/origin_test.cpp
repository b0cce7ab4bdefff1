// Origins as credentials and the allowed-origins guard name them, and how
// bound query parameters replace, leave and hide in a URL.
#include "http/origin.h"

#include <gtest/gtest.h>

#include <string>

#include "http/url.h"

namespace veltrane::http {
namespace {

// Runs tables of literal cases through the origin and query functions, one expected result to a
// row. The first tests cover reducing text to a normal form of scheme, host and port, and matching
// URLs against it. The later ones fill an OriginBound with header and query pairs and check how
// names match, how bound pairs replace those already in a URL, and how their values are hidden.
TEST(Origin, ParsesSchemeHostAndEffectivePort) {
  struct Case {
    const char* text;
    const char* origin;  // its text; nullptr when refused
    const char* reason;  // the start of the refusal
  };
  // A port is dropped only when it is the default of its own scheme, so 443 goes from https but 80
  // stays. Hosts are normalised as well: in "0x7f.1" the first part is 127 and the last fills the
  // remaining three bytes, which gives 127.0.0.1.
  constexpr Case kCases[] = {
      {"https://api.github.com", "https://api.github.com", nullptr},
      {"HTTPS://API.GitHub.COM", "https://api.github.com", nullptr},
      {"https://api.github.com:443", "https://api.github.com", nullptr},
      {"http://127.0.0.1:80", "http://127.0.0.1", nullptr},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", nullptr},
      {"https://example.com:80", "https://example.com:80", nullptr},
      {"http://[::1]:9000", "http://[::1]:9000", nullptr},
      {"https://bücher.example", "https://xn--bcher-kva.example", nullptr},
      {"http://0x7f.1", "http://127.0.0.1", nullptr},
      {"https://api.github.com/", nullptr, "nothing may follow"},
      {"https://api.github.com/v3", nullptr, "nothing may follow"},
      {"https://api.github.com?x=1", nullptr, "nothing may follow"},
      {"https://api.github.com#top", nullptr, "nothing may follow"},
      {"https://user:pw@api.github.com", nullptr, "an origin has no user"},
      {"ftp://files.example", nullptr, "the scheme must be"},
      {"api.github.com", nullptr, "not an origin"},
      {"https://", nullptr, "not an origin"},
      {"https://exa mple.com", nullptr, "not an origin"},
      {"http://127.0.0.1:99999", nullptr, "not an origin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<Origin> origin = parse_origin(c.text);
    if (c.origin != nullptr) {
      // This must be fatal, since the next line reads the value, which is there only on success.
      ASSERT_TRUE(origin.ok()) << origin.error().message;
      EXPECT_EQ(origin->text(), c.origin);
    } else {
      ASSERT_FALSE(origin.ok()) << origin->text();
      // Finding the reason at position 0 makes this a prefix check, so the rest of the message may
      // vary.
      EXPECT_EQ(origin.error().message.rfind(c.reason, 0), 0u) << origin.error().message;
    }
  }
}

TEST(Origin, AUrlIsAtTheOriginOfItsSchemeHostAndPort) {
  const Origin origin = *parse_origin("https://api.example.com");
  struct Case {
    const char* url;
    bool at;
  };
  // Path, query and user info do not affect the match, though parse_origin refuses them in an
  // origin. The host must be equal as a whole: one that merely starts with the origin's host is
  // elsewhere.
  constexpr Case kCases[] = {
      {"https://api.example.com/v1?x=1", true},      {"https://API.example.com:443/", true},
      {"https://user:pw@api.example.com/", true},    {"http://api.example.com/", false},
      {"https://api.example.com:8443/", false},      {"https://example.com/", false},
      {"https://api.example.com.evil.test/", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    std::optional<Url> url = parse_url(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(is_at(origin, *url), c.at);
    // The origin stands second in the list, so a match has to look past the first entry.
    EXPECT_EQ(is_at_one_of({*parse_origin("http://other.test"), origin}, *url), c.at);
    EXPECT_EQ(origin_of(*url) == origin, c.at);
  }
  // The URL itself parses, but its scheme gives it no origin, so the result is empty.
  EXPECT_FALSE(origin_of(*parse_url("ftp://api.example.com/")).has_value());
}

TEST(OriginBound, NamesCompareAsHttpComparesThem) {
  OriginBound bound;
  bound.headers = {{"X-Api-Key", "k"}};
  bound.query = {{"appid", "v"}};
  // Header names match in any case, while query names must match exactly.
  EXPECT_TRUE(bound.binds_header("x-api-key"));
  EXPECT_TRUE(bound.binds_header("X-API-KEY"));
  EXPECT_FALSE(bound.binds_header("x-api-key2"));
  EXPECT_TRUE(bound.binds_query("appid"));
  EXPECT_FALSE(bound.binds_query("AppId"));
}

TEST(OriginBound, QueriesAreRebound) {
  OriginBound bound;
  // The value holds a space and an ampersand, which must come out as "a+b%26c". A bare ampersand
  // would split it into two parameters.
  bound.query = {{"appid", "a b&c"}, {"k", "v"}};
  struct Case {
    const char* url;
    const char* appended;  // with the bound pairs appended
    const char* stripped;  // with them taken out only
  };
  // Bound names are compared decoded, so "app%69d" counts as "appid". Other parameters keep their
  // order and spelling, even the empty one in "x=1&&y=2", and the bound pairs go after them but
  // before the fragment. Taking out the last parameter takes the question mark too, while a bare
  // "?" that held none stays.
  constexpr Case kCases[] = {
      {"http://h/p", "http://h/p?appid=a+b%26c&k=v", "http://h/p"},
      {"http://h/p?x=1", "http://h/p?x=1&appid=a+b%26c&k=v", "http://h/p?x=1"},
      {"http://h/p?appid=model&x=1&k=2", "http://h/p?x=1&appid=a+b%26c&k=v", "http://h/p?x=1"},
      {"http://h/p?app%69d=model&x=1", "http://h/p?x=1&appid=a+b%26c&k=v", "http://h/p?x=1"},
      {"http://h/p?appid=model", "http://h/p?appid=a+b%26c&k=v", "http://h/p"},
      {"http://h/p?appid", "http://h/p?appid=a+b%26c&k=v", "http://h/p"},
      {"http://h/p?x=1#f", "http://h/p?x=1&appid=a+b%26c&k=v#f", "http://h/p?x=1#f"},
      {"http://h/p?", "http://h/p?appid=a+b%26c&k=v", "http://h/p?"},
      {"http://h/p?x=1&&y=2", "http://h/p?x=1&&y=2&appid=a+b%26c&k=v", "http://h/p?x=1&&y=2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(rebind_query(c.url, bound, true), c.appended);
    EXPECT_EQ(rebind_query(c.url, bound, false), c.stripped);
  }
}

TEST(OriginBound, QueryValuesAreMaskedWhereverTheyShow) {
  OriginBound bound;
  bound.query = {{"appid", "secret"}, {"api key", "secret"}};
  struct Case {
    const char* url;
    const char* masked;
  };
  // Masking goes by name and not by value, so "appid=2" is hidden as well. Both spellings of the
  // space in "api key" match and are kept. A name without "=", a longer name, the fragment and
  // text that is no URL stay unchanged.
  constexpr Case kCases[] = {
      {"http://h/p?x=1&appid=secret", "http://h/p?x=1&appid=***"},
      {"http://h/p?appid=secret&appid=2#appid=f", "http://h/p?appid=***&appid=***#appid=f"},
      {"http://h/p?api+key=secret&api%20key=x", "http://h/p?api+key=***&api%20key=***"},
      {"http://h/p?appid", "http://h/p?appid"},
      {"http://h/p?appidx=1", "http://h/p?appidx=1"},
      {"http://h/p", "http://h/p"},
      {"not a url", "not a url"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_bound_query(c.url, bound), c.masked);
  }
}

}  // namespace
}  // namespace veltrane::http
