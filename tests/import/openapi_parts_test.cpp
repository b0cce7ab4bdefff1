// The import's small parts: local references, server URLs resolved against
// the document's URL, tool names, and schemas inlined within a record's
// depth.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "import/references.h"
#include "import/schemas.h"
#include "import/servers.h"
#include "import/tool_names.h"
#include "json/json.h"

namespace veltrane::openapi {
namespace {

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error().message;
  return value ? std::move(*value) : json::Value();
}

TEST(References, FollowPointersAndRefuseWhatIsNotLocal) {
  const json::Value doc = parsed(R"({"a/b": {"c~d": [10, 20]}, "%": 1, "p": {"$ref": "#/q"},
                                     "q": {"$ref": "#/a~1b/c~0d/1"}, "l": {"$ref": "#/m"},
                                     "m": {"$ref": "#/l"}})");
  const References refs(doc);
  struct Case {
    std::string_view ref;
    std::string_view value;  // compact JSON, or the error
  };
  static constexpr Case kCases[] = {
      {"#/a~1b/c~0d/1", "20"},
      {"#/a%7E1b/c~0d/0", "10"},
      {"#/%25", "1"},
      {"#", ""},  // the whole document
      {"#/a~1b/c~0d/01", "a $ref that points nowhere (#/a~1b/c~0d/01)"},
      {"#/a~1b/c~0d/2", "a $ref that points nowhere (#/a~1b/c~0d/2)"},
      {"#/a~2b", "a $ref that points nowhere (#/a~2b)"},
      {"#anchor", "a $ref that points nowhere (#anchor)"},
      {"#/%zz", "a $ref that points nowhere (#/%zz)"},
      {"other.yaml#/a", "a $ref to another document (other.yaml#/a)"},
      {"https://example.com/x.json", "a $ref to another document (https://example.com/x.json)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ref);
    auto target = refs.target(c.ref);
    if (c.value.empty()) {
      ASSERT_TRUE(target);
      EXPECT_EQ(*target, &doc);
    } else {
      EXPECT_EQ(target ? json::to_compact(**target) : target.error().message, c.value);
    }
  }
  auto chain = refs.follow(doc["p"]);
  ASSERT_TRUE(chain);
  EXPECT_EQ(json::to_compact(**chain), "20");
  auto loop = refs.follow(doc["l"]);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "a loop of $refs (#/m)");
}

TEST(ServerUrls, ResolveAgainstTheDocumentsUrl) {
  struct Case {
    std::string_view reference;
    std::string_view resolved;
  };
  static constexpr Case kCases[] = {
      {"/v1", "https://api.example.com/v1"},
      {"v2/", "https://api.example.com/specs/v2/"},
      {"../v3", "https://api.example.com/v3"},
      {"//other.example.com/x", "https://other.example.com/x"},
      {"http://elsewhere.example/y", "http://elsewhere.example/y"},
      {"", "https://api.example.com/specs/openapi.yaml?x=1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolve_url(c.reference, "https://user:pw@API.example.com:443/specs/openapi.yaml?x=1")
                  .value_or("none"),
              c.resolved);
  }
  EXPECT_FALSE(resolve_url("/v1", "not a url"));
}

TEST(ToolNames, FitEveryHostAndNeverRepeat) {
  ToolNames names("gh_");
  EXPECT_EQ(names.name_for("repos/get-content", "get", "/x"), "gh_repos_get-content");
  EXPECT_EQ(names.name_for("repos get.content", "get", "/x"), "gh_repos_get_content");
  EXPECT_EQ(names.name_for("repos_get_content", "get", "/x"), "gh_repos_get_content_2");
  EXPECT_EQ(names.name_for("", "GET", "/pets/{petId}/toys"), "gh_get_pets_petId_toys");
  EXPECT_EQ(names.name_for("\xC3\xA4\xC3\xB6", "DELETE", "/"), "gh_delete");
  EXPECT_EQ(names.name_for("__x__", "get", "/"), "gh_x");
  const std::string long_id(70, 'a');
  const std::string cut = std::string("gh_").append(61, 'a');
  EXPECT_EQ(names.name_for(long_id, "get", "/"), cut);
  EXPECT_EQ(names.name_for(long_id, "get", "/"), cut.substr(0, 62) + "_2");
  EXPECT_TRUE(is_name_prefix("api-1_"));
  EXPECT_TRUE(is_name_prefix(""));
  EXPECT_FALSE(is_name_prefix("a.b"));
  EXPECT_FALSE(is_name_prefix(std::string(kMaxNamePrefix + 1, 'a')));
}

TEST(SchemaInliner, InlinesRefsAndCutsRecursionAndDepth) {
  const json::Value doc = parsed(R"({"components": {"schemas": {
      "Node": {"type": "object", "nullable": true, "x-extra": 1, "example": {"$ref": "#/no"},
               "properties": {"next": {"$ref": "#/components/schemas/Node"},
                              "example": {"$ref": "#/components/schemas/Leaf",
                                          "description": "kept over the target's"}}},
      "Leaf": {"type": "string", "description": "a leaf", "enum": [{"$ref": "not followed"}]}}}})");
  const References refs(doc);
  NodeBudget budget;
  SchemaInliner inliner(refs, budget);
  auto node = inliner.inline_schema(parsed(R"({"$ref": "#/components/schemas/Node"})"), 10);
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(json::to_compact(*node),
            R"({"properties":{"example":{"description":"kept over the target's",)"
            R"("enum":[{"$ref":"not followed"}],"type":"string"},"next":{}},)"
            R"("type":["object","null"]})");
  ASSERT_EQ(inliner.notes().size(), 1u);
  EXPECT_EQ(inliner.notes()[0], "the recursive $ref #/components/schemas/Node is cut to {}");

  // Nothing deeper than the depth given: the schema is one level, its
  // properties a second, each property's schema a third.
  const json::Value deep =
      parsed(R"({"properties": {"a": {"properties": {"b": {"type": "string"}}}}})");
  SchemaInliner shallow(refs, budget);
  auto cut = shallow.inline_schema(deep, 3);
  ASSERT_TRUE(cut);
  EXPECT_EQ(json::to_compact(*cut), R"({"properties":{"a":{}}})");
  EXPECT_EQ(depth_of(*cut), 3);
  ASSERT_EQ(shallow.notes().size(), 1u);
}

TEST(SchemaInliner, StopsSchemasThatMultiply) {
  // Each schema holds the one before it twice: 2^40 nodes once inlined.
  json::Value doc = json::Value::object();
  doc["s0"] = {{"type", "string"}};
  for (int i = 1; i <= 40; ++i) {
    const std::string before = std::string("#/s").append(std::to_string(i - 1));
    doc[std::string("s").append(std::to_string(i))] = {
        {"properties", {{"a", {{"$ref", before}}}, {"b", {{"$ref", before}}}}}};
  }
  const References refs(doc);
  NodeBudget budget;
  SchemaInliner inliner(refs, budget);
  auto inlined = inliner.inline_schema(json::Value{{"$ref", "#/s40"}}, 120);
  ASSERT_FALSE(inlined);
  EXPECT_EQ(inlined.error().message, "its schemas expand to more than 100000 nodes");
}

}  // namespace
}  // namespace veltrane::openapi
