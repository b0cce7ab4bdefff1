// The debug forms written in the invocation's log lines.
#include <gtest/gtest.h>

#include <string>

#include "invoke/internal/call_log.h"
#include "json/json.h"
#include "support/test_json.h"

namespace veltrane::call_log {
namespace {

using test::parse_or_fail;

TEST(DebugValue, WritesEachKind) {
  struct Case {
    const char* json;
    const char* debug;
  };
  constexpr Case kCases[] = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      {"false", "Bool(false)"},
      {"5", "Number(5)"},
      {"-7", "Number(-7)"},
      {"2.5", "Number(2.5)"},
      {"1.0", "Number(1.0)"},
      {"1e20", "Number(1e20)"},
      {R"("v")", R"(String("v"))"},
      {"[]", "Array []"},
      {"{}", "Object {}"},
      {R"([1,"x",[null]])", R"(Array [Number(1), String("x"), Array [Null]])"},
      {R"({"k":null,"a":{"b":false}})", R"(Object {"a": Object {"b": Bool(false)}, "k": Null})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(debug_value(parse_or_fail(c.json)), c.debug);
  }
}

TEST(DebugValue, EscapesInsideQuotes) {
  struct Case {
    const char* json;
    const char* debug;
  };
  constexpr Case kCases[] = {
      {R"("a\"b\\c")", R"(String("a\"b\\c"))"},
      {R"("\t\r\n\u0000")", R"(String("\t\r\n\0"))"},
      {R"("\u0001\u001f\u007f")", R"(String("\u{1}\u{1f}\u{7f}"))"},
      {R"("\u0085\u00ad\u200b\ufeff")", R"(String("\u{85}\u{ad}\u{200b}\u{feff}"))"},
      {R"("e\u0301")", R"(String("e\u{301}"))"},
      {R"("'/é€😀")", R"(String("'/é€😀"))"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(debug_value(parse_or_fail(c.json)), c.debug);
  }
}

TEST(DebugMap, WritesEntriesOrMasks) {
  EXPECT_EQ(debug_map({}), "{}");
  EXPECT_EQ(debug_map({}, /*masked=*/true), "{}");

  ParameterMap map{{"n", json::Value(5)}, {"k\"", json::Value("secret")}};
  EXPECT_EQ(debug_map(map), R"({"k\"": String("secret"), "n": Number(5)})");

  std::string masked = debug_map(map, /*masked=*/true);
  EXPECT_EQ(masked, std::string(R"({"k\"": )") + std::string(kHeaderValueMask) + R"(, "n": )" +
                        std::string(kHeaderValueMask) + "}");
  EXPECT_EQ(masked.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::call_log
