// The management tools (add_or_update_api, remove_api, list_api) end to end:
// exact reply texts, the store file's bytes, paging, decoding errors, failed
// saves and concurrent changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

std::unique_ptr<ServerProcess> started(std::optional<std::string_view> store = "[]") {
  auto server = ServerProcess::start(store);
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

std::string minimal_args(const std::string& name, const std::string& description = "d") {
  return R"({"name":)" + json_quoted(name) + R"(,"description":)" + json_quoted(description) +
         R"(,"url":"http://127.0.0.1:1/","summary":"s","method":"GET"})";
}

std::string minimal_block(const std::string& name, const std::string& description = "d") {
  return "  {\n    \"name\": " + json_quoted(name) +
         ",\n    \"description\": " + json_quoted(description) +
         ",\n    \"url\": \"http://127.0.0.1:1/\",\n    \"summary\": \"s\",\n    \"method\": "
         "\"GET\",\n"
         "    \"requestParam\": null,\n    \"schema\": null,\n    \"createTime\": null,\n"
         "    \"updateTime\": null,\n    \"status\": null\n  }";
}

// Entries of the server's directory other than the binary, api.json and its
// lock file.
std::vector<std::string> stray_files(const ServerProcess& server) {
  std::vector<std::string> stray;
  for (const auto& entry : std::filesystem::directory_iterator(server.dir().path())) {
    std::string name = entry.path().filename();
    if (name != "veltrane" && name != "api.json" && name != "api.json.lock") stray.push_back(name);
  }
  return stray;
}

TEST(ManagementTest, AddReplaceListRemoveFlow) {
  auto server = started();
  const std::string full =
      R"({"status":-3,"updateTime":"2024-01-02","createTime":"2024-01-01",)"
      R"("schema":{"type":"object","required":["city"],"properties":{"city":{"type":"string"}}},)"
      R"("requestParam":[{"position":"url","name":"city","weight":[0.50,1e2,12345678901234567890,-1,1e-7]}],)"
      R"("method":"get","summary":"sum","url":"https://example.com/w","description":"Weather\tnow ü",)"
      R"("name":"weather","ignored":{"x":1}})";
  EXPECT_EQ(server->request(call_line(1, "add_or_update_api", full)), tool_result_line(1, kOk));
  EXPECT_EQ(
      server->api_json(),
      "[\n  {\n    \"name\": \"weather\",\n    \"description\": \"Weather\\tnow ü\",\n"
      "    \"url\": \"https://example.com/w\",\n    \"summary\": \"sum\",\n    \"method\": "
      "\"get\",\n"
      "    \"requestParam\": [\n      {\n        \"name\": \"city\",\n        \"position\": "
      "\"url\",\n"
      "        \"weight\": [\n          0.5,\n          100.0,\n          12345678901234567890,\n"
      "          -1,\n          1e-7\n        ]\n      }\n    ],\n"
      "    \"schema\": {\n      \"properties\": {\n        \"city\": {\n          \"type\": "
      "\"string\"\n"
      "        }\n      },\n      \"required\": [\n        \"city\"\n      ],\n"
      "      \"type\": \"object\"\n    },\n    \"createTime\": \"2024-01-01\",\n"
      "    \"updateTime\": \"2024-01-02\",\n    \"status\": -3\n  }\n]");

  EXPECT_EQ(
      server->request(call_line(2, "list_api", R"({"page":{"pageNum":1,"pageSize":10}})")),
      tool_result_line(
          2,
          R"({"code":0,"data":{"list":[{"createTime":"2024-01-01","description":"Weather\tnow ü",)"
          R"("method":"get","name":"weather","requestParam":[{"name":"city","position":"url",)"
          R"("weight":[0.5,100.0,12345678901234567890,-1,1e-7]}],"schema":{"properties":)"
          R"({"city":{"type":"string"}},"required":["city"],"type":"object"},"status":-3,)"
          R"("summary":"sum","updateTime":"2024-01-02","url":"https://example.com/w"}],)"
          R"("pageNum":1,"pageSize":10,"total":1},"msg":""})"));

  // Replacing drops every key the new record leaves out.
  EXPECT_EQ(server->request(call_line(3, "add_or_update_api", minimal_args("weather", "new"))),
            tool_result_line(3, kOk));
  EXPECT_EQ(server->api_json(), "[\n" + minimal_block("weather", "new") + "\n]");

  EXPECT_EQ(server->request(call_line(4, "add_or_update_api", minimal_args("other"))),
            tool_result_line(4, kOk));
  std::string two = server->api_json().value_or("");
  EXPECT_TRUE(is_store_of(two, {minimal_block("weather", "new"), minimal_block("other")})) << two;

  EXPECT_EQ(server->request(call_line(5, "remove_api", R"({"name":"weather"})")),
            tool_result_line(5, kOk));
  EXPECT_EQ(server->api_json(), "[\n" + minimal_block("other") + "\n]");
  EXPECT_EQ(server->request(call_line(6, "remove_api", R"({"name":"Other"})")),
            tool_result_line(6, kOk));
  EXPECT_EQ(server->api_json(), "[\n" + minimal_block("other") + "\n]");
  EXPECT_EQ(server->request(call_line(7, "remove_api", R"({"name":"other"})")),
            tool_result_line(7, kOk));
  EXPECT_EQ(server->api_json(), "[]");

  EXPECT_EQ(server->finish(), 0);
  EXPECT_TRUE(stray_files(*server).empty());
}

TEST(ManagementTest, ListPagingAndFilter) {
  const std::string store = R"([
    {"name":"alpha-one","description":"first","url":"http://h/needle-url","summary":"sx","method":"NEEDLEM"},
    {"name":"beta","description":"has Needle inside","url":"u","summary":"s","method":"GET"},
    {"name":"gamma","description":"d","url":"u","summary":"summary needle","method":"GET"}])";
  const std::set<std::string> all = {"alpha-one", "beta", "gamma"};
  auto server = started(store);
  struct Case {
    const char* what;
    std::string args;
    std::optional<std::set<std::string>> names;  // when the page's content is known
    size_t count;
    std::string page_num, page_size;
  };
  const std::vector<Case> cases = {
      {"first page", R"({"page":{"pageNum":1,"pageSize":10}})", all, 3, "1", "10"},
      {"page as array", R"({"page":[1,10]})", all, 3, "1", "10"},
      {"null filter", R"({"page":{"pageNum":1,"pageSize":10},"filter":null})", all, 3, "1", "10"},
      {"empty filter, unknown key", R"({"page":{"pageNum":1,"pageSize":10},"filter":"","x":[]})",
       all, 3, "1", "10"},
      {"page size 0", R"({"page":{"pageNum":1,"pageSize":0}})", std::set<std::string>{}, 0, "1",
       "0"},
      {"page 0", R"({"page":{"pageNum":0,"pageSize":5}})", std::set<std::string>{}, 0, "0", "5"},
      {"last partial page", R"({"page":{"pageNum":2,"pageSize":2}})", std::nullopt, 1, "2", "2"},
      {"beyond the last page", R"({"page":{"pageNum":3,"pageSize":2}})", std::set<std::string>{}, 0,
       "3", "2"},
      {"largest numbers wrap to skip 2",
       R"({"page":{"pageNum":18446744073709551615,"pageSize":18446744073709551615}})", std::nullopt,
       1, "18446744073709551615", "18446744073709551615"},
      {"middle of a name", R"({"page":[1,10],"filter":"pha-o"})",
       std::set<std::string>{"alpha-one"}, 1, "1", "10"},
      {"case differs", R"({"page":[1,10],"filter":"ALPHA"})", std::set<std::string>{}, 0, "1",
       "10"},
      {"in description", R"({"page":[1,10],"filter":"Needle"})", std::set<std::string>{"beta"}, 1,
       "1", "10"},
      {"in summary", R"({"page":[1,10],"filter":"needle"})", std::set<std::string>{"gamma"}, 1, "1",
       "10"},
      {"only in url and method", R"({"page":[1,10],"filter":"NEEDLEM"})", std::set<std::string>{},
       0, "1", "10"},
      {"filter and page", R"({"page":[2,1],"filter":"e"})", std::nullopt, 1, "2", "1"},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply = server->request(call_line(id, "list_api", c.args)).value_or("");
    nlohmann::json text = tool_text(reply);
    ASSERT_TRUE(text.is_object()) << reply;
    EXPECT_EQ(text["code"], 0);
    EXPECT_EQ(text["msg"], "");
    EXPECT_EQ(text["data"]["total"], 3);
    EXPECT_EQ(text["data"]["list"].size(), c.count);
    std::set<std::string> names;
    for (const auto& api : text["data"]["list"]) names.insert(api["name"].get<std::string>());
    if (c.names) {
      EXPECT_EQ(names, *c.names);
    }
    // The numbers come back as sent, as plain integers.
    EXPECT_NE(
        reply.find("\\\"pageNum\\\":" + c.page_num + ",\\\"pageSize\\\":" + c.page_size + ","),
        std::string::npos)
        << reply;
    ++id;
  }

  // Consecutive pages partition the catalogue.
  std::set<std::string> seen;
  for (int page = 1; page <= 3; ++page) {
    std::string args = R"({"page":[)" + std::to_string(page) + ",1]}";
    auto text = tool_text(server->request(call_line(id++, "list_api", args)).value_or(""));
    ASSERT_EQ(text["data"]["list"].size(), 1u);
    seen.insert(text["data"]["list"][0]["name"].get<std::string>());
  }
  EXPECT_EQ(seen, all);
  EXPECT_EQ(server->finish(), 0);
}

