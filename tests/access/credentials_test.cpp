// Reading credentials.json (entries, ${NAME} expansion, the reasons a file
// is refused) and the list of VELTRANE_ALLOWED_ORIGINS.
#include "access/credentials.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "access/allowed_origins.h"

namespace veltrane {
namespace {

// A fixed environment: TOKEN, KEY, EMPTY (set to ""), and a value with a
// line break.
std::optional<std::string> test_environment(const std::string& name) {
  static const std::map<std::string, std::string> kVariables = {
      {"TOKEN", "t0k"}, {"KEY", "k$y"}, {"EMPTY", ""}, {"BROKEN", "a\r\nInjected: 1"}};
  auto it = kVariables.find(name);
  if (it == kVariables.end()) return std::nullopt;
  return it->second;
}

// One entry as text: "origin | header or query=value; ...".
std::string entry_text(const http::OriginBound& entry) {
  std::string text = entry.origin.text() + " |";
  for (const auto& header : entry.headers) text += " " + header.name + ": " + header.value + ";";
  for (const auto& param : entry.query) text += " ?" + param.name + "=" + param.value + ";";
  return text;
}

TEST(CredentialsFile, EntriesWithTheirValuesExpanded) {
  struct Case {
    const char* what;
    const char* file;
    std::vector<std::string> entries;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"empty", "[]", {}, {}},
      {"a header and a query parameter",
       R"([{"origin": "https://API.example.com:443",
            "headers": {"Authorization": "Bearer ${TOKEN}", "X-Version": "2022-11-28"}},
           {"origin": "http://127.0.0.1:8080", "query": {"appid": "${KEY}"}}])",
       {"https://api.example.com | Authorization: Bearer t0k; X-Version: 2022-11-28;",
        "http://127.0.0.1:8080 | ?appid=k$y;"},
       {}},
      {"both kinds in one entry, $$, an empty variable",
       R"([{"origin": "https://a.test", "headers": {"X-Key": "$$${TOKEN}$$"},
            "query": {"k": "${EMPTY}", "l": "plain"}}])",
       {"https://a.test | X-Key: $t0k$; ?k=; ?l=plain;"},
       {}},
      {"basic logins as their Authorization headers",
       R"([{"origin": "https://a.test", "basic": {"username": "${TOKEN}", "password": "p w"}},
           {"origin": "https://b.test", "headers": {"X-Version": "2"},
            "basic": {"username": "me", "password": "${KEY}"}}])",
       {"https://a.test | Authorization: Basic dDBrOnAgdw==;",
        "https://b.test | X-Version: 2; Authorization: Basic bWU6ayR5;"},
       {}},
      {"an entry whose variable is not set is left out",
       R"([{"origin": "https://a.test", "headers": {"X-Key": "${MISSING}", "Y": "${TOKEN}"}},
           {"origin": "https://b.test", "query": {"k": "${MISSING}${ALSO_MISSING}${MISSING}"}},
           {"origin": "https://c.test", "query": {"k": "${TOKEN}"}}])",
       {"https://c.test | ?k=t0k;"},
       {"credentials.json: the entry for https://a.test is not used: the environment variable "
        "MISSING is not set",
        "credentials.json: the entry for https://b.test is not used: the environment variables "
        "MISSING, ALSO_MISSING are not set"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<credentials::Parsed> parsed = credentials::parse(c.file, test_environment);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    std::vector<std::string> entries;
    for (const auto& entry : parsed->entries) entries.push_back(entry_text(entry));
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(parsed->warnings, c.warnings);
  }
}

