// The {NAME} placeholders of a parsed URL path and their filling.
#include "invoke/path_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/url.h"
#include "support/test_json.h"

namespace veltrane {
namespace {

using test::parse_or_fail;

// The path that http::parse_url makes of `path` after an authority.
std::string parsed_path(const std::string& path) {
  std::optional<http::Url> url = http::parse_url("https://h.test" + path);
  EXPECT_TRUE(url.has_value()) << path;
  return url ? url->path : "";
}

TEST(PathParams, PlaceholdersAreReadInTheParsedPath) {
  struct Case {
    const char* stored;  // the stored URL's path
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"/users/{id}", {"id"}},
      {"/repos/{owner}/{repo}/issues", {"owner", "repo"}},
      {"/files/{name}.json", {"name"}},
      {"/{a}{b}/{a}", {"a", "b", "a"}},
      {"/%7Bid%7D/%7bx%7d", {"id", "x"}},  // as the parser writes braces, either case
      {"/{my id}/{größe}", {"my id", "größe"}},
      {"/{}/{/}/{a{b}/{c", {"b"}},  // empty, across segments, reopened, unclosed
      {"/plain/path", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::vector<std::string> names;
    for (const path_params::Placeholder& p : path_params::placeholders(parsed_path(c.stored))) {
      names.push_back(p.name);
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST(PathParams, FillEncodesEachValueAsOneSegment) {
  struct Case {
    const char* stored;
    const char* arguments;  // name -> value; a name without a value: no argument
    const char* filled;     // the path, or nullptr for an error
    const char* error;
  };
  const Case cases[] = {
      {"/users/{id}", R"({"id":"42"})", "/users/42", ""},
      {"/users/{id}", R"({"id":42})", "/users/42", ""},
      {"/v/{x}/{y}/{z}", R"({"x":-1.5,"y":true,"z":1.0})", "/v/-1.5/true/1.0", ""},
      {"/f/{p}", R"({"p":"a/b?c#d%e f+\u00e4~._-"})", "/f/a%2Fb%3Fc%23d%25e%20f%2B%C3%A4~._-", ""},
      {"/{a}/{a}/{b}", R"({"a":"x","b":"y"})", "/x/x/y", ""},
      {"/u/{id}/{other}", R"({"id":"1"})", "/u/1/%7Bother%7D", ""},  // no descriptor: stays
      {"/u/{id}", R"({"id":"1","unused":null})", "/u/1", ""},        // nothing to fill: no error
      {"/x{a}/{b}y", R"({"a":".","b":".."})", "/x./..y", ""},
      {"/u/{id}", R"({"id":null})", nullptr,
       "path parameter id must be a string, number or boolean"},
      {"/u/{id}", R"({"id":[1]})", nullptr,
       "path parameter id must be a string, number or boolean"},
      {"/u/{id}", R"({"id":{}})", nullptr, "path parameter id must be a string, number or boolean"},
      {"/u/{id}", R"({"id":""})", nullptr, "path parameter id is empty"},
      {"/u/{id}/x", R"({"id":"."})", nullptr, R"(path parameter id makes a "." or ".." segment)"},
      {"/u/{id}", R"({"id":".."})", nullptr, R"(path parameter id makes a "." or ".." segment)"},
      {"/u/{a}{b}", R"({"a":".","b":"."})", nullptr,
       R"(path parameter a makes a "." or ".." segment)"},
      {"/u/%2e{a}", R"({"a":"."})", nullptr, R"(path parameter a makes a "." or ".." segment)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " " + c.arguments);
    PathArguments arguments;
    const json::Value given = parse_or_fail(c.arguments);
    for (const auto& [name, value] : given.items()) arguments[name] = value;
    const std::string before = parsed_path(c.stored);
    std::string path = before;
    std::optional<std::string> error = path_params::fill(path, arguments);
    if (c.filled == nullptr) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(path, before);
    } else {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(path, c.filled);
    }
  }
  // A descriptor whose argument the call lacks.
  std::string path = parsed_path("/users/{id}");
  EXPECT_EQ(path_params::fill(path, {{"id", std::nullopt}}), "missing path parameter: id");
  path = parsed_path("/users");
  EXPECT_EQ(path_params::fill(path, {{"id", std::nullopt}}), std::nullopt);
}

}  // namespace
}  // namespace veltrane