TEST(ManagementTest, UndecodableArgumentsAreInvalidParams) {
  auto server = started();
  struct Case {
    const char* tool;
    std::string args;  // empty: no "arguments" member
    std::string message_begins;
  };
  const std::vector<Case> cases = {
      {"add_or_update_api", "", "invalid type: null"},
      {"add_or_update_api", R"({"name":"a","description":"d","summary":"s","method":"GET"})",
       "missing field `url`"},
      {"add_or_update_api",
       R"({"name":"a","description":"d","url":"u","summary":"s","method":"GET","status":128})",
       "invalid value: "},
      {"add_or_update_api",
       R"({"name":"a","description":"d","url":"u","summary":"s","method":"GET","schema":"x"})",
       "invalid type: "},
      {"add_or_update_api",
       R"({"name":"a","description":"d","url":"u","summary":"s","method":"GET","url":"v"})",
       "duplicate field `url`"},
      {"add_or_update_api",
       R"({"name":"a","description":"d","name":"b","url":"u","summary":"s","method":"GET",)"
       R"("x":1,"x":2,"method":"PUT"})",
       "duplicate field `name`"},
      {"remove_api", "", "invalid type: null"},
      {"remove_api", "{}", "missing field `name`"},
      {"remove_api", R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {"list_api", "{}", "missing field `page`"},
      {"list_api", R"({"page":null})", "invalid type: null"},
      {"list_api", R"({"page":{"pageNum":1}})", "missing field `pageSize`"},
      {"list_api", R"({"page":[1]})", "invalid length 1"},
      {"list_api", R"({"page":[1,2,3]})", "invalid length "},
      {"list_api", R"({"page":{"pageNum":1.0,"pageSize":1}})", "invalid type: "},
      {"list_api", R"({"page":{"pageNum":-1,"pageSize":1}})", "invalid "},
      {"list_api", R"({"page":{"pageNum":18446744073709551616,"pageSize":1}})", "invalid "},
      {"list_api", R"({"page":[1,1],"filter":5})", "invalid type: integer `5`, expected a string"},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    std::string reply = server->request(call_line(id, c.tool, c.args)).value_or("");
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << reply;
    EXPECT_EQ(parsed["id"], id);
    EXPECT_EQ(parsed["error"]["code"], -32602);
    EXPECT_EQ(parsed["error"]["message"].get<std::string>().rfind(c.message_begins, 0), 0u)
        << reply;
    EXPECT_FALSE(parsed["error"].contains("data"));
    ++id;
  }
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(server->api_json(), "[]");
}

TEST(ManagementTest, UnknownToolIsInvalidParamsAndNotLogged) {
  auto server =
      started(R"([{"name":"known","description":"d","url":"u","summary":"s","method":"GET"}])");
  const std::vector<std::string> names = {"nope",      "Remove_api", " list_api",
                                          "list_api ", "Known",      ""};
  uint64_t id = 1;
  for (const std::string& name : names) {
    SCOPED_TRACE("[" + name + "]");
    EXPECT_EQ(server->request(call_line(id, name, R"({"name":"known"})")),
              error_line(id, -32602, "Unknown tool: " + name));
    ++id;
  }
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(log_messages(server->stderr_text()),
            (std::vector<std::string>{"api store init success", "veltrane mcp server started",
                                      "veltrane mcp server stopped"}));
}

TEST(ManagementTest, FailedSaveAnswersCodeOneAndKeepsTheChange) {
  auto server = started();
  // A directory in the place of this process's temp file: every save fails
  // (even for root, for whom permission bits would not).
  const std::string temp = server->api_json_path() + ".tmp." + std::to_string(server->pid());
  ASSERT_EQ(::mkdir(temp.c_str(), 0755), 0);
  const std::string failed = R"x({"code":1,"data":null,"msg":"Is a directory (os error 21)"})x";

  EXPECT_EQ(server->request(call_line(1, "add_or_update_api", minimal_args("kept"))),
            tool_result_line(1, failed));
  EXPECT_EQ(server->request(call_line(2, "remove_api", R"({"name":"absent"})")),
            tool_result_line(2, failed));
  EXPECT_EQ(server->api_json(), "[]");
  auto listed =
      tool_text(server->request(call_line(3, "list_api", R"({"page":[1,10]})")).value_or(""));
  EXPECT_EQ(listed["data"]["total"], 1);
  EXPECT_EQ(listed["data"]["list"][0]["name"], "kept");
  std::string tools = server->request(request_line(4, "tools/list")).value_or("");
  EXPECT_NE(tools.find(R"({"name":"kept",)"), std::string::npos) << tools;

  // The next save that succeeds brings the file up to date.
  ASSERT_EQ(::rmdir(temp.c_str()), 0);
  EXPECT_EQ(server->request(call_line(5, "remove_api", R"({"name":"absent"})")),
            tool_result_line(5, kOk));
  EXPECT_EQ(server->api_json(), "[\n" + minimal_block("kept") + "\n]");
  EXPECT_EQ(server->finish(), 0);
  EXPECT_TRUE(stray_files(*server).empty());
}

TEST(ManagementTest, UnreadableFileRefusesChangesAndIsLeftAsItIs) {
  const std::string loaded = "[\n" + minimal_block("loaded") + "\n]";
  auto server = started(loaded);
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> spoil;
    std::optional<std::string> file;  // the broken file's bytes, when it is a file
    std::string message_begins;
    // The spoiling went through a moment without a file, which reads as an
    // empty catalogue if the server looked just then.
    bool deleted_on_the_way = false;
  };
  const std::vector<Case> cases = {
      {"cut short by a hand edit",
       [](const std::string& path) { write_file(path, "[\n  {\"name\": \"x\""); },
       "[\n  {\"name\": \"x\"", "EOF while parsing an object at line 2 column 14"},
      {"a record without url",
       [](const std::string& path) {
         write_file(path, R"([{"name":"x","description":"d","summary":"s","method":"GET"}])");
       },
       R"([{"name":"x","description":"d","summary":"s","method":"GET"}])", "missing field `url`"},
      {"not UTF-8", [](const std::string& path) { write_file(path, "[\"\xff\"]"); }, "[\"\xff\"]",
       "stream did not contain valid UTF-8"},
      {"a directory",
       [](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
       },
       std::nullopt, "Is a directory (os error 21)", true},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(server->api_json_path());
    for (const std::string& change : {call_line(id, "add_or_update_api", minimal_args("refused")),
                                      call_line(id + 1, "remove_api", R"({"name":"loaded"})")}) {
      auto text = tool_text(server->request(change).value_or(""));
      EXPECT_EQ(text["code"], 1);
      EXPECT_EQ(text["msg"].get<std::string>().rfind(c.message_begins, 0), 0u) << text;
      if (c.file) {
        EXPECT_EQ(server->api_json(), c.file);
      }
    }
    // The catalogue loaded before keeps serving.
    auto listed = tool_text(
        server->request(call_line(id + 2, "list_api", R"({"page":[1,10]})")).value_or(""));
    if (!c.deleted_on_the_way) {
      EXPECT_EQ(listed["data"]["total"], 1);
      EXPECT_EQ(listed["data"]["list"][0]["name"], "loaded");
    }
    id += 3;
  }
  // Once the file reads again, changes apply to what it holds.
  ASSERT_EQ(::rmdir(server->api_json_path().c_str()), 0);
  write_file(server->api_json_path(), "[]");
  EXPECT_EQ(server->request(call_line(id, "add_or_update_api", minimal_args("after"))),
            tool_result_line(id, kOk));
  EXPECT_EQ(server->api_json(), "[\n" + minimal_block("after") + "\n]");
  EXPECT_EQ(server->finish(), 0);
  EXPECT_TRUE(stray_files(*server).empty());
}

