// write_canonical must append exactly what write_compact(parse()) appends,
// and fail exactly where parse fails, with the same message.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "json/json.h"

namespace veltrane::json {
namespace {

// Compares the two routes on `text`; `out` starts non-empty to show that
// write_canonical appends, and is left alone on failure.
void expect_same_as_parse_then_compact(std::string_view text) {
  SCOPED_TRACE(testing::PrintToString(std::string(text)));
  std::string canonical = "prefix";
  auto written = write_canonical(canonical, text);
  auto parsed = parse(text);
  ASSERT_EQ(static_cast<bool>(written), static_cast<bool>(parsed))
      << (parsed ? written.error().message : parsed.error().message);
  if (parsed) {
    std::string compact = "prefix";
    write_compact(compact, *parsed);
    EXPECT_EQ(canonical, compact);
  } else {
    EXPECT_EQ(written.error().message, parsed.error().message);
    EXPECT_EQ(canonical, "prefix");
  }
}

std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(WriteCanonical, MatchesParseThenCompactOnTrickyInputs) {
  const std::string cases[] = {
      // Key order, repeated keys, nesting.
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"a":{"y":1,"x":2},"a":[3],"b":{"d":4,"c":{"f":5,"e":6}}})",
      R"({"z":[{"b":1,"a":2},{"d":{"k":1,"j":2}}],"y":"v","x":{}})",
      R"({"a":1,"b":2,"a":3,"c":4,"b":5})",
      R"({"big":[1,2,3,4,5,6,7,8,9,10],"a":1,"z":2,"big":[0]})",
      R"({"m":1,"big":"a long value that is the largest member here","a":2})",
      R"({"": 1, "A": 2, "a": 3, "\u0000": 4, "\u00e9": 5, "\u0001": 6})",
      // Escapes change the byte order of keys: \n (0x0A) sorts before "A".
      R"({"A":1,"\n":2,"\\":3,"\"":4,"\/":5,"~":6})",
      R"({"a\tb":1,"a\u0009b":2,"a b":3})",
      // Numbers.
      "-0",
      "0",
      "-0.0",
      "1e2",
      "1E+2",
      "1.50",
      "0.00001",
      "1e16",
      "1.5e-7",
      "-1e-400",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "9007199254740993.0",
      "[1e400]",
      "-",
      "01",
      "1.",
      "1e",
      "1e+",
      "-a",
      "2.2250738585072011e-308",
      // Plain decimals: kept as written only where that is the writer's form.
      "0.0",
      "0.00",
      "-0.5",
      "123.25",
      "100.0",
      "100.00",
      "2.50",
      "0.1",
      "0.000012",
      "0.0000012",
      "0.00001",
      "0.000010",
      "123456789012345.0",
      "1234567890.12345",
      "1234567890.123456",
      "9999999999999999.0",
      "1000000000000000.0",
      "10000000000000000.0",
      "999999999999999999",
      "-999999999999999999",
      "1000000000000000000",
      "0.30000000000000004",
      "-1.7976931348623157",
      "4.35",
      // Strings and escapes.
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0041\u00e9\u20AC\uFFFF")",
      R"("\ud83d\ude00")",
      R"("\u0000\u001f\u007f")",
      "\"caf\xC3\xA9 \x7F\"",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\x")",
      R"("\u12G4")",
      "\"\xFF\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"a\nb\"",
      "\"abc",
      "\"\\",
      // Literals, whitespace, structure.
      "true",
      "false",
      "null",
      "nul",
      "True",
      " \t\r\n[ 1 , { \"a\" : null } ]\n ",
      "",
      "   ",
      "[] x",
      "1 2",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "[",
      "{",
      "{\"a\"",
      "{\"a\":",
      "\xEF\xBB\xBF[]",
      "\v1",
      // Depth: 127 levels are fine, 128 are not.
      nested(127, "[", "", "]"),
      nested(128, "[", "", "]"),
      nested(127, "{\"k\":", "1", "}"),
      nested(128, "{\"k\":", "1", "}"),
      nested(126, "[", "{\"b\":1,\"a\":2}", "]"),
      nested(127, "[", "{\"b\":1,\"a\":2}", "]"),
      std::string(100'000, '['),
  };
  for (const std::string& text : cases) expect_same_as_parse_then_compact(text);
}

