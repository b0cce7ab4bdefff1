#include "http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltrane::http {
namespace {

TEST(ParseUrl, NormalisesSpecialUrls) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"HTTP://Example.COM:80", "http://example.com/"},
      {"https://h:443/a", "https://h/a"},
      {"https://h:80/a", "https://h:80/a"},
      {"http://h:0080/x", "http://h/x"},
      {"http://h:08080/", "http://h:8080/"},
      {"http://h:/x", "http://h/x"},
      {"http://h/a/./b/../c/..", "http://h/a/"},
      {"http://h/a/../../..", "http://h/"},
      {"http://h/%2e%2E/x/%2e", "http://h/x/"},
      {"http://h?", "http://h/?"},
      {"http://h/p?", "http://h/p?"},
      {"http://h/p?a=b c&d='\"#f g`", "http://h/p?a=b%20c&d=%27%22#f%20g%60"},
      {"  \x01http://h/\t\na\rb \n", "http://h/ab"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h/x", "http://h/x"},
      {"http:///h/x", "http://h/x"},
      {"http://h/\xC3\xA4{x}`%41", "http://h/%C3%A4%7Bx%7D%60%41"},
      {"http://EXA%4Dple.com/", "http://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://0177.0.0.01/", "http://127.0.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1::]/", "http://[1::]/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->serialize(), c.expected);
  }
}

TEST(ParseUrl, ExposesTheParts) {
  std::optional<Url> url = parse_url("HTTPS://User:Pa ss@Host.Example:8443/a%20b?x=1#top");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pa%20ss");
  EXPECT_EQ(url->host, "host.example");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a%20b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");

  std::optional<Url> bare = parse_url("http://h");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_EQ(bare->port, "");
}

TEST(ParseUrl, UserinfoIsEncoded) {
  // The last "@" ends the userinfo; the first ":" splits it.
  std::optional<Url> url = parse_url("http://us er:p@ss:w@h/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username, "us%20er");
  EXPECT_EQ(url->password, "p%40ss%3Aw");
  EXPECT_EQ(url->serialize(), "http://us%20er:p%40ss%3Aw@h/");
  EXPECT_EQ(mask_url_password(url->serialize()), "http://us%20er:***@h/");
}

TEST(ParseUrl, HostNamesBeyondAsciiTakeTheirIdnaForm) {
  struct Case {
    const char* input;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"http://b\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://B\xC3\x9C"
       "CHER.Example/p",
       "http://xn--bcher-kva.example/p"},
      {"https://b%C3%BCcher.example:8443/", "https://xn--bcher-kva.example:8443/"},
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},          // non-transitional: ß stays
      {"http://\xEF\xBD\x85\xEF\xBD\x98.com/", "http://ex.com/"},  // full-width letters
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://127.0.0.1/"},
      {"http://b\xC3\xBC"
       "cher.example./",
       "http://xn--bcher-kva.example./"},
      {"http://\xCC\x81x.example/", nullptr},     // a label opening with a combining mark
      {"http://\xEF\xBF\xBD.example/", nullptr},  // a disallowed code point
      {"http://%C3.example/", nullptr},           // not UTF-8
      {"http://ab--c.\xC3\xBC/", nullptr},        // hyphens in the third and fourth place
      {"http://\xC3\xBC x.example/", nullptr},    // a space
      {"http://\xC3\xBC%00.example/", nullptr},   // a NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> url = parse_url(c.input);
    if (c.expected == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->serialize();
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->serialize(), c.expected);
    }
  }
}

TEST(ParseUrl, RejectsTextThatIsNoUrl) {
  const char* cases[] = {
      "",
      "not a url",
      "example.com/path",
      "/relative/path",
      "://x",
      "1http://h/",
      "http://",
      "http:///",
      "http://exa mple.com/",
      "http://ex%20ample/",
      "http://h:99999/",
      "http://h:8x/",
      "http://:80/",
      "http://u@/x",
      "http://256.1.1.1/",
      "http://1.2.3.4.5/",
      "http://09.1.1.1/",
      "http://[::1/",
      "http://[::1::2]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
  };
  for (const char* input : cases) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse_url(input).has_value());
  }
}

TEST(ParseUrl, OtherSchemesAreParsedSoTheCallerCanRejectThem) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* serialized;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "file", "file:///etc/passwd"},
      {"FILE://localhost/etc/x", "file", "file:///etc/x"},
      {"ftp://FTP.Example.com:21/a", "ftp", "ftp://ftp.example.com/a"},
      {"mailto:a@b.example", "mailto", "mailto:a@b.example"},
      {"localhost:8080", "localhost", "localhost:8080"},
      {"foo://Host/p?q", "foo", "foo://Host/p?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->serialize(), c.serialized);
  }
}