TEST(CredentialsFile, InvalidFilesAreRefusedNamingThePlaceAndNoValue) {
  struct Case {
    const char* file;
    const char* reason;
  };
  constexpr Case kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[\n  {\"origin\": \"https://a.test\" \"query\": {}}\n]",
       "expected `,` or `}` at line 2 column 31"},
      {R"({"origin": "https://a.test"})", "expected a JSON array of entries"},
      {R"(["https://a.test"])", "entry 1: expected an object"},
      {R"([{"headers": {"X": "1"}}])", "entry 1: `origin` is missing"},
      {R"([{"origin": 5, "headers": {"X": "1"}}])", "entry 1: `origin` must be a string"},
      {R"([{"origin": "https://a.test/v1", "headers": {"X": "1"}}])",
       "entry 1: origin `https://a.test/v1`: nothing may follow the host and port"},
      {R"([{"origin": "https://user:t0k@a.test", "headers": {"X": "1"}}])",
       "entry 1: origin `https://***@a.test`: an origin has no user name or password"},
      {R"([{"origin": "https://t0k@a.test:8443", "headers": {"X": "1"}}])",
       "entry 1: origin `https://***@a.test:8443`: an origin has no user name or password"},
      {R"([{"origin": "https:\\\\u:t0k@a.test", "headers": {"X": "1"}}])",
       "entry 1: origin `***@a.test`: not an origin (scheme://host[:port])"},
      {R"([{"origin": "https://a.test/v1?key=t0k&flag#t0k", "headers": {"X": "1"}}])",
       "entry 1: origin `https://a.test/v1?key=***&flag#***`: nothing may follow the host and "
       "port"},
      {R"([{"origin": "https://a.test", "header": {"X": "1"}}])",
       "entry 1 (https://a.test): unknown key `header`"},
      {R"([{"origin": "https://a.test"}])",
       "entry 1 (https://a.test): binds nothing: give `headers` or `query` with at least one "
       "member"},
      {R"([{"origin": "https://a.test", "headers": {}}])",
       "entry 1 (https://a.test): binds nothing: give `headers` or `query` with at least one "
       "member"},
      {R"([{"origin": "https://a.test", "headers": ["X"]}])",
       "entry 1 (https://a.test): `headers` must be an object whose values are strings"},
      {R"([{"origin": "https://a.test", "query": {"k": 5}}])",
       "entry 1 (https://a.test): query parameter `k`: the value must be a string"},
      {R"([{"origin": "https://a.test", "headers": {"Bad Name": "v"}}])",
       "entry 1 (https://a.test): header `Bad Name`: invalid name"},
      {R"([{"origin": "https://a.test", "headers": {"X-Key": "a", "x-key": "b"}}])",
       "entry 1 (https://a.test): header `x-key` is given twice"},
      {R"([{"origin": "https://a.test", "query": {"": "v"}}])",
       "entry 1 (https://a.test): a query parameter has an empty name"},
      {R"([{"origin": "https://a.test", "headers": {"X": "line\nbreak"}}])",
       "entry 1 (https://a.test): header `X`: the value holds a line break or another control "
       "character"},
      {R"([{"origin": "https://a.test", "headers": {"X": "${BROKEN}"}}])",
       "entry 1 (https://a.test): header `X`: the value holds a line break or another control "
       "character"},
      {R"([{"origin": "https://a.test", "headers": {"X": "pa$word"}}])",
       "entry 1 (https://a.test): header `X`: a `$` must be followed by `{NAME}` or by `$`"},
      {R"([{"origin": "https://a.test", "query": {"k": "${TOKEN"}}])",
       "entry 1 (https://a.test): query parameter `k`: a `${` has no closing `}`"},
      {R"([{"origin": "https://a.test", "query": {"k": "${1X}"}}])",
       "entry 1 (https://a.test): query parameter `k`: a `${...}` holds no variable name "
       "(letters, digits and `_`)"},
      {R"([{"origin": "https://a.test", "query": {"k": "$"}}])",
       "entry 1 (https://a.test): query parameter `k`: a `$` must be followed by `{NAME}` or by "
       "`$`"},
      {R"([{"origin": "https://a.test", "query": {"k": "v"}},
           {"origin": "https://b.test", "query": {"k": "v"}},
           {"origin": "HTTPS://A.test:443", "headers": {"X": "${MISSING}"}}])",
       "entry 3 (https://a.test): the same origin as entry 1"},
      {R"([{"origin": "https://a.test", "basic": ["u", "p"]}])",
       "entry 1 (https://a.test): `basic` must be an object whose values are strings"},
      {R"([{"origin": "https://a.test", "basic": {"username": "u"}}])",
       "entry 1 (https://a.test): `basic.password` is missing"},
      {R"([{"origin": "https://a.test", "basic": {"username": "u", "password": 1}}])",
       "entry 1 (https://a.test): `basic.password` must be a string"},
      {R"([{"origin": "https://a.test", "basic": {"username": "u", "password": "p", "x": ""}}])",
       "entry 1 (https://a.test): unknown key `basic.x`"},
      {R"([{"origin": "https://a.test", "basic": {"username": "${TOKEN}:", "password": "p"}}])",
       "entry 1 (https://a.test): `basic.username` may not hold a `:`"},
      {R"([{"origin": "https://a.test", "basic": {"username": "u", "password": "${BROKEN}"}}])",
       "entry 1 (https://a.test): `basic`: a user name or password holds a control character"},
      {R"([{"origin": "https://a.test", "basic": {"username": "u", "password": "$t0k"}}])",
       "entry 1 (https://a.test): `basic.password`: a `$` must be followed by `{NAME}` or by `$`"},
      {R"([{"origin": "https://a.test", "headers": {"authorization": "x"},
            "basic": {"username": "u", "password": "p"}}])",
       "entry 1 (https://a.test): `basic` and the header `Authorization` exclude each other"},
      {R"([{"origin": "https://a.test", "basic": {"username": "u", "password": "p"},
            "oauth2": {}}])",
       "entry 1 (https://a.test): `basic` and `oauth2` exclude each other"},
      {R"([{"origin": "https://a.test", "oauth2": {"tokenUrl": "https://auth.test/t",
            "clientId": "id"}}])",
       "entry 1 (https://a.test): `oauth2.clientSecret` is missing"},
      {R"([{"origin": "https://a.test", "oauth2": {"tokenUrl": "https://auth.test/t",
            "clientId": "id", "clientSecret": "${TOKEN}", "clientAuth": "jwt"}}])",
       "entry 1 (https://a.test): `oauth2.clientAuth` must be \"basic\" or \"post\""},
      {R"([{"origin": "https://a.test", "headers": {"Authorization": "x"},
            "oauth2": {"tokenUrl": "https://auth.test/t", "clientId": "i", "clientSecret": "s"}}])",
       "entry 1 (https://a.test): `oauth2` and the header `Authorization` exclude each other"},
      {R"([{"origin": "https://a.test", "oauth2": {"tokenUrl": "http://auth.test/t?k=${TOKEN}",
            "clientId": "i", "clientSecret": "s"}}])",
       "entry 1 (https://a.test): `oauth2.tokenUrl` `http://auth.test/t?k=***`: must be https "
       "(http only at a loopback address)"},
      {R"([{"origin": "https://a.test", "oauth2": {"tokenUrl": "https://u:${TOKEN}@auth.test/t",
            "clientId": "i", "clientSecret": "s"}}])",
       "entry 1 (https://a.test): `oauth2.tokenUrl` `https://***@auth.test/t`: a token URL has "
       "no user name or password"},
      {R"([{"origin": "https://a.test", "oauth2": {"tokenUrl": "https://auth.test/t#${TOKEN}",
            "clientId": "i", "clientSecret": "s"}}])",
       "entry 1 (https://a.test): `oauth2.tokenUrl` `https://auth.test/t#***`: a token URL has "
       "no fragment"},
      {R"([{"origin": "https://a.test", "oauth2": {"tokenUrl": "/token",
            "clientId": "i", "clientSecret": "s"}}])",
       "entry 1 (https://a.test): `oauth2.tokenUrl` `/token`: not an absolute http or https URL"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    Result<credentials::Parsed> parsed = credentials::parse(c.file, test_environment);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, c.reason);
    EXPECT_EQ(parsed.error().message.find("t0k"), std::string::npos);
  }
}