// Random JSON texts of every kind of token (repeated and escaped keys, every
// number form, escapes, whitespace), and broken variants of them.
class RandomJson {
 public:
  explicit RandomJson(uint32_t seed) : rng_(seed) {}

  std::string text() {
    std::string out;
    value(out, 0);
    space(out);
    if (pick(4) == 0) mutate(out);
    return out;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void space(std::string& out) {
    static constexpr std::string_view kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += kSpaces[pick(std::size(kSpaces))];
  }

  void value(std::string& out, int depth) {
    space(out);
    switch (pick(depth > 4 ? 4 : 6)) {
      case 0: number(out); break;
      case 1: string(out); break;
      case 2: {
        static constexpr std::string_view kLiterals[] = {"null", "true", "false"};
        out += kLiterals[pick(3)];
        break;
      }
      case 3: out += "[]"; break;
      case 4: {
        out += '[';
        const size_t n = pick(5);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          value(out, depth + 1);
          space(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        const size_t n = pick(6);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          space(out);
          key(out);
          space(out);
          out += ':';
          value(out, depth + 1);
          space(out);
        }
        out += '}';
      }
    }
  }

  void key(std::string& out) {
    static constexpr std::string_view kKeys[] = {
        R"("a")",      R"("b")",      R"("c")",       R"("ab")",          R"("")",
        R"("B")",      R"("\u0061")", R"("\n")",      R"("\\")",          R"("\"")",
        R"("\u0000")", R"("é")",      R"("\u00e9")",  R"("~")",           R"("a\tb")",
        R"("\u001f")", R"("\/")",     R"("z\u0001")", R"("\ud83d\ude00")"};
    out += kKeys[pick(std::size(kKeys))];
  }

  void string(std::string& out) {
    static constexpr std::string_view kPieces[] = {
        "plain",       " ",
        "\\\"",        "\\\\",
        "\\/",         "\\b",
        "\\f",         "\\n",
        "\\r",         "\\t",
        "\\u0000",     "\\u001F",
        "\\u0041",     "\\u00e9",
        "\\u20ac",     "\\ud83d\\ude00",
        "caf\xC3\xA9", "\xF0\x9F\x98\x80",
        "\x7F",        "a longer run of plain text that needs no escape at all"};
    out += '"';
    const size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
    out += '"';
  }

  void number(std::string& out) {
    static constexpr std::string_view kNumbers[] = {"0",
                                                    "-0",
                                                    "7",
                                                    "-7",
                                                    "1.50",
                                                    "1e2",
                                                    "1E+2",
                                                    "-0.0",
                                                    "0.00001",
                                                    "1e16",
                                                    "1.5e-7",
                                                    "18446744073709551615",
                                                    "18446744073709551616",
                                                    "-9223372036854775808",
                                                    "-9223372036854775809",
                                                    "3.141592653589793",
                                                    "1e-400",
                                                    "-2.5E-3",
                                                    "100000000000000000000",
                                                    "0.0",
                                                    "-0.0",
                                                    "0.00",
                                                    "123.25",
                                                    "-0.5",
                                                    "100.0",
                                                    "2.50",
                                                    "0.000012",
                                                    "0.0000012",
                                                    "123456789012345.6",
                                                    "1234567890123456.7",
                                                    "9999999999999999.0",
                                                    "1000000000000000.0",
                                                    "0.1",
                                                    "12.000",
                                                    "999999999999999999",
                                                    "1000000000000000000"};
    out += kNumbers[pick(std::size(kNumbers))];
  }

  // Deletes, inserts or replaces one byte.
  void mutate(std::string& out) {
    static constexpr std::string_view kBytes = "{}[],:\"\\ 0-e.nx\x01\xC3\xFF";
    const size_t at = pick(out.size() + 1);
    const char byte = kBytes[pick(kBytes.size())];
    switch (pick(3)) {
      case 0:
        if (at < out.size()) out.erase(at, 1);
        break;
      case 1: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      default:
        if (at < out.size()) out[at] = byte;
    }
  }

  std::mt19937 rng_;
};

TEST(WriteCanonical, MatchesParseThenCompactOnRandomTexts) {
  RandomJson random(20240611);
  for (int i = 0; i < 5000; ++i) {
    SCOPED_TRACE(i);
    expect_same_as_parse_then_compact(random.text());
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace veltrane::json
