// VELTRANE_TOOLS=discover end to end: tools/list holds find_apis and
// call_api (and the management tools when listed); find_apis ranks the
// stored tools; call_api calls one as a tools/call of its name would,
// credentials and the allowed-origins guard included; a record that another
// process adds is found by the next search. Without the mode, a tool list
// longer than hosts take is one WARN line at start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/mcp_lines.h"
#include "e2e/revision_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/http_server.h"

namespace veltrane::test {
namespace {

using nlohmann::json;

const std::string kDiscover = "VELTRANE_TOOLS=discover";

std::unique_ptr<ServerProcess> started_with(
    std::string_view store, std::vector<std::string> env,
    const std::function<void(const TempDir&)>& prepare = {}) {
  auto server = ServerProcess::start(store, prepare, true, SpawnOptions{std::move(env), {}});
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

// A record with its own summary and description.
std::string described(std::string_view name, std::string_view summary, std::string_view description,
                      std::string_view url = "http://127.0.0.1:1/") {
  return R"({"name":)" + quoted(name) + R"(,"description":)" + quoted(description) + R"(,"url":)" +
         quoted(url) + R"(,"summary":)" + quoted(summary) + R"(,"method":"GET"})";
}

std::vector<std::string> tool_names(const std::string& reply) {
  const json parsed = json::parse(reply);
  std::vector<std::string> names;
  for (const json& tool : parsed["result"]["tools"]) names.push_back(tool["name"]);
  return names;
}

// find_apis with `arguments` (JSON text).
std::string find_line(uint64_t id, std::string_view arguments) {
  return call_line(id, "find_apis", arguments);
}

// The names that a find_apis reply matches, in order.
std::vector<std::string> match_names(const std::string& reply) {
  const json matches = tool_text(reply)["matches"];
  std::vector<std::string> names;
  for (const json& match : matches) names.push_back(match["name"]);
  return names;
}

// `line` without its id, to compare the replies of two requests.
json without_id(const std::optional<std::string>& line) {
  json reply = json::parse(line.value_or("null"), nullptr, false);
  if (reply.is_object()) reply.erase("id");
  return reply;
}

std::vector<std::string> messages_with(const std::string& stderr_text, std::string_view part) {
  std::vector<std::string> found;
  for (const std::string& message : log_messages(stderr_text)) {
    if (message.find(part) != std::string::npos) found.push_back(message);
  }
  return found;
}

TEST(DiscoveryTest, TheModeListsItsTwoToolsAndTheManagementToolsWhenListed) {
  TestHttpServer http;
  const std::string store = store_of({record("echo", "GET", http.url("/echo"))});
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> listed;
    std::optional<std::string> warning;
  };
  const std::string ignored =
      R"( ignored: only "discover" offers the stored tools through find_apis and call_api)";
  const std::vector<Case> cases = {
      {{"VELTRANE_TOOLS"}, {"echo"}, std::nullopt},
      {{kDiscover}, {"find_apis", "call_api"}, std::nullopt},
      {{kDiscover, "VELTRANE_MANAGEMENT_TOOLS=listed"},
       {"find_apis", "call_api", "add_or_update_api", "remove_api", "list_api"},
       std::nullopt},
      {{"VELTRANE_TOOLS=Discover"}, {"echo"}, R"(VELTRANE_TOOLS "Discover")" + ignored},
      {{"VELTRANE_TOOLS="}, {"echo"}, R"(VELTRANE_TOOLS "")" + ignored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    auto server = started_with(store, c.env);
    const std::string listed = server->request(request_line(1, "tools/list")).value_or("{}");
    EXPECT_EQ(tool_names(listed), c.listed);
    // The stored tool answers its own name in either mode.
    EXPECT_EQ(server->request(call_line(2, "echo")), tool_result_line(2, "{}"));
    EXPECT_EQ(server->finish(), 0);
    const std::vector<std::string> warnings =
        messages_with(server->stderr_text(), "VELTRANE_TOOLS");
    EXPECT_EQ(warnings,
              c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
  }

  auto server = started_with(store, {kDiscover});
  const json tools = json::parse(server->request(request_line(1, "tools/list")).value_or("{}"));
  const json& find = tools["result"]["tools"][0];
  const json& call = tools["result"]["tools"][1];
  EXPECT_NE(find["description"].get<std::string>().find("call_api"), std::string::npos);
  EXPECT_NE(call["description"].get<std::string>().find("find_apis"), std::string::npos);
  EXPECT_EQ(find["inputSchema"]["required"], json::parse(R"(["query"])"));
  EXPECT_EQ(find["inputSchema"]["properties"]["query"]["type"], "string");
  const json& limit = find["inputSchema"]["properties"]["limit"];
  EXPECT_EQ(limit["type"], "integer");
  EXPECT_EQ(limit["minimum"], 1);
  EXPECT_EQ(limit["maximum"], 50);
  EXPECT_EQ(call["inputSchema"]["required"], json::parse(R"(["name"])"));
  EXPECT_EQ(call["inputSchema"]["properties"]["arguments"]["type"], "object");
  EXPECT_EQ(server->finish(), 0);
}

TEST(DiscoveryTest, FindApisRanksTheStoredTools) {
  auto server = started_with(
      store_of({described("weather_forecast", "Forecast for a place", "Daily temperatures."),
                described("weather", "Weather now", "The current weather at a place."),
                described("getUserByID", "One user", "Reads a user account."),
                described("list_users", "All users", "Lists the accounts, page by page."),
                described("geo.lookup-city", "City by name", "Coordinates of a city."),
                // Named like a management tool: never found, never called.
                described("remove_api", "Removes users", "Removes a user.")}),
      {kDiscover});
  struct Case {
    std::string arguments;
    std::vector<std::string> matches;
  };
  const std::vector<Case> cases = {
      {R"({"query":"weather_forecast"})", {"weather_forecast", "weather"}},
      {R"({"query":"lookup"})", {"geo.lookup-city"}},
      {R"({"query":"user"})", {"getUserByID", "list_users"}},
      {R"({"query":"id"})", {"getUserByID"}},
      {R"({"query":"place"})", {"weather_forecast", "weather"}},
      {R"({"query":"weather","limit":1})", {"weather"}},
      {R"({"query":"","limit":2})", {"geo.lookup-city", "getUserByID"}},
      {R"({"query":"remove_api"})", {}},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(match_names(server->request(find_line(id++, c.arguments)).value_or("")), c.matches);
  }
  // A match as the model reads it.
  EXPECT_EQ(server->request(find_line(id, R"({"query":"coordinates"})")),
            tool_result_line(id, R"({"matches":[{"name":"geo.lookup-city","title":"City by name",)"
                                 R"("description":"Coordinates of a city.","method":"GET",)"
                                 R"("inputSchema":{"type":"object"}}]})"));
  ++id;

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "invalid type: null, expected struct FindApisReq"},
      {R"({"limit":3})", "missing field `query`"},
      {R"({"query":5})", "invalid type: integer `5`, expected a string"},
      {R"({"query":"x","limit":0})",
       "invalid value: `limit` must be an integer from 1 to 50, got 0"},
      {R"({"query":"x","limit":51})",
       "invalid value: `limit` must be an integer from 1 to 50, got 51"},
      {R"({"query":"x","limit":"5"})",
       R"(invalid value: `limit` must be an integer from 1 to 50, got "5")"},
  };
  for (const auto& [arguments, message] : refused) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(server->request(find_line(id, arguments)), error_line(id, -32602, message));
    ++id;
  }
  EXPECT_EQ(server->finish(), 0);
}

TEST(DiscoveryTest, CallApiCallsAStoredToolAsACallOfItsNameWould) {
  TestHttpServer allowed;
  TestHttpServer refused;
  const std::string params = R"([{"name":"city","position":"url"}])";
  auto server = started_with(
      store_of({record("weather", "GET", allowed.url("/w"), params),
                record("elsewhere", "GET", refused.url("/e"), params),
                record("remove_api", "GET", allowed.url("/shadowed"))}),
      {kDiscover, "TEST_TOKEN=tok-5ecret", "VELTRANE_ALLOWED_ORIGINS=" + allowed.url("")},
      [&allowed](const TempDir& dir) {
        write_file(dir.file("credentials.json"),
                   R"([{"origin": )" + quoted(allowed.url("")) +
                       R"(, "headers": {"Authorization": "Bearer ${TEST_TOKEN}"}}])");
      });
  auto via_call_api = [](uint64_t id, std::string_view name, std::string_view arguments) {
    std::string args = R"({"name":)" + quoted(name);
    if (!arguments.empty()) args += R"(,"arguments":)" + std::string(arguments);
    return call_line(id, "call_api", args + "}");
  };
  struct Case {
    std::string name;
    std::string arguments;
  };
  const std::vector<Case> cases = {
      {"weather", R"({"city":"Berlin"})"},  // with its origin's credential
      {"weather", ""},
      {"elsewhere", R"({"city":"Berlin"})"},  // outside the allowed origins
      {"nope", ""},                           // no such tool
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments);
    const json direct = without_id(server->request(call_line(id++, c.name, c.arguments)));
    EXPECT_EQ(without_id(server->request(via_call_api(id++, c.name, c.arguments))), direct);
  }
  EXPECT_EQ(without_id(server->request(call_line(id++, "nope"))),
            without_id(error_line(0, -32602, "Unknown tool: nope")));
  ASSERT_EQ(allowed.request_count(), 4u);
  for (const RecordedRequest& request : allowed.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer tok-5ecret");
  }
  EXPECT_EQ(allowed.requests()[1].target, "/w?city=Berlin");
  EXPECT_EQ(refused.request_count(), 0u);
  // Not listed, so never found.
  EXPECT_EQ(match_names(server->request(find_line(id, R"({"query":"elsewhere"})")).value_or("")),
            std::vector<std::string>{});
  ++id;

