/*
 * Pins down the exact bytes of the JSON writers: string escapes, the form of doubles, compact text
 * with sorted keys, indented text, and objects built up call by call. The writers append to a
 * string that the caller owns, which is why many tests start from a prefix and check that it
 * survives. Where a fixed table would cover too little, the result is compared with a simpler way
 * to the same answer, such as escaping one byte at a time or walking the value's tree. The last
 * test walks compact text without parsing it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "support/pretty_json.h"

namespace veltrane::json {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and so work only in void functions.
// On failure a null value comes back, and the failed result is not read.
Value must_parse(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : Value();
}

TEST(WriteString, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // The case with a zero byte gives its length of 3, as the view would otherwise end at the first
  // zero. The byte 0x7F and UTF-8 sequences pass through unescaped.
  static constexpr Case kCases[] = {
      {"plain", R"("plain")"},
      {"a\tb", R"("a\tb")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1F", R"("\u001f")"},
      {std::string_view("a\0b", 3), R"("a\u0000b")"},
      {"\x7F", "\"\x7F\""},
      {"a/b", R"("a/b")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    std::string out = "prefix:";
    write_string(out, c.text);
    EXPECT_EQ(out, "prefix:" + std::string(c.written));
    // What is written reads back as the same text.
    auto back = parse(out.substr(7));
    // The 7 is the length of "prefix:", so only the newly written literal is parsed.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->get_ref<const std::string&>(), c.text);
  }
}

// Long texts are escaped block by block; the result must equal the escapes
// of their bytes one at a time, whatever the length and wherever the
// special bytes fall.
TEST(WriteString, EscapesLongTextsLikeTheirBytesOneByOne) {
  // Holds 27 bytes: ones that need an escape, plain ones, and the two halves of a UTF-8 character,
  // which may be torn apart because the writer is compared byte by byte.
  static constexpr std::string_view kBytes = "\"\\\x01\x1F\n\t abcdef\x7F\xC3\xA9/0123456789";
  // A fixed start makes the texts the same on every run, so a failure can be repeated. The
  // unsigned arithmetic wraps, which is well defined.
  uint32_t state = 12345;
  // A larger dense makes special bytes rarer: with 0 every pick falls in kBytes, with 30 only 27
  // of 57 do and the rest become x.
  auto next_byte = [&](size_t dense) {
    state = state * 1103515245 + 12345;
    const size_t pick = (state >> 16) % (kBytes.size() + dense);
    return pick < kBytes.size() ? kBytes[pick] : 'x';
  };
  std::vector<std::string> texts;
  for (size_t length = 0; length <= 80; ++length) {
    for (size_t dense : {0, 30}) {
      std::string text;
      for (size_t i = 0; i < length; ++i) text += next_byte(dense);
      texts.push_back(text);
    }
  }
  // The long clean run, then one quote, then 5000 backslashes that each double in size make the
  // output 15,004 bytes with its quotes.
  texts.push_back(std::string(5000, 'x') + "\"" + std::string(5000, '\\'));
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string expected = "\"";
    for (const char c : text) {
      std::string one;
      write_string(one, std::string_view(&c, 1));
      // Drops the quotes around the single byte and keeps its escape, so a newline adds the two
      // characters \n.
      expected += one.substr(1, one.size() - 2);
    }
    expected += '"';
    std::string out;
    write_string(out, text);
    EXPECT_EQ(out, expected);
  }
}

TEST(WriteDouble, UsesShortestDigitsInPlainOrExponentForm) {
  struct Case {
    double value;
    std::string_view written;
  };
  // The pairs near the limits fix where the form changes: 0.00001 is plain and 0.000009 is not,
  // and 9999999999999998.0 is plain while 1e16 is not. Whole numbers in plain form keep a .0, and
  // values JSON cannot express become null.
  static constexpr Case kCases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {-100.0, "-100.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000009, "9e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1.2345e20, "1.2345e20"},
      {1e300, "1e300"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.written);
    std::string out;
    write_double(out, c.value);
    EXPECT_EQ(out, c.written);
    // Infinities and NaN were written as null, which cannot be read back as a number.
    if (std::isfinite(c.value)) {
      // The digits are enough to read back the same double.
      auto back = parse(out);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(back->get<double>(), c.value);
      // -0.0 equals 0.0 in a comparison, so a lost sign shows only here.
      EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(c.value));
    }
  }
}

TEST(WriteCompact, WritesKeysSortedWithoutWhitespace) {
  const Value v = must_parse(
      R"( {"b": [1, -2, 2.5, {}, []], "a": "x", "B": null, "c": {"z": true, "y": false}} )");
  // Keys sort by their bytes, so the capital B comes before a.
  EXPECT_EQ(to_compact(v), R"({"B":null,"a":"x","b":[1,-2,2.5,{},[]],"c":{"y":false,"z":true}})");
  std::string out = "[";
  write_compact(out, Value(42u));
  EXPECT_EQ(out, "[42");
}

// A store-like file: records with nested empty and non-empty containers.
constexpr std::string_view kStoreText =
    R"([{"name":"a","schema":{"type":"object","properties":{},"required":["q"]},"requestParam":[],"status":-5},{}])";
// The members stand in sorted order, with requestParam before schema although the source has them
// the other way round.
constexpr std::string_view kStorePretty =
    "[\n"
    "  {\n"
    "    \"name\": \"a\",\n"
    "    \"requestParam\": [],\n"
    "    \"schema\": {\n"
    "      \"properties\": {},\n"
    "      \"required\": [\n"
    "        \"q\"\n"
    "      ],\n"
    "      \"type\": \"object\"\n"
    "    },\n"
    "    \"status\": -5\n"
    "  },\n"
    "  {}\n"
    "]";

// The level is the depth of the line on which the value starts. It indents the lines after the
// first, not the first itself.
std::string pretty(const Value& value, int level = 0) {
  std::string out;
  write_pretty_compact(out, to_compact(value), level);
  return out;
}

TEST(WritePrettyCompact, LaysOutTwoSpaceIndentAndEmptyContainers) {
  EXPECT_EQ(pretty(must_parse(kStoreText)), kStorePretty);
  EXPECT_EQ(pretty(Value::array()), "[]");
  EXPECT_EQ(pretty(Value::object()), "{}");
  EXPECT_EQ(pretty(Value("x")), "\"x\"");

  // A value starting on an indented line closes at that line's indentation.
  EXPECT_EQ(pretty(must_parse(R"({"k":[1]})"), 1), "{\n    \"k\": [\n      1\n    ]\n  }");
}

// Compact text is laid out exactly as a walk of the value's tree lays it
// out, so stored compact text can be saved without a tree.
TEST(WritePrettyCompact, LaysOutCompactTextAsItsValue) {
  // Several strings hold commas, colons, brackets or escaped quotes, which a layout made from the
  // text alone must not take for structure.
  std::vector<std::string> cases = {
      "7",
      "-0.0",
      R"("a,b:c{d}[e]")",
      R"("q\"uote\\")",
      "[]",
      "{}",
      R"({"a":[],"b":{},"c":[{}],"d":[[1,2],[]]})",
      R"({"k:,":"v\\","n":[1.5e-7,-3,18446744073709551615,true,false,null]})",
      R"({"type":"object","properties":{"q":{"type":"string","description":"x \"y\" \u0001"}}})",
  };
  // Deep enough for indents beyond a line of 32 bytes, long enough for
  // the output to outgrow the room made at first.
  std::string deep;
  // Each round opens an object and a sequence, so 40 rounds nest 80 levels and reach an indent of
  // 160 spaces.
  for (int i = 0; i < 40; ++i) deep += R"({"k":[)";
  deep += R"("\\\"")";
  for (int i = 0; i < 40; ++i) deep += "]}";
  std::string many = "[";
  for (int i = 0; i < 300; ++i) many += std::string(i ? "," : "") + R"([{"a":{"b":[1]}}])";
  many += "]";
  cases.push_back(deep);
  cases.push_back(many);
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const Value value = must_parse(text);
    // The function expects compact text, so the case is brought into that form first instead of
    // being passed as it stands.
    const std::string compact = to_compact(value);
    for (int level : {0, 2, 20}) {
      std::string expected = "before";
      test::write_pretty(expected, value, level);
      std::string direct = "before";
      write_pretty_compact(direct, compact, level);
      EXPECT_EQ(direct, expected);
    }
  }
}

// Members in the caller's order, values of every kind, nested objects.
TEST(Writer, WritesMembersInOrderCompactly) {
  std::string out = "prefix:";
  Writer w(out);
  w.begin_object();
  w.key("id");
  w.value(Value(18446744073709551615u));
  w.key("n");
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a signed literal before the minus applies.
  w.integer(-9223372036854775807 - 1);
  w.key("ok");
  w.boolean(false);
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.key("error");
  w.begin_object();
  w.key("message");
  w.string("a\n");
  w.key("data");
  // The writer keeps the caller's order for its own members, but a whole value is written with
  // sorted keys, so a precedes b.
  w.value(must_parse(R"({"b":[1,0.5,null],"a":{}})"));
  w.end_object();
  // Follows a closed nested object, so the comma has to come from the outer object's state.
  w.key("last");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(out, R"(prefix:{"id":18446744073709551615,"n":-9223372036854775808,"ok":false,)"
                 R"("empty":{},"error":{"message":"a\n","data":{"a":{},"b":[1,0.5,null]}},)"
                 R"("last":true})");
}

// The members and elements of compact text, as their texts.
TEST(CompactText, WalksMembersAndElements) {
  const std::string object =
      R"({"a":1,"b\"}":"x,y]","c":{"d":[1,{"e":"}"}]},"f":[],"g":-1.5e-7,"h":null,"i":true})";
  std::vector<std::string> members;
  // The key comes without its quotes but with its escapes intact, while a value keeps its full
  // text, quotes included.
  for_each_member(object, [&](std::string_view key, std::string_view value) {
    members.push_back(std::string(key) + "=" + std::string(value));
  });
  EXPECT_EQ(members, (std::vector<std::string>{"a=1", R"(b\"}="x,y]")", R"(c={"d":[1,{"e":"}"}]})",
                                               "f=[]", "g=-1.5e-7", "h=null", "i=true"}));
  std::vector<std::string> elements;
  for_each_element(R"(["a",[],{"b":[2]},3,"\\"])",
                   [&](std::string_view element) { elements.emplace_back(element); });
  EXPECT_EQ(elements, (std::vector<std::string>{R"("a")", "[]", R"({"b":[2]})", "3", R"("\\")"}));
  // An empty container must not lead to a call with empty views.
  for_each_member("{}", [](std::string_view, std::string_view) { ADD_FAILURE(); });
  for_each_element("[]", [](std::string_view) { ADD_FAILURE(); });
  // The result is the index just past the value. The bracket at index 4 is inside a string and
  // does not count; the closing one is at 6, which gives 7.
  EXPECT_EQ(compact_value_end(R"([1,"]"],2)", 0), 7u);
  EXPECT_EQ(compact_value_end(R"(12,3)", 0), 2u);
  EXPECT_EQ(compact_value_end(R"("a\"b",1)", 0), 6u);
}

}  // namespace
}  // namespace veltrane::json
