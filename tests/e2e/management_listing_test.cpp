// VELTRANE_MANAGEMENT_TOOLS end to end: with "listed", tools/list shows the
// management tools first, with input schemas that state their arguments, and
// leaves out stored records of the same names; without the variable the list
// is what it always was; any other value is one WARN line and ignored.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"

namespace veltrane::test {
namespace {

using nlohmann::json;

// The server on `store`, with the variable set to `value` (unset without).
std::unique_ptr<ServerProcess> started_with(const std::optional<std::string>& value,
                                            std::string_view store) {
  SpawnOptions options;
  options.env.push_back(value ? "VELTRANE_MANAGEMENT_TOOLS=" + *value
                              : std::string("VELTRANE_MANAGEMENT_TOOLS"));
  auto server = ServerProcess::start(store, {}, true, options);
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

std::string entry(std::string_view name) {
  return R"({"name":)" + quoted(name) + R"(,"description":"d","inputSchema":{"type":"object"}})";
}

std::vector<std::string> tool_names(const json& reply) {
  std::vector<std::string> names;
  for (const json& tool : reply["result"]["tools"]) names.push_back(tool["name"]);
  return names;
}

TEST(ManagementListingTest, TheListFollowsTheVariable) {
  // Records named like the management tools at the start, in the middle and
  // side by side.
  const std::vector<std::string> names = {"add_or_update_api", "echo", "remove_api", "list_api",
                                          "last"};
  std::vector<std::string> records;
  for (const std::string& name : names) records.push_back(record(name, "GET", "http://h/"));
  const std::string store = store_of(records);
  std::string unlisted;  // every record's entry, joined
  for (const std::string& name : names) {
    if (!unlisted.empty()) unlisted += ',';
    unlisted += entry(name);
  }
  std::string listed_tail;  // the stored entries that the listing keeps
  for (const char* name : {"echo", "last"}) listed_tail += ',' + entry(name);
  listed_tail += "]}}";

  struct Case {
    std::optional<std::string> value;
    bool listed;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt},
      {"listed", true, std::nullopt},
      {"yes", false,
       R"(VELTRANE_MANAGEMENT_TOOLS "yes" ignored: only "listed" lists the management tools)"},
      {"", false,
       R"(VELTRANE_MANAGEMENT_TOOLS "" ignored: only "listed" lists the management tools)"},
      {"Listed", false,
       R"(VELTRANE_MANAGEMENT_TOOLS "Listed" ignored: only "listed" lists the management tools)"},
      {"listed\t", false,
       R"(VELTRANE_MANAGEMENT_TOOLS "listed\t" ignored: only "listed" lists the management tools)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "[" + *c.value + "]" : "unset");
    auto server = started_with(c.value, store);
    const std::string reply = server->request(request_line(1, "tools/list")).value_or("");
    if (c.listed) {
      EXPECT_EQ(tool_names(json::parse(reply)),
                (std::vector<std::string>{"add_or_update_api", "remove_api", "list_api", "echo",
                                          "last"}));
      // The stored entries follow as the unlisted list shows them.
      EXPECT_TRUE(reply.ends_with(listed_tail)) << reply;
    } else {
      EXPECT_EQ(reply, result_line(1, R"({"tools":[)" + unlisted + "]}"));
    }
    // A call of a management name reaches the management tool either way.
    EXPECT_EQ(server->request(call_line(2, "remove_api", R"({"name":"absent"})")),
              tool_result_line(2, kOk));
    EXPECT_EQ(server->finish(), 0);
    std::vector<std::string> logs = log_messages(server->stderr_text());
    const auto mentions = std::count_if(logs.begin(), logs.end(), [](const std::string& line) {
      return line.find("VELTRANE_MANAGEMENT_TOOLS") != std::string::npos;
    });
    EXPECT_EQ(mentions, c.warning ? 1 : 0) << server->stderr_text();
    if (c.warning) {
      EXPECT_NE(std::find(logs.begin(), logs.end(), *c.warning), logs.end())
          << server->stderr_text();
      EXPECT_NE(server->stderr_text().find("WARN"), std::string::npos);
    }
  }
}

// Checks that `schema` is an object schema that MCP clients take: type
// "object", properties an object, required strings that properties names.
void expect_object_schema(const json& schema) {
  ASSERT_TRUE(schema.is_object()) << schema;
  EXPECT_EQ(schema["type"], "object") << schema;
  ASSERT_TRUE(schema["properties"].is_object()) << schema;
  ASSERT_TRUE(schema.value("required", json::array()).is_array()) << schema;
  for (const json& name : schema.value("required", json::array())) {
    ASSERT_TRUE(name.is_string()) << schema;
    EXPECT_TRUE(schema["properties"].contains(name.get<std::string>())) << name;
  }
  for (const auto& [key, property] : schema["properties"].items()) {
    EXPECT_TRUE(property.contains("type")) << key;
    if (property["type"] == "object" && property.contains("properties")) {
      expect_object_schema(property);
    }
  }
}

TEST(ManagementListingTest, ListedToolsStateTheirArgumentsAndWork) {
  auto server = started_with("listed", "[]");
  const json listed = json::parse(server->request(request_line(1, "tools/list")).value_or("{}"));
  const json& tools = listed["result"]["tools"];
  ASSERT_EQ(tool_names(listed),
            (std::vector<std::string>{"add_or_update_api", "remove_api", "list_api"}));
  for (const json& tool : tools) {
    SCOPED_TRACE(tool["name"].dump());
    EXPECT_EQ(tool.size(), 3u) << tool;
    EXPECT_GT(tool["description"].get<std::string>().size(), 100u);
    expect_object_schema(tool["inputSchema"]);
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
  }

  const json& add = tools[0]["inputSchema"];
  const std::set<std::string> required = {"name", "description", "url", "summary", "method"};
  EXPECT_EQ(add["required"].get<std::set<std::string>>(), required);
  const std::vector<std::pair<std::string, std::string>> field_types = {
      {"name", "string"},    {"description", "string"}, {"url", "string"},
      {"summary", "string"}, {"method", "string"},      {"requestParam", "array"},
      {"schema", "object"},  {"createTime", "string"},  {"updateTime", "string"},
      {"status", "integer"}};
  EXPECT_EQ(add["properties"].size(), field_types.size());
  for (const auto& [field, type] : field_types) {
    EXPECT_EQ(add["properties"][field]["type"], type) << field;
  }
  EXPECT_EQ(add["properties"]["status"]["minimum"], -128);
  EXPECT_EQ(add["properties"]["status"]["maximum"], 127);
  const json& descriptor = add["properties"]["requestParam"]["items"];
  expect_object_schema(descriptor);
  EXPECT_EQ(descriptor["required"], json::parse(R"(["name","position"])"));
  EXPECT_EQ(descriptor["properties"]["position"]["enum"].get<std::set<std::string>>(),
            (std::set<std::string>{"header", "url", "body", "path", "form"}));

  const json& remove = tools[1]["inputSchema"];
  EXPECT_EQ(remove["required"], json::parse(R"(["name"])"));
  EXPECT_EQ(remove["properties"]["name"]["type"], "string");

  const json& list = tools[2]["inputSchema"];
  EXPECT_EQ(list["required"], json::parse(R"(["page"])"));
  EXPECT_EQ(list["properties"]["filter"]["type"], "string");
  const json& page = list["properties"]["page"];
  EXPECT_EQ(page["required"].get<std::set<std::string>>(),
            (std::set<std::string>{"pageNum", "pageSize"}));
  EXPECT_EQ(page["properties"]["pageNum"]["type"], "integer");
  EXPECT_EQ(page["properties"]["pageNum"]["minimum"], 1);
  EXPECT_EQ(page["properties"]["pageSize"]["type"], "integer");

  // Arguments that use every property the schema names: each is a field the
  // server keeps, so list_api gives every one back.
  const json full = {
      {"name", "weather"},
      {"description", "Weather now"},
      {"url", "http://127.0.0.1:1/w"},
      {"summary", "s"},
      {"method", "GET"},
      {"requestParam", json::parse(R"([{"name":"city","position":"url"}])")},
      {"schema", json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})")},
      {"createTime", "2026-01-01"},
      {"updateTime", "2026-01-02"},
      {"status", -128}};
  for (const auto& [key, value] : full.items()) EXPECT_TRUE(add["properties"].contains(key)) << key;
  EXPECT_EQ(server->request(call_line(2, "add_or_update_api", full.dump())),
            tool_result_line(2, kOk));
  EXPECT_EQ(server->read_notification(),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  const json page_of_one =
      tool_text(server->request(call_line(3, "list_api", R"({"page":{"pageNum":1,"pageSize":1}})"))
                    .value_or(""));
  ASSERT_EQ(page_of_one["data"]["list"].size(), 1u) << page_of_one;
  EXPECT_EQ(page_of_one["data"]["list"][0], full);
  EXPECT_EQ(tool_names(json::parse(server->request(request_line(4, "tools/list")).value_or("{}"))),
            (std::vector<std::string>{"add_or_update_api", "remove_api", "list_api", "weather"}));
  EXPECT_EQ(server->request(call_line(5, "remove_api", R"({"name":"weather"})")),
            tool_result_line(5, kOk));
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(server->api_json(), "[]");
}

}  // namespace
}  // namespace veltrane::test