  // A management tool's name does not reach it through call_api, nor the
  // record of that name.
  EXPECT_EQ(server->request(via_call_api(id, "remove_api", R"({"name":"weather"})")),
            error_line(id, -32602, "Unknown tool: remove_api"));
  ++id;
  EXPECT_EQ(server->request(call_line(id, "call_api", R"({"arguments":{}})")),
            error_line(id, -32602, "missing field `name`"));
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(allowed.request_count(), 4u);
  EXPECT_NE(server->api_json().value_or("").find("\"weather\""), std::string::npos);
  EXPECT_EQ(server->stderr_text().find("5ecret"), std::string::npos);
}

TEST(DiscoveryTest, EachRevisionGetsItsFormOfTheToolsAndOfTheirAnswers) {
  TestHttpServer http([](const RecordedRequest& request) {
    if (request.target.starts_with("/missing")) return Reply::json(404, R"({"error":"gone"})");
    return Reply::json(200, R"({"ok":true})");
  });
  const std::string store = store_of(
      {described("weather_now", "Weather in a city", "Current weather.", http.url("/w")),
       described("missing", "Always 404", "A city that is not there.", http.url("/missing"))});
  struct Row {
    const char* revision;
    bool annotations;       // titles and hints
    bool title_member;      // the title beside the name, not in the annotations
    bool structured;        // outputSchema and structuredContent
    bool argument_results;  // refused arguments as isError results
    bool result_type;
  };
  constexpr Row kRows[] = {
      {"2024-11-05", false, false, false, false, false},
      {"2025-03-26", true, false, false, false, false},
      {"2025-06-18", true, true, true, false, false},
      {"2025-11-25", true, true, true, true, false},
      {"2026-07-28", true, true, true, true, true},
  };
  const std::string refusal = "invalid value: `limit` must be an integer from 1 to 50, got 0";
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.revision);
    auto server = opened(row.revision, store, SpawnOptions{{kDiscover}, {}});
    const json list =
        json::parse(server->request(request_in(row.revision, 1, "tools/list")).value_or("{}"));
    EXPECT_EQ(list["result"].contains("resultType"), row.result_type);
    const json& tools = list["result"]["tools"];
    ASSERT_EQ(tools.size(), 2u) << list;
    for (const auto& [tool, title, read_only] :
         {std::tuple{tools[0], "Find API tools", true}, {tools[1], "Call an API tool", false}}) {
      EXPECT_EQ(tool.contains("annotations"), row.annotations) << tool;
      if (!row.annotations) continue;
      EXPECT_EQ(row.title_member ? tool["title"] : tool["annotations"]["title"], title);
      EXPECT_EQ(tool["annotations"]["readOnlyHint"], read_only);
      EXPECT_EQ(tool["annotations"]["openWorldHint"], !read_only);
    }
    EXPECT_EQ(tools[0].contains("outputSchema"), row.structured);
    EXPECT_FALSE(tools[1].contains("outputSchema"));

    // The matches as the text item, and again as structuredContent.
    const json found =
        json::parse(server->request(call_in(row.revision, 2, "find_apis", R"({"query":"weather"})"))
                        .value_or("{}"));
    const json text = json::parse(found["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(text["matches"][0]["name"], "weather_now");
    EXPECT_EQ(found["result"].contains("structuredContent"), row.structured);
    if (row.structured) {
      EXPECT_EQ(found["result"]["structuredContent"], text);
    }
    const std::string refused =
        server->request(call_in(row.revision, 3, "find_apis", R"({"query":"x","limit":0})"))
            .value_or("");
    if (row.argument_results) {
      EXPECT_EQ(json::parse(refused)["result"]["isError"], true) << refused;
      EXPECT_EQ(json::parse(refused)["result"]["content"][0]["text"], refusal);
    } else {
      EXPECT_EQ(refused, error_line(3, -32602, refusal));
    }
    // call_api answers in the form of a call of the tool's own name.
    uint64_t id = 4;
    for (std::string_view name : {"weather_now", "missing"}) {
      const json direct = without_id(server->request(call_in(row.revision, id++, name)));
      EXPECT_EQ(without_id(server->request(
                    call_in(row.revision, id++, "call_api", R"({"name":)" + quoted(name) + "}"))),
                direct)
          << name;
    }
    EXPECT_EQ(server->finish(), 0);
  }
}

