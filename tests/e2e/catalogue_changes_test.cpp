// How clients learn of catalogue changes, and which schemas the catalogue
// takes, end to end with the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "support/child_process.h"

namespace veltrane::test {
namespace {

constexpr std::string_view kListChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

std::string api_args(const std::string& name, const std::string& schema = "") {
  std::string args =
      R"({"name":)" + json_quoted(name) +
      R"(,"description":"d","url":"http://127.0.0.1:1/","summary":"s","method":"GET")";
  if (!schema.empty()) args += R"(,"schema":)" + schema;
  return args + "}";
}

std::string failure(const std::string& message) {
  return R"({"code":1,"data":null,"msg":)" + json_quoted(message) + "}";
}

TEST(CatalogueChanges, SchemasThatClientsRefuseAreNotStored) {
  struct Row {
    const char* schema;
    const char* fault;  // nullptr: stored
  };
  constexpr Row kRows[] = {
      {R"({"type":"string"})", "schema `type` must be \"object\""},
      {R"({"type":["object"]})", "schema `type` must be \"object\""},
      {R"({"properties":[]})", "schema `properties` must be an object"},
      {R"({"properties":{"a":{"type":"string"}},"required":"a"})",
       "schema `required` must be an array of strings"},
      {R"({"required":["a",1]})", "schema `required` must be an array of strings"},
      {R"({"type":"object","properties":{},"required":[]})", nullptr},
      {R"({"properties":{"a":{}},"required":["a"],"additionalProperties":false})", nullptr},
      {"{}", nullptr},
  };
  auto server = ServerProcess::start("[]");
  ASSERT_TRUE(server->handshake());
  int id = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.schema);
    const std::string before = server->api_json().value_or("");
    ++id;
    EXPECT_EQ(server->request(call_line(id, "add_or_update_api", api_args("t", row.schema))),
              tool_result_line(id, row.fault ? failure(row.fault) : std::string(kOk)));
    if (row.fault) {
      EXPECT_EQ(server->api_json(), before) << "nothing is stored";
    } else {
      EXPECT_NE(server->api_json(), before);
    }
  }
  EXPECT_EQ(server->finish(), 0);
}

TEST(CatalogueChanges, AHandEditedSchemaThatClientsRefuseIsListedAsAnObject) {
  auto server = ServerProcess::start(
      R"([{"name":"bad","description":"d","url":"u","summary":"s","method":"GET",)"
      R"("schema":{"type":"array","items":{}}},)"
      R"({"name":"good","description":"d","url":"u","summary":"s","method":"GET"}])");
  ASSERT_TRUE(server->handshake());
  std::string reply = server->request(request_line(1, "tools/list")).value_or("");
  EXPECT_NE(reply.find(R"({"name":"bad","description":"d","inputSchema":{"type":"object"}})"),
            std::string::npos)
      << reply;
  EXPECT_EQ(server->finish(), 0);
  // One WARN line at load names the record; the file keeps the schema.
  const std::string stderr_text = server->stderr_text();
  EXPECT_NE(stderr_text.find("WARN"), std::string::npos);
  std::vector<std::string> logs = log_messages(stderr_text);
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](const std::string& m) { return m.find("\"bad\"") != std::string::npos; }),
      1);
  EXPECT_NE(server->api_json().value_or("").find(R"("type":"array")"), std::string::npos);
}

TEST(CatalogueChanges, EachAcknowledgedChangeIsAnnouncedOnceUntilTheClientLists) {
  auto server = ServerProcess::start("[]");
  std::string init = server->handshake().value_or("");
  EXPECT_NE(init.find(R"("capabilities":{"tools":{"listChanged":true}})"), std::string::npos);

  EXPECT_EQ(server->request(call_line(1, "add_or_update_api", api_args("a"))),
            tool_result_line(1, kOk));
  EXPECT_EQ(server->read_notification(), kListChanged);
  // Further changes before the client lists again are not announced again;
  // a notification follows its reply at once, so it would come before the
  // ping's reply.
  EXPECT_EQ(server->request(call_line(2, "add_or_update_api", api_args("b"))),
            tool_result_line(2, kOk));
  EXPECT_EQ(server->request(call_line(3, "remove_api", R"({"name":"a"})")),
            tool_result_line(3, kOk));
  EXPECT_EQ(server->request(request_line(4, "ping")), result_line(4, "{}"));
  EXPECT_EQ(server->read_notification(std::chrono::milliseconds(0)), std::nullopt);

  // The client lists: the next change is announced again.
  ASSERT_TRUE(server->request(request_line(5, "tools/list")));
  EXPECT_EQ(server->request(call_line(6, "remove_api", R"({"name":"b"})")),
            tool_result_line(6, kOk));
  EXPECT_EQ(server->read_notification(), kListChanged);

  // A refused change and a listing change nothing, so announce nothing.
  ASSERT_TRUE(server->request(request_line(7, "tools/list")));
  EXPECT_NE(server->request(call_line(8, "add_or_update_api", api_args("c", R"({"type":"x"})"))),
            tool_result_line(8, kOk));
  ASSERT_TRUE(server->request(call_line(9, "list_api", R"({"page":[1,10]})")));
  EXPECT_EQ(server->request(request_line(10, "ping")), result_line(10, "{}"));
  EXPECT_EQ(server->read_notification(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(server->finish(), 0);
}

TEST(CatalogueChanges, AnotherProcessesChangeIsAnnouncedAndListed) {
  auto first = ServerProcess::start("[]");
  ASSERT_TRUE(first->handshake());
  auto second = ServerProcess::start_beside(*first);
  ASSERT_TRUE(second->handshake());
  EXPECT_EQ(first->request(request_line(1, "tools/list")), result_line(1, R"({"tools":[]})"));

  EXPECT_EQ(second->request(call_line(1, "add_or_update_api", api_args("theirs"))),
            tool_result_line(1, kOk));
  EXPECT_EQ(first->read_notification(), kListChanged);
  std::string listed = first->request(request_line(2, "tools/list")).value_or("");
  EXPECT_NE(listed.find(R"("name":"theirs")"), std::string::npos) << listed;
  // The record is callable there too: found, so the call reaches HTTP.
  std::string called = first->request(call_line(3, "theirs")).value_or("");
  EXPECT_EQ(called.find("Unknown tool"), std::string::npos) << called;

  EXPECT_EQ(second->request(call_line(2, "remove_api", R"({"name":"theirs"})")),
            tool_result_line(2, kOk));
  EXPECT_EQ(first->read_notification(), kListChanged);
  EXPECT_EQ(first->request(request_line(4, "tools/list")), result_line(4, R"({"tools":[]})"));
  EXPECT_EQ(first->finish(), 0);
  EXPECT_EQ(second->finish(), 0);
}

}  // namespace
}  // namespace veltrane::test
