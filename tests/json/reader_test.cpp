#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace veltrane::json {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

TEST(Parse, ReportsErrorsWithLineAndColumn) {
  static constexpr ErrorCase kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"\v1", "expected value at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e309]", "number out of range at line 1 column 9"},
      {"nul!", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Parse, NestsUpTo127Levels) {
  EXPECT_TRUE(parse(nested_arrays(kMaxDepth)));
  auto too_deep = parse(nested_arrays(kMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded at line 1 column 128");

  // Objects count like arrays.
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects.append("1").append(kMaxDepth, '}');
  EXPECT_TRUE(parse(objects));
  auto deeper = parse("[" + objects + "]");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message.rfind("recursion limit exceeded", 0), 0u);

  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

TEST(Parse, ReadsNumbersAsUnsignedSignedOrDouble) {
  struct Case {
    std::string_view text;
    Value::value_t type;
    std::string_view written;
  };
  using T = Value::value_t;
  static constexpr Case kCases[] = {
      {"0", T::number_unsigned, "0"},
      {"-0", T::number_unsigned, "0"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"-1", T::number_integer, "-1"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e19"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e18"},
      {"1.50", T::number_float, "1.5"},
      {"1e2", T::number_float, "100.0"},
      {"1E+2", T::number_float, "100.0"},
      {"0.00001", T::number_float, "0.00001"},
      {"1e16", T::number_float, "1e16"},
      {"1.5e-7", T::number_float, "1.5e-7"},
      {"-0.0", T::number_float, "-0.0"},
      {"1e-400", T::number_float, "0.0"},
      {"0.1e-330", T::number_float, "0.0"},
      // Correct rounding: the halfway case of 2^53 + 1 rounds to even.
      {"9007199254740993", T::number_unsigned, "9007199254740993"},
      {"9007199254740993.0", T::number_float, "9007199254740992.0"},
      {"2.2250738585072011e-308", T::number_float, "2.225073858507201e-308"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->type(), c.type);
    EXPECT_EQ(to_compact(*r), c.written);
  }
}

TEST(Parse, ReadsStringsAndEscapes) {
  struct Case {
    std::string_view text;
    std::string_view value;
  };
  static constexpr Case kCases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"caf\xC3\xA9 \x7F/\"", "caf\xC3\xA9 \x7F/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->is_string());
    EXPECT_EQ(r->get_ref<const std::string&>(), c.value);
  }
}

TEST(Parse, AcceptsJsonWhitespaceAndKeepsLastOfRepeatedKeys) {
  auto r = parse(" \t\r\n{\"b\": 1, \"a\": {\"x\": 1}, \"b\": [2], \"a\": {\"y\": 2}}\n ");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(to_compact(*r), R"({"a":{"y":2},"b":[2]})");
}

// Each UTF-8 sequence is checked by is_valid_utf8 and inside a JSON string.
TEST(Parse, ReportsTheKeysRepeatedInTheObjectAtAPath) {
  constexpr std::string_view kPath[] = {"params", "arguments"};
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {R"({"params":{"arguments":{"a":1,"b":2,"a":3,"a":4,"b":5}}})", {"a", "b"}},
      {R"({"params":{"arguments":{"a":{"x":1,"x":2},"b":[{"y":1,"y":1}]}}})", {}},  // deeper
      {R"({"params":{"a":1,"a":2,"arguments":{}},"params2":{"arguments":{"a":1,"a":1}}})", {}},
      {R"({"params":{"arguments":{"a":1,"a":1}},"params":{"name":"x"}})", {}},  // replaced
      {R"({"params":{"arguments":{"a":1,"a":1},"arguments":{"b":1,"b":1}}})", {"b"}},
      {R"({"params":{"arguments":[{"a":1,"a":1}]}})", {}},
      {R"([{"params":{"arguments":{"a":1,"a":1}}}])", {}},
      {R"({"params":{"arguments":{"\u0061":1,"a":2}}})", {"a"}},  // as decoded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RepeatedKeys repeated{kPath, {"left over"}};
    Result<Value> value = parse(c.text, repeated);
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ(*value, *parse(c.text));
    EXPECT_EQ(repeated.keys, c.keys);
  }
  RepeatedKeys root{{}, {}};
  ASSERT_TRUE(parse(R"({"k":1,"k":{"k":1,"k":2}})", root).ok());
  EXPECT_EQ(root.keys, std::vector<std::string>{"k"});
  EXPECT_EQ(parse("{\"a\":1,\"a\":", root).error().message,
            "EOF while parsing a value at line 1 column 11");
}

TEST(Utf8, RefusesMalformedSequences) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  static constexpr Case kCases[] = {
      {"", true},
      {"plain ascii text", true},
      {"\xC3\xA9", true},               // U+00E9
      {"\xE2\x82\xAC", true},           // U+20AC
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xEF\xBB\xBF", true},           // U+FEFF
      {"\x80", false},                  // lone continuation byte
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong
      {"\xF0\x80\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},          // surrogate U+D800
      {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xE2\x82", false},              // cut off
      {"\xC3\x28", false},              // bad continuation
      {"0123456789abcdef\xFF", false},  // after a long ASCII run
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    std::string quoted = "\"";
    quoted.append(c.bytes).push_back('"');
    auto r = parse(quoted);
    ASSERT_EQ(static_cast<bool>(r), c.valid);
    if (c.valid) {
      EXPECT_EQ(r->get_ref<const std::string&>(), c.bytes);
    } else {
      EXPECT_EQ(r.error().message.rfind("invalid unicode code point", 0), 0u) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace veltrane::json