TEST(CredentialsFile, OAuth2LoginsAreReadIntoTheSettingsOfTheirTokens) {
  struct Case {
    const char* file;
    oauth2_token::Settings settings;
  };
  const Case cases[] = {
      {R"([{"origin": "https://api.test", "oauth2": {"tokenUrl": "https://AUTH.test/token",
            "clientId": "${KEY}", "clientSecret": "${TOKEN}"}}])",
       {"https://auth.test/token", "k$y", "t0k", "", "", oauth2_token::ClientAuth::kBasic}},
      {R"([{"origin": "https://api.test", "oauth2": {"tokenUrl": "http://127.0.0.1:8080/t?x=1",
            "clientId": "id", "clientSecret": "s", "scope": "read write",
            "audience": "https://api.test", "clientAuth": "post"}}])",
       {"http://127.0.0.1:8080/t?x=1", "id", "s", "read write", "https://api.test",
        oauth2_token::ClientAuth::kPost}},
      {R"([{"origin": "https://api.test", "oauth2": {"tokenUrl": "http://localhost/t",
            "clientId": "id", "clientSecret": "s", "clientAuth": "basic"}}])",
       {"http://localhost/t", "id", "s", "", "", oauth2_token::ClientAuth::kBasic}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<credentials::Parsed> parsed = credentials::parse(c.file, test_environment);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    ASSERT_EQ(parsed->entries.size(), 1u);
    const credentials::Entry& entry = parsed->entries[0];
    EXPECT_EQ(entry.origin.text(), "https://api.test");
    EXPECT_TRUE(entry.headers.empty());
    ASSERT_TRUE(entry.oauth2.has_value());
    EXPECT_TRUE(*entry.oauth2 == c.settings) << entry.oauth2->token_url;
  }
  // A token URL that needs an unset variable is not checked: its entry is
  // left out.
  Result<credentials::Parsed> unset = credentials::parse(
      R"([{"origin": "https://api.test", "oauth2": {"tokenUrl": "https://${TENANT}.auth.test/t",
           "clientId": "i", "clientSecret": "s"}}])",
      test_environment);
  ASSERT_TRUE(unset.ok()) << unset.error().message;
  EXPECT_TRUE(unset->entries.empty());
  EXPECT_EQ(unset->warnings.size(), 1u);
}