// Expected results from the WHATWG URL standard's test data
// (urltestdata.json, base http://example.org/foo/bar) and, for the second
// base, RFC 3986's examples, which the standard's rules resolve alike.
TEST(JoinUrl, ReadsReferencesAsWhatwgDoes) {
  struct Case {
    const char* base;
    const char* reference;
    const char* joined;
  };
  constexpr const char* kOrg = "http://example.org/foo/bar";
  constexpr const char* kRfc = "http://a/b/c/d;p?q";
  constexpr Case kCases[] = {
      {kOrg, "http:foo.com", "http://example.org/foo/foo.com"},
      {kOrg, "\t   :foo.com   \n", "http://example.org/foo/:foo.com"},
      {kOrg, " foo.com  ", "http://example.org/foo/foo.com"},
      {kOrg, "", "http://example.org/foo/bar"},
      {kOrg, "  \t", "http://example.org/foo/bar"},
      {kOrg, ":foo.com\\", "http://example.org/foo/:foo.com/"},
      {kOrg, "#", "http://example.org/foo/bar#"},
      {kOrg, "#\\", "http://example.org/foo/bar#\\"},
      {kOrg, "#\xCE\xB2", "http://example.org/foo/bar#%CE%B2"},
      {kOrg, "?", "http://example.org/foo/bar?"},
      {kOrg, "/", "http://example.org/"},
      {kOrg, "/:23", "http://example.org/:23"},
      {kOrg, "\\x", "http://example.org/x"},
      {kOrg, "\\\\x\\hello", "http://x/hello"},
      {kOrg, "::23", "http://example.org/foo/::23"},
      {kOrg, "http::@c:29", "http://example.org/foo/:@c:29"},
      {kOrg, "http:\\\\foo.com\\", "http://foo.com/"},
      {kOrg, "http:\\\\a\\b:c\\d@foo.com\\", "http://a/b:c/d@foo.com/"},
      {kOrg, "//foo/bar", "http://foo/bar"},
      {kOrg, "[61:24:74]:98", "http://example.org/foo/[61:24:74]:98"},
      {kOrg, "http:[61:27]/:foo", "http://example.org/foo/[61:27]/:foo"},
      {kOrg, "http:/example.com/", "http://example.org/example.com/"},
      {kOrg, "http:example.com/", "http://example.org/foo/example.com/"},
      {kOrg, "https:/example.com/", "https://example.com/"},
      {kOrg, "https:example.com/", "https://example.com/"},
      {kOrg, "ftp:/example.com/", "ftp://example.com/"},
      {kOrg, "madeupscheme:/example.com/", "madeupscheme:/example.com/"},
      {kOrg, "/a/ /c", "http://example.org/a/%20/c"},
      {kOrg, "/a%2fc", "http://example.org/a%2fc"},
      {kOrg, "http://user:pass@foo:21/bar;par?b#c", "http://user:pass@foo:21/bar;par?b#c"},
      {kRfc, "g", "http://a/b/c/g"},
      {kRfc, "./g", "http://a/b/c/g"},
      {kRfc, "g/", "http://a/b/c/g/"},
      {kRfc, "/g", "http://a/g"},
      {kRfc, "//g", "http://g/"},
      {kRfc, "?y", "http://a/b/c/d;p?y"},
      {kRfc, "g?y", "http://a/b/c/g?y"},
      {kRfc, "#s", "http://a/b/c/d;p?q#s"},
      {kRfc, ";x", "http://a/b/c/;x"},
      {kRfc, "", "http://a/b/c/d;p?q"},
      {kRfc, ".", "http://a/b/c/"},
      {kRfc, "..", "http://a/b/"},
      {kRfc, "../g", "http://a/b/g"},
      {kRfc, "../..", "http://a/"},
      {kRfc, "../../../g", "http://a/g"},
      {kRfc, "/./g", "http://a/g"},
      {kRfc, "g.", "http://a/b/c/g."},
      {kRfc, "..g", "http://a/b/c/..g"},
      {kRfc, "./../g", "http://a/b/g"},
      {kRfc, "g;x=1/../y", "http://a/b/c/y"},
      {kRfc, "%2e%2E/g", "http://a/b/g"},
      {"http://u:pw@a:8080/b/c", "d?x", "http://u:pw@a:8080/b/d?x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    std::optional<Url> base = parse_url(c.base);
    ASSERT_TRUE(base.has_value());
    std::optional<Url> joined = join_url(*base, c.reference);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->serialize(), c.joined);
  }
}

