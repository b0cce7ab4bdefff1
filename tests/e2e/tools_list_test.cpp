// tools/list: one tool per stored record, in the shape MCP clients accept;
// the management tools are never listed but still win a call by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "support/child_process.h"

namespace veltrane::test {
namespace {

TEST(ToolsListTest, EmptyStoreListsNoTools) {
  auto server = ServerProcess::start("[]");
  ASSERT_TRUE(server->handshake());
  EXPECT_EQ(server->request(request_line(1, "tools/list")), result_line(1, R"({"tools":[]})"));
  EXPECT_EQ(server->request(request_line(2, "tools/list", R"({"cursor":"abc"})")),
            result_line(2, R"({"tools":[]})"));
  EXPECT_EQ(server->finish(), 0);
  std::vector<std::string> logs = log_messages(server->stderr_text());
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "get all api"), 2);
}

TEST(ToolsListTest, ToolShapes) {
  const std::string record = R"("url":"u","summary":"not listed","method":"GET")";
  const std::string store =
      "["
      R"({"name":"typed","description":"d",)" +
      record +
      R"(,"schema":{"type":"object","properties":{"a":{"type":"string","title":"A"}},"required":["a"]}},)"
      R"({"name":"untyped","description":"d",)" +
      record +
      R"(,"schema":{"properties":{}}},)"
      R"({"name":"bare","description":"d",)" +
      record + "}," + R"({"name":"null schema","description":"",)" + record +
      R"(,"schema":null},)" + R"({"name":"empty","description":"d",)" + record +
      R"(,"schema":{}},)" + R"({"name":"string type","description":"d",)" + record +
      R"(,"schema":{"type":"string"}},)" + R"({"name":"remove_api","description":"shadowed",)" +
      record + "}]";
  auto server = ServerProcess::start(store);
  ASSERT_TRUE(server->handshake());
  std::string reply = server->request(request_line(1, "tools/list")).value_or("");
  EXPECT_EQ(reply.rfind(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":)", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 3), "]}}") << "no nextCursor: " << reply;
  const std::vector<std::string> tools = {
      R"({"name":"typed","description":"d","inputSchema":{"properties":{"a":{"title":"A","type":"string"}},"required":["a"],"type":"object"}})",
      R"({"name":"untyped","description":"d","inputSchema":{"properties":{},"type":"object"}})",
      R"({"name":"bare","description":"d","inputSchema":{"type":"object"}})",
      R"({"name":"null schema","description":"","inputSchema":{"type":"object"}})",
      R"({"name":"empty","description":"d","inputSchema":{"type":"object"}})",
      R"({"name":"string type","description":"d","inputSchema":{"type":"string"}})",
      R"({"name":"remove_api","description":"shadowed","inputSchema":{"type":"object"}})",
  };
  for (const std::string& tool : tools) {
    SCOPED_TRACE(tool);
    EXPECT_NE(reply.find(tool), std::string::npos) << reply;
  }
  auto parsed = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed["result"]["tools"].size(), tools.size());
  for (const char* hidden : {"add_or_update_api", "list_api"}) {
    EXPECT_EQ(reply.find(std::string("\"") + hidden + "\""), std::string::npos) << hidden;
  }

  // The listed "type" is not stored: the saved records keep their schemas.
  EXPECT_EQ(server->request(call_line(2, "remove_api", R"({"name":"remove_api"})")),
            tool_result_line(2, kOk));
  auto saved = nlohmann::json::parse(server->api_json().value_or(""), nullptr, false);
  ASSERT_TRUE(saved.is_array());
  EXPECT_EQ(saved.size(), tools.size() - 1) << "the management tool removed the record";
  for (const auto& api : saved) {
    if (api["name"] == "untyped") {
      EXPECT_EQ(api["schema"], nlohmann::json::parse(R"({"properties":{}})"));
    }
    if (api["name"] == "bare") {
      EXPECT_TRUE(api["schema"].is_null());
    }
  }

  // A replaced record is listed once, with its new description and schema.
  EXPECT_EQ(server->request(call_line(3, "add_or_update_api",
                                      R"({"name":"typed","description":"new",)" + record +
                                          R"(,"schema":{"type":"object","required":[]}})")),
            tool_result_line(3, kOk));
  reply = server->request(request_line(4, "tools/list")).value_or("");
  EXPECT_NE(
      reply.find(
          R"({"name":"typed","description":"new","inputSchema":{"required":[],"type":"object"}})"),
      std::string::npos)
      << reply;
  EXPECT_EQ(reply.find(R"("name":"typed")"), reply.rfind(R"("name":"typed")"));
  EXPECT_EQ(reply.find(R"("name":"remove_api")"), std::string::npos);
  EXPECT_EQ(server->finish(), 0);
}

}  // namespace
}  // namespace veltrane::test