TEST(ManagementTest, ManyChangesKeepTheFileAndTheListsInStep) {
  // Replacements, additions and removals anywhere in a catalogue, enough of
  // them for the store to reorganise its memory several times.
  std::map<std::string, std::string> expected;  // name -> description
  std::string seed = "[";
  for (int i = 0; i < 50; ++i) {
    std::string name = "seed" + std::to_string(i);
    expected[name] = "first";
    seed += (i ? "," : "") + minimal_args(name, "first");
  }
  auto server = started(seed + "]");
  uint64_t id = 1;
  for (int i = 0; i < 300; ++i) {
    std::string name =
        (i % 4 == 1 ? "new" : "seed") + std::to_string(i % 4 == 1 ? i : (i * 7) % 50);
    std::string reply;
    if (i % 4 == 3) {
      reply = server->request(call_line(id, "remove_api", R"({"name":)" + json_quoted(name) + "}"))
                  .value_or("");
      expected.erase(name);
    } else {
      std::string description = "change " + std::to_string(i) + (i % 5 == 0 ? " \"quoted\"\t" : "");
      reply = server->request(call_line(id, "add_or_update_api", minimal_args(name, description)))
                  .value_or("");
      expected[name] = description;
    }
    ASSERT_EQ(reply, tool_result_line(id, kOk)) << "change " << i;
    ++id;
  }
  auto descriptions = [](const nlohmann::json& list) {
    std::map<std::string, std::string> found;
    for (const auto& api : list) found[api["name"]] = api["description"];
    return found;
  };
  auto file = nlohmann::json::parse(server->api_json().value_or(""), nullptr, false);
  ASSERT_TRUE(file.is_array());
  EXPECT_EQ(descriptions(file), expected);
  auto listed =
      tool_text(server->request(call_line(id++, "list_api", R"({"page":[1,1000]})")).value_or(""));
  EXPECT_EQ(descriptions(listed["data"]["list"]), expected);
  auto tools = nlohmann::json::parse(server->request(request_line(id++, "tools/list")).value_or(""),
                                     nullptr, false);
  EXPECT_EQ(descriptions(tools["result"]["tools"]), expected);
  // The file lists the records in the order the tool list shows them.
  std::vector<std::string> file_order, tool_order;
  for (const auto& api : file) file_order.push_back(api["name"]);
  for (const auto& tool : tools["result"]["tools"]) tool_order.push_back(tool["name"]);
  EXPECT_EQ(file_order, tool_order);
  EXPECT_EQ(server->finish(), 0);
}