TEST(AllowedOrigins, ListedOriginsAndAWarnForEveryOtherEntry) {
  struct Case {
    const char* value;
    std::vector<std::string> origins;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"https://api.github.com http://127.0.0.1:8080",
       {"https://api.github.com", "http://127.0.0.1:8080"},
       {}},
      {"  https://a.test:443\thttp://b.test:80\n", {"https://a.test", "http://b.test"}, {}},
      {"https://a.test https://a.test/path ftp://c.test",
       {"https://a.test"},
       {"VELTRANE_ALLOWED_ORIGINS: `https://a.test/path` is left out: nothing may follow the "
        "host and port",
        "VELTRANE_ALLOWED_ORIGINS: `ftp://c.test` is left out: the scheme must be http or https"}},
      {"https://a.test/ http://b.test:8080/", {"https://a.test", "http://b.test:8080"}, {}},
      {"https://a.test// https://b.test/?",
       {},
       {"VELTRANE_ALLOWED_ORIGINS: `https://a.test//` is left out: nothing may follow the host "
        "and port",
        "VELTRANE_ALLOWED_ORIGINS: `https://b.test/?` is left out: nothing may follow the host "
        "and port",
        "VELTRANE_ALLOWED_ORIGINS names no origin: every stored API is refused"}},
      {"", {}, {"VELTRANE_ALLOWED_ORIGINS names no origin: every stored API is refused"}},
      {"api.github.com",
       {},
       {"VELTRANE_ALLOWED_ORIGINS: `api.github.com` is left out: not an origin "
        "(scheme://host[:port])",
        "VELTRANE_ALLOWED_ORIGINS names no origin: every stored API is refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    allowed_origins::Parsed parsed = allowed_origins::parse(c.value);
    std::vector<std::string> origins;
    for (const http::Origin& origin : parsed.origins) origins.push_back(origin.text());
    EXPECT_EQ(origins, c.origins);
    EXPECT_EQ(parsed.warnings, c.warnings);
  }
}

}  // namespace
}  // namespace veltrane
