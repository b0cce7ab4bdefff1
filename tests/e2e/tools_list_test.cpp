// tools/list: one tool per stored record, in the shape MCP clients accept;
// the management tools are never listed but still win a call by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/mcp_lines.h"
#include "json/json.h"
#include "support/child_process.h"
#include "support/pretty_json.h"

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
      // A schema no client takes is listed as the empty object schema.
      R"({"name":"string type","description":"d","inputSchema":{"type":"object"}})",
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

// Nested values keep every form through the store: the tool list, a record
// read back by list_api and the saved file all show the loaded values (keys
// sorted, number forms, escapes, empty containers), and a schema listed with
// an added "type" is saved without it.
TEST(ToolsListTest, NestedValuesKeepTheirFormsInListCopiesAndSaves) {
  const std::string typed_schema =
      R"({"type":"object","properties":{"q\"\u0001/é":{"type":"number","default":1.0,)"
      R"("minimum":-5,"maximum":18446744073709551615,"multipleOf":1.5e-7,"examples":[[],{},null,true]}},)"
      R"("required":[]})";
  const std::string untyped_schema = R"({"z":{"b":2,"a":[0.00001,1e16]},"a":"x\ty"})";
  const std::string param = R"([{"position":"url","name":"q"},7,"s",[],{}])";
  const std::string record = R"("url":"u","summary":"s","method":"GET","requestParam":)" + param;
  auto server = ServerProcess::start(
      "["
      R"({"name":"typed","description":"d\n",)" +
      record + R"(,"schema":)" + typed_schema + "}," + R"({"name":"untyped","description":"",)" +
      record + R"(,"schema":)" + untyped_schema + "}]");
  ASSERT_TRUE(server->handshake());
  const auto must_parse = [](const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Value();
  };
  const auto canonical = [&](const std::string& text) {
    return json::to_compact(must_parse(text));
  };
  json::Value untyped_listed = must_parse(untyped_schema);
  untyped_listed["type"] = "object";

  std::string reply = server->request(request_line(1, "tools/list")).value_or("");
  for (const std::string& tool : std::vector<std::string>{
           R"({"name":"typed","description":"d\n","inputSchema":)" + canonical(typed_schema) + "}",
           R"({"name":"untyped","description":"","inputSchema":)" +
               json::to_compact(untyped_listed) + "}"}) {
    EXPECT_NE(reply.find(tool), std::string::npos) << tool << "\n" << reply;
  }

  const std::map<std::string, std::string> schemas = {{"typed", typed_schema},
                                                      {"untyped", untyped_schema}};
  auto text =
      tool_text(server->request(call_line(2, "list_api", R"({"page":{"pageNum":1,"pageSize":10}})"))
                    .value_or(""));
  ASSERT_TRUE(text.is_object());
  ASSERT_EQ(text["data"]["list"].size(), 2u) << text;
  for (const auto& api : text["data"]["list"]) {
    SCOPED_TRACE(api["name"].dump());
    EXPECT_EQ(json::to_compact(api["schema"]), canonical(schemas.at(api["name"])));
    EXPECT_EQ(json::to_compact(api["requestParam"]), canonical(param));
  }

  // The saved records hold both values in the pretty layout, the untyped
  // schema without the listed "type".
  EXPECT_EQ(server->request(call_line(3, "remove_api", R"({"name":"none"})")),
            tool_result_line(3, kOk));
  const std::string saved = server->api_json().value_or("");
  for (const auto& [name, schema] : schemas) {
    std::string block = "\n    \"name\": " + quoted(name) + ",";
    EXPECT_NE(saved.find(block), std::string::npos) << saved;
    block = "\n    \"requestParam\": ";
    test::write_pretty(block, must_parse(param), 2);
    block += ",\n    \"schema\": ";
    test::write_pretty(block, must_parse(schema), 2);
    block += ",\n";
    EXPECT_NE(saved.find(block), std::string::npos) << name << "\n" << saved;
  }
  EXPECT_EQ(server->finish(), 0);
}

// A large tool list waiting for the client to read it is the catalogue as it
// was when listed, whatever changes come meanwhile; the next list shows them.
TEST(ToolsListTest, AListWaitingToBeReadIsNotTouchedByLaterChanges) {
  constexpr int kRecords = 8000;  // a list of some 3 MB: more than the pipe holds
  const std::string description(300, 'd');
  std::string store = "[";
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) store += ',';
    store += R"({"name":"t)" + std::to_string(i) + R"(","description":")" + description +
             R"(","url":"u","summary":"s","method":"GET"})";
  }
  store += ']';
  auto server = ServerProcess::start(store);
  ASSERT_TRUE(server->handshake());
  const auto tool = [&](int i) {
    return R"({"name":"t)" + std::to_string(i) + R"(","description":")" + description +
           R"(","inputSchema":{"type":"object"}})";
  };
  // The tools from `first` on.
  const auto tools_from = [&](int first) {
    std::string out;
    for (int i = first; i < kRecords; ++i) {
      if (!out.empty()) out += ',';
      out += tool(i);
    }
    return out;
  };

  // The changes follow once the list's reply has begun (so the list was
  // made before them); the rest of it is read only after both changes are
  // acknowledged in the file.
  ASSERT_TRUE(server->write_line(request_line(1, "tools/list")));
  ASSERT_TRUE(server->wait_for_output());
  ASSERT_TRUE(server->write_line(call_line(2, "remove_api", R"({"name":"t0"})")));
  ASSERT_TRUE(server->write_line(call_line(3, "add_or_update_api",
                                           R"({"name":"t1","description":"new","url":"u",)"
                                           R"("summary":"s","method":"GET"})")));
  for (int tries = 0; tries < 1000; ++tries) {
    std::string saved = server->api_json().value_or("");
    if (saved.find("\"new\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->read_line(), result_line(1, R"({"tools":[)" + tools_from(0) + "]}"));
  std::set<std::string> acknowledged;
  for (int i = 0; i < 2; ++i) acknowledged.insert(server->read_line().value_or(""));
  EXPECT_EQ(acknowledged,
            (std::set<std::string>{tool_result_line(2, kOk), tool_result_line(3, kOk)}));

  // t0 is gone; t1 is replaced where it stands.
  const std::string changed =
      R"({"name":"t1","description":"new","inputSchema":{"type":"object"}})";
  EXPECT_EQ(server->request(request_line(4, "tools/list")),
            result_line(4, R"({"tools":[)" + changed + "," + tools_from(2) + "]}"));
  EXPECT_EQ(server->finish(), 0);
}

}  // namespace
}  // namespace veltrane::test
