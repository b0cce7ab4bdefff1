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
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_url_password(c.url), c.masked);
  }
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

}  // namespace
}  // namespace veltrane::http