TEST(JoinUrl, RefusesWhatIsNoUrl) {
  std::optional<Url> base = parse_url("http://example.org/foo/bar");
  ASSERT_TRUE(base.has_value());
  for (const char* reference :
       {"http://f:b/c", "http://f: /c", "http://[1::2]:3:4", "http://2001::1]", "//", "http://"}) {
    SCOPED_TRACE(reference);
    EXPECT_FALSE(join_url(*base, reference).has_value());
  }
}

TEST(MaskUrlPassword, HidesOnlyThePassword) {
  struct Case {
    const char* url;
    const char* masked;
  };
  constexpr Case kCases[] = {
      {"http://h/p?q=1", "http://h/p?q=1"},
      {"http://user:pw@h:8080/p", "http://user:***@h:8080/p"},
      {"HTTP://User:P%40ss:x@H/", "HTTP://User:***@H/"},
      {"http://user@h/", "http://user@h/"},
      {"http://user:@h/", "http://user:@h/"},
      {"http://:pw@h", "http://:***@h"},
      {"https:\\\\u:pw@h\\p", "https:\\\\u:***@h\\p"},
      {"http://h/p?to=a:b@c", "http://h/p?to=a:b@c"},
      {"http://h#a:b@c", "http://h#a:b@c"},
      {"not a url", "not a url"},
      {"", ""},
      // What parsing drops cannot hide a password from the mask.
      {"http:/\n/u:pw@h/", "http://u:***@h/"},
      {"http://u:p\tw@h ost/", "http://u:***@h ost/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_url_password(c.url), c.masked);
    std::string scratch;
    EXPECT_EQ(mask_url_password(c.url, scratch), c.masked);
  }
  EXPECT_EQ(url_password("http://u:p%40ss@h/"), "p@ss");
  EXPECT_EQ(url_password("http://u@h/"), "");
}

TEST(AppendFormPair, EncodesTheWayFormsDo) {
  struct Case {
    const char* initial;
    std::string name;
    std::string value;
    const char* expected;
  };
  const Case cases[] = {
      {"", "a", "b c", "a=b+c"},
      {"x=1", "a", "b", "x=1&a=b"},
      {"", "k", "*-._~!'()", "k=*-._%7E%21%27%28%29"},
      {"", "q", "a&b=c+d%", "q=a%26b%3Dc%2Bd%25"},
      {"", "\xC3\xA9", "\xE2\x82\xAC", "%C3%A9=%E2%82%AC"},
      {"", "n", std::string("\0\n/", 3), "n=%00%0A%2F"},
      {"", "", "", "="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string query = c.initial;
    append_form_pair(query, c.name, c.value);
    EXPECT_EQ(query, c.expected);
  }
}

TEST(TokensAndHeaders, FollowTheHttpGrammar) {
  for (const char* good : {"GET", "get", "PURGE", "X-Custom_1", "!#$%&'*+-.^_`|~"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(is_token(good));
    EXPECT_TRUE(is_valid_header_name(good));
  }
  for (const char* bad : {"", "GE T", "GET\n", "a:b", "a/b", "(x)", "\"q\"", "a,b", "\xC3\xA4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_token(bad));
    EXPECT_FALSE(is_valid_header_name(bad));
  }
  for (const char* good : {"", "plain", " \tspaced\t ", "caf\xC3\xA9", "a:b,c;d=\"e\""}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(is_valid_header_value(good));
  }
  for (std::string bad : {std::string("a\r\nx: y"), std::string("a\nb"), std::string("a\x7F"),
                          std::string("a\x01"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_header_value(bad));
  }
}

TEST(TokensAndHeaders, FramingAndRoutingNamesAreKnownInAnyCase) {
  for (const char* name :
       {"Host", "content-length", "TRANSFER-ENCODING", "te", "Trailer", "connection", "Keep-Alive",
        "upgrade", "Expect", "Proxy-Authorization", "proxy-connection", "Proxy-"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_framing_or_routing_header(name));
    EXPECT_TRUE(is_framing_or_routing_header(name, /*underscore_as_dash=*/true));
  }
  for (const char* name : {"Content_Length", "PROXY_AUTHORIZATION", "keep_alive"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_framing_or_routing_header(name));
    EXPECT_TRUE(is_framing_or_routing_header(name, /*underscore_as_dash=*/true));
  }
  for (const char* name :
       {"Hosts", "X-Host", "Content-Type", "tea", "Proxy", "Authorization", "User_Agent"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_framing_or_routing_header(name, /*underscore_as_dash=*/true));
  }
  EXPECT_TRUE(same_header_name("X_Api_Key", "x-api-key"));
  EXPECT_TRUE(same_header_name("x-api-key", "X_API_KEY"));
  EXPECT_FALSE(same_header_name("X-Api-Key", "X-Api-Keys"));
  EXPECT_FALSE(same_header_name("XApiKey", "X-Api-Key"));
}

}  // namespace
}  // namespace veltrane::http