TEST(DiscoveryTest, ARecordAddedByAnotherProcessIsFoundByTheNextSearch) {
  auto server = started_with(store_of({described("seed", "s", "d")}), {kDiscover});
  EXPECT_EQ(match_names(server->request(find_line(1, R"({"query":"sunrise"})")).value_or("")),
            std::vector<std::string>{});
  auto other = ServerProcess::start_beside(*server);
  ASSERT_TRUE(other->handshake().has_value());
  EXPECT_EQ(other->request(call_line(1, "add_or_update_api",
                                     described("sunrise_times", "Sunrise", "When the sun rises."))),
            tool_result_line(1, kOk));
  EXPECT_EQ(other->finish(), 0);
  EXPECT_EQ(match_names(server->request(find_line(2, R"({"query":"sunrise"})")).value_or("")),
            std::vector<std::string>{"sunrise_times"});
  // The host still hears of the change, though the listed tools stay.
  EXPECT_EQ(server->read_notification(),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(tool_names(server->request(request_line(3, "tools/list")).value_or("{}")),
            (std::vector<std::string>{"find_apis", "call_api"}));

  // Its own changes too: announced, and searched at once.
  EXPECT_EQ(server->request(call_line(4, "remove_api", R"({"name":"sunrise_times"})")),
            tool_result_line(4, kOk));
  EXPECT_EQ(server->read_notification(),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(match_names(server->request(find_line(5, R"({"query":"sunrise"})")).value_or("")),
            std::vector<std::string>{});
  EXPECT_EQ(server->finish(), 0);
}

TEST(DiscoveryTest, ALongerListThanHostsTakeIsOneWarningAtStartUp) {
  auto records = [](size_t count) {
    std::vector<std::string> all;
    // The last one at another origin.
    for (size_t i = 0; i < count; ++i) {
      all.push_back(
          record(std::to_string(i), "GET", i + 1 < count ? "http://h/" : "http://127.0.0.1:1/"));
    }
    return store_of(all);
  };
  const std::string warning =
      "tools/list holds 129 tools, more than the 128 that hosts take (VS Code refuses a request "
      "with more): set VELTRANE_TOOLS=discover to offer them through two tools, find_apis and "
      "call_api";
  struct Case {
    size_t records;
    std::vector<std::string> env;
    bool warned;
  };
  const std::vector<Case> cases = {
      {129, {}, true},
      {128, {}, false},
      {126, {"VELTRANE_MANAGEMENT_TOOLS=listed"}, true},
      {129, {kDiscover}, false},
      // A record of an origin left out is not listed.
      {129, {"VELTRANE_ALLOWED_ORIGINS=http://h"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + (c.env.empty() ? "" : " " + c.env[0]));
    auto server = started_with(records(c.records), c.env);
    EXPECT_EQ(server->finish(), 0);
    EXPECT_EQ(messages_with(server->stderr_text(), "tools/list holds"),
              c.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace veltrane::test