TEST(ManagementTest, ConcurrentChangesAllReachTheFile) {
  constexpr int kCalls = 200;
  auto server = started();
  std::string batch;
  std::set<std::string> expected_replies;
  for (int i = 1; i <= kCalls; ++i) {
    batch += call_line(i, "add_or_update_api", minimal_args("api-" + std::to_string(i))) + "\n";
    expected_replies.insert(tool_result_line(i, kOk));
  }
  ASSERT_TRUE(server->write(batch));
  std::set<std::string> replies;
  for (int i = 0; i < kCalls; ++i) {
    auto line = server->read_line();
    ASSERT_TRUE(line.has_value()) << "after " << i << " replies";
    replies.insert(*line);
  }
  EXPECT_EQ(replies, expected_replies);

  std::string file = server->api_json().value_or("");
  auto parsed = nlohmann::json::parse(file, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << file;
  std::set<std::string> names;
  for (const auto& api : parsed) names.insert(api["name"].get<std::string>());
  EXPECT_EQ(names.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(parsed.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(file.rfind("[\n  {\n    \"name\": ", 0), 0u);
  EXPECT_TRUE(file.ends_with("\"status\": null\n  }\n]")) << file;
  EXPECT_TRUE(stray_files(*server).empty());
  EXPECT_EQ(server->finish(), 0);
}

}  // namespace
}  // namespace veltrane::test
