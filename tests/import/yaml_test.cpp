// yaml::parse: the YAML 1.2 core schema's typing, mapping keys, tags,
// anchors and the limits that keep hostile text small.
#include "import/yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json.h"

namespace veltrane::yaml {
namespace {

struct ValueCase {
  std::string_view yaml;
  std::string_view json;  // the value, as JSON text
};

TEST(YamlParse, TypesScalarsByTheCoreSchema) {
  static constexpr ValueCase kCases[] = {
      {"[null, Null, NULL, ~, ]", "[null,null,null,null]"},
      {"a:\nb: ''", R"({"a":null,"b":""})"},
      {"[true, True, TRUE, false, False, FALSE]", "[true,true,true,false,false,false]"},
      {"[yes, no, on, off, y, tRUE, nULL]", R"(["yes","no","on","off","y","tRUE","nULL"])"},
      {"[0, -0, +12, 007, 0o17, 0x1F, 0xff]", "[0,0,12,7,15,31,255]"},
      {"[-9223372036854775808, 18446744073709551615]",
       "[-9223372036854775808,18446744073709551615]"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"[1.5, .5, -.5, 1., 1e3, 2.5E-3, +0.25, 00.5]", "[1.5,0.5,-0.5,1.0,1000.0,0.0025,0.25,0.5]"},
      {"[0o8, 0x, 1_000, 1:30, 2024-01-01, 0b11, 1e, .]",
       R"(["0o8","0x","1_000","1:30","2024-01-01","0b11","1e","."])"},
      {"- '1'\n- \"true\"\n- 'null'\n- |\n  12\n", R"(["1","true","null","12\n"])"},
      {"[!!str 12, !!str true, !!int \"7\", !!float 1, !!bool 'false', !!null '']",
       R"(["12","true",7,1.0,false,null])"},
      {"[! 12, !local 12]", R"(["12",12])"},
      {"openapi: 3.1.0\nversion: 3.0", R"({"openapi":"3.1.0","version":3.0})"},
  };
  for (const ValueCase& c : kCases) {
    SCOPED_TRACE(c.yaml);
    auto value = parse(c.yaml);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(json::to_compact(*value), c.json);
  }
}

TEST(YamlParse, ReadsStructureAndAliases) {
  static constexpr ValueCase kCases[] = {
      {"", "null"},
      {"---\n...\n", "null"},
      {"%YAML 1.2\n---\n200: ok\n404:\n  - gone\ntrue: x\n~: y",
       R"({"200":"ok","404":["gone"],"true":"x","~":"y"})"},
      {R"({"a":1,"b":[true,null,"x"]})", R"({"a":1,"b":[true,null,"x"]})"},
      {"a: &x {k: [1, 2]}\nb: *x\nc: &s text\n*s : d",
       R"({"a":{"k":[1,2]},"b":{"k":[1,2]},"c":"text","text":"d"})"},
      {"a: &x 1\nb: &x 2\nc: *x", R"({"a":1,"b":2,"c":2})"},
      {"<<: {a: 1}\nb: 2", R"({"<<":{"a":1},"b":2})"},
      {"folded: >\n  one\n  two\nquoted: \"tab\\tnul\\0\"",
       R"({"folded":"one two\n","quoted":"tab\tnul\u0000"})"},
  };
  for (const ValueCase& c : kCases) {
    SCOPED_TRACE(c.yaml);
    auto value = parse(c.yaml);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(json::to_compact(*value), c.json);
  }
}

struct ErrorCase {
  std::string_view yaml;
  std::string_view message;
};

TEST(YamlParse, RefusesWhatJsonCannotHoldWithItsPosition) {
  static constexpr ErrorCase kCases[] = {
      {"a: 1\na: 2", "the key \"a\" is repeated at line 2 column 1"},
      {"? [1]\n: x", "a mapping key that is not a scalar at line 1 column 3"},
      {"a: *nowhere", "the alias *nowhere names no complete anchored node at line 1 column 4"},
      {"a: &x [1, *x]", "the alias *x names no complete anchored node at line 1 column 11"},
      {"- a\n---\n- b", "more than one YAML document at line 2 column 1"},
      {"[.inf, 1]", "a number that JSON cannot hold (.inf) at line 1 column 2"},
      {"x: -.Inf", "a number that JSON cannot hold (-.Inf) at line 1 column 4"},
      {"x: .nan", "a number that JSON cannot hold (.nan) at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 1"},
      {"0x10000000000000000", "number out of range at line 1 column 1"},
      {"!!int 1.5", "\"1.5\" is no !!int at line 1 column 1"},
      {"!!bool yes", "\"yes\" is no !!bool at line 1 column 1"},
      {"a: [1, 2",
       "did not find expected ',' or ']' (while parsing a flow sequence) at line 2 column 1"},
      {"a: b: c", "mapping values are not allowed in this context at line 1 column 5"},
      {"%YAML 2.0\n--- x", "found incompatible YAML document at line 1 column 1"},
      {"a: \"\xff\"", "invalid leading UTF-8 octet at byte 4"},
  };
  for (const ErrorCase& c : kCases) {
    SCOPED_TRACE(c.yaml);
    auto value = parse(c.yaml);
    ASSERT_FALSE(value) << json::to_compact(*value);
    EXPECT_EQ(value.error().message, c.message);
  }
}

TEST(YamlParse, NestsAsDeepAsTheJsonReader) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(json::kMaxDepth)));
  auto deeper = parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message, "recursion limit exceeded at line 1 column 128");
  // Far deeper text is refused as soon as the limit is passed.
  EXPECT_FALSE(parse(nested(1'000'000)));
}

TEST(YamlParse, StopsAliasesThatMultiply) {
  // Each level doubles the one before: 2^30 nodes from a few hundred bytes.
  std::string laughs = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 30; ++i) {
    const std::string n = std::to_string(i), before = std::to_string(i - 1);
    laughs.append("a").append(n).append(": &a").append(n).append(" [*a").append(before);
    laughs.append(", *a").append(before).append("]\n");
  }
  auto value = parse(laughs);
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().message.starts_with("anchors and aliases copy too many nodes"))
      << value.error().message;
  // A few levels stay well within the limit.
  std::string few = "a0: &a0 [x, x]\na1: &a1 [*a0, *a0]\na2: [*a1, *a1]\n";
  auto small = parse(few);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(json::to_compact((*small)["a2"]), R"([[["x","x"],["x","x"]],[["x","x"],["x","x"]]])");
}

}  // namespace
}  // namespace veltrane::yaml
