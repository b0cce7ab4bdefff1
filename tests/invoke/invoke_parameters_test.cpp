// Routing of call arguments by requestParam descriptors.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "invoke/api_invoker.h"
#include "json/json.h"
#include "support/test_json.h"

namespace veltrane {
namespace {

using test::parse_or_fail;

struct RoutingCase {
  const char* what;
  const char* request_param;  // nullptr: not set
  const char* arguments;      // nullptr: the call has none
  const char* query;          // expected maps as JSON objects
  const char* body;
  const char* header;
};

constexpr RoutingCase kRoutingCases[] = {
    {"requestParam not set", nullptr, R"({"a":1})", "{}", "{}", "{}"},
    {"requestParam an object", R"({"name":"a","position":"url"})", R"({"a":1})", "{}", "{}", "{}"},
    {"requestParam a string", R"("a")", R"({"a":1})", "{}", "{}", "{}"},
    {"no arguments", R"([{"name":"a","position":"url"}])", nullptr, "{}", "{}", "{}"},
    {"the three positions",
     R"([{"name":"q","position":"url"},{"name":"b","position":"body"},
         {"name":"h","position":"header"}])",
     R"({"q":"x","b":{"n":[1,null]},"h":"v","other":1})", R"({"q":"x"})", R"({"b":{"n":[1,null]}})",
     R"({"h":"v"})"},
    {"positions compared exactly",
     R"([{"name":"a","position":"query"},{"name":"a","position":"Header"},
         {"name":"a","position":"path"},{"name":"a","position":" url"}])",
     R"({"a":1})", "{}", "{}", "{}"},
    {"absent argument routes nothing", R"([{"name":"missing","position":"body"}])", R"({"a":1})",
     "{}", "{}", "{}"},
    {"argument names are case-sensitive", R"([{"name":"A","position":"body"}])", R"({"a":1})", "{}",
     "{}", "{}"},
    {"same name in two positions",
     R"([{"name":"a","position":"url"},{"name":"a","position":"body"}])", R"({"a":null})",
     R"({"a":null})", R"({"a":null})", "{}"},
    {"repeated descriptor keeps one entry",
     R"([{"name":"a","position":"body"},{"name":"a","position":"body","x":1}])", R"({"a":2})", "{}",
     R"({"a":2})", "{}"},
    {"missing name routes the empty key", R"([{"position":"body"}])", R"({"":true,"a":1})", "{}",
     R"({"":true})", "{}"},
    {"non-string name reads as empty", R"([{"name":5,"position":"url"}])", R"({"":"e","5":"f"})",
     R"({"":"e"})", "{}", "{}"},
    {"missing position routes nothing", R"([{"name":"a"}])", R"({"a":1})", "{}", "{}", "{}"},
    {"non-object element reads as both empty", R"(["a",null,[1]])", R"({"":1,"a":2})", "{}", "{}",
     "{}"},
    {"other keys ignored", R"([{"name":"a","position":"header","type":"string"}])", R"({"a":"v"})",
     "{}", "{}", R"({"a":"v"})"},
};

json::Value as_object(const ParameterMap& map) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

TEST(ExtractParameters, RoutesArgumentsByDescriptors) {
  for (const RoutingCase& c : kRoutingCases) {
    SCOPED_TRACE(c.what);
    Api api;
    if (c.request_param != nullptr) api.request_param = parse_or_fail(c.request_param);
    std::optional<json::Value> arguments;
    if (c.arguments != nullptr) arguments = parse_or_fail(c.arguments);

    Parameters params = extract_parameters(api, arguments ? &*arguments : nullptr);

    EXPECT_EQ(as_object(params.query), parse_or_fail(c.query));
    EXPECT_EQ(as_object(params.body), parse_or_fail(c.body));
    EXPECT_EQ(as_object(params.header), parse_or_fail(c.header));
  }
}

// Every "path" descriptor has an entry, with or without its argument;
// "form" arguments are body members, and a "form" descriptor makes the body
// a form even when the call gives it nothing.
TEST(ExtractParameters, PathAndFormPositions) {
  Api api;
  api.request_param = parse_or_fail(
      R"([{"name":"id","position":"path"},{"name":"gone","position":"path"},
          {"name":"f","position":"form"},{"name":"b","position":"body"}])");
  const json::Value arguments = parse_or_fail(R"({"id":7,"f":{"k":"v"},"b":1})");
  Parameters params = extract_parameters(api, &arguments);
  EXPECT_EQ(params.path, (PathArguments{{"id", json::Value(7)}, {"gone", std::nullopt}}));
  EXPECT_EQ(as_object(params.body), parse_or_fail(R"({"f":{"k":"v"},"b":1})"));
  EXPECT_TRUE(params.form);

  Parameters none = extract_parameters(api, nullptr);
  EXPECT_EQ(none.path, (PathArguments{{"id", std::nullopt}, {"gone", std::nullopt}}));
  EXPECT_TRUE(none.form);
  EXPECT_FALSE(extract_parameters(Api{}, &arguments).form);
}

}  // namespace
}  // namespace veltrane
