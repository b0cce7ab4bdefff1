// The MCP revisions end to end with the real binary: what a session of each
// revision is told at initialize and shown by tools/list, the forms of a
// stored API's outcomes against a loopback server, argument errors,
// 2025-03-26 batches, and the stateless 2026-07-28 revision: discover,
// refused versions, subscriptions that hear the changes of this process and
// of another one. 2024-11-05 sessions are the other tests' subject.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/mcp_lines.h"
#include "e2e/revision_lines.h"
#include "support/child_process.h"
#include "support/http_server.h"

namespace veltrane::test {
namespace {

std::string record_of(std::string_view name, std::string_view method, std::string_view url,
                      std::string_view summary = "s") {
  return R"({"name":)" + quoted(name) + R"(,"description":"d","url":)" + quoted(url) +
         R"(,"summary":)" + quoted(summary) + R"(,"method":)" + quoted(method) + "}";
}

// A reply of `status` with a body of media type `type`.
Reply typed(int status, std::string type, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"content-type", std::move(type)}};
  reply.body = std::move(body);
  return reply;
}

std::string store_of(const std::vector<std::string>& records) {
  std::string text = "[";
  for (const std::string& record : records) text += (text.size() > 1 ? "," : "") + record;
  return text + "]";
}

TEST(Revisions, InitializeAnswersTheNegotiatedRevision) {
  struct Row {
    const char* requested;
    const char* served;
  };
  constexpr Row kRows[] = {
      {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
      {"2026-07-28", "2025-11-25"}, {"2024-01-01", "2024-11-05"}, {"latest", "2024-11-05"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.requested);
    auto server = ServerProcess::start("[]");
    EXPECT_EQ(server->request(initialize_line(row.requested)), initialize_reply(row.served));
    ASSERT_TRUE(server->write_line(kInitializedNotification));
    // A second initialize is answered as the first.
    EXPECT_EQ(server->request(initialize_line("2024-11-05", 1)), initialize_reply(row.served, 1));
    EXPECT_EQ(server->finish(), 0);
  }
}

TEST(Revisions, ToolListShowsTitlesAndAnnotationsByMethod) {
  const std::string url = "http://127.0.0.1:9/";
  struct Tool {
    const char* name;
    const char* method;
    const char* summary;
    const char* title;
    const char* hints;
  };
  // The hints of the issue's table, one row per kind of method.
  const char* read = R"("readOnlyHint":true,"destructiveHint":false,"idempotentHint":true)";
  const char* add = R"("readOnlyHint":false,"destructiveHint":false,"idempotentHint":false)";
  const char* replace = R"("readOnlyHint":false,"destructiveHint":true,"idempotentHint":true)";
  const char* change = R"("readOnlyHint":false,"destructiveHint":true,"idempotentHint":false)";
  const Tool tools[] = {
      {"read", "GET", "Reads \"it\"", R"("Reads \"it\"")", read},
      {"peek", "head", "", R"("peek")", read},
      {"ask", "OPTIONS", "o", R"("o")", read},
      {"create", "post", "c", R"("c")", add},
      {"replace", "PUT", "p", R"("p")", replace},
      {"drop", "DELETE", "x", R"("x")", replace},
      {"amend", "PATCH", "a", R"("a")", change},
      {"purge", "PURGE", "u", R"("u")", change},
  };
  std::vector<std::string> records;
  for (const Tool& tool : tools)
    records.push_back(record_of(tool.name, tool.method, url, tool.summary));
  SpawnOptions listed;
  listed.env = {"VELTRANE_MANAGEMENT_TOOLS=listed"};
  for (std::string_view revision :
       {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}) {
    SCOPED_TRACE(revision);
    auto server = opened(revision, store_of(records), listed);
    const std::string reply = server->request(request_in(revision, 1, "tools/list")).value_or("");
    for (const Tool& tool : tools) {
      SCOPED_TRACE(tool.name);
      const std::string head = R"({"name":")" + std::string(tool.name) + "\"";
      const std::string rest = R"(,"description":"d","inputSchema":{"type":"object"})";
      const std::string hints = tool.hints + std::string(R"(,"openWorldHint":true}})");
      std::string entry = head + rest + "}";
      if (revision == "2025-03-26") {
        entry = head + rest + R"(,"annotations":{"title":)" + tool.title + "," + hints;
      } else if (revision > "2025-03-26") {
        entry = head + R"(,"title":)" + tool.title + rest + R"(,"annotations":{)" + hints;
      }
      EXPECT_NE(reply.find(entry), std::string::npos) << reply;
    }
    // The catalogue's order, the management tools first, each with its own
    // title and hints of a closed world.
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << reply;
    const nlohmann::json& listed_tools = parsed["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& tool : listed_tools) names.push_back(tool["name"]);
    std::vector<std::string> expected = {"add_or_update_api", "remove_api", "list_api"};
    for (const Tool& tool : tools) expected.push_back(tool.name);
    EXPECT_EQ(names, expected);
    const nlohmann::json& list_api = listed_tools[2];
    if (revision == "2024-11-05") {
      EXPECT_FALSE(list_api.contains("annotations"));
    } else {
      EXPECT_EQ(list_api["annotations"]["readOnlyHint"], true);
      EXPECT_EQ(list_api["annotations"]["openWorldHint"], false);
      EXPECT_EQ(listed_tools[0]["annotations"]["destructiveHint"], true);
      const nlohmann::json& title =
          revision == "2025-03-26" ? list_api["annotations"]["title"] : list_api["title"];
      EXPECT_EQ(title, "List the API catalogue");
    }
    const std::string end = revision == kStateless
                                ? R"(],"ttlMs":0,"cacheScope":"private","resultType":"complete"}})"
                                : "]}}";
    EXPECT_EQ(reply.substr(reply.size() - end.size()), end);
    EXPECT_EQ(server->finish(), 0);
  }
}

TEST(Revisions, AnnotatedListsLeaveOutRecordsOutsideTheAllowedOrigins) {
  SpawnOptions options;
  options.env = {"VELTRANE_ALLOWED_ORIGINS=http://127.0.0.1:9"};
  auto server = opened("2025-11-25",
                       store_of({record_of("outside", "GET", "http://192.0.2.1/"),
                                 record_of("inside", "GET", "http://127.0.0.1:9/x")}),
                       options);
  auto parsed = nlohmann::json::parse(server->request(request_line(1, "tools/list")).value_or(""),
                                      nullptr, false);
  ASSERT_TRUE(parsed.is_object());
  ASSERT_EQ(parsed["result"]["tools"].size(), 1u);
  EXPECT_EQ(parsed["result"]["tools"][0]["name"], "inside");
  EXPECT_EQ(server->finish(), 0);
}

TEST(Revisions, StoredApiOutcomesAnswerAsTheRevisionSays) {
  const std::string large = R"({"v":")" + std::string(9 * 1024 * 1024, 'x') + R"("})";
  TestHttpServer http([&](const RecordedRequest& request) {
    const std::string& path = request.target;
    if (path == "/object") return Reply::json(200, R"({"b":1,"a":[1e2]})");
    if (path == "/array") return Reply::json(200, R"([1, "x"])");
    if (path == "/missing") return Reply::json(404, R"({"error":"no such thing"})");
    if (path == "/large") return Reply::json(200, large);
    if (path == "/broken") return typed(500, "text/plain", "it broke\n");
    if (path == "/head") return typed(200, "application/json", "{}");
    if (path == "/image") return typed(200, "Image/PNG; q=1", "\x89PNG\r\n\x1a\n");
    if (path == "/binary") return typed(200, "application/octet-stream", std::string("\0\1\2", 3));
    Reply nothing;
    nothing.status = 204;
    return nothing;
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/x";
  struct Case {
    const char* name;
    const char* method;
    std::string url;
    // 2025-03-26 (as 2024-11-05): the result's text, or the error -32603.
    std::string legacy_text;
    std::string legacy_error;
    // Later revisions: the content items, isError, the structured value
    // ("" for none) and whether the revisions that take objects alone take it.
    std::string content;
    bool is_error;
    std::string structured;
    bool object;
  };
  const std::string decode = "error decoding response body";
  const std::vector<Case> cases = {
      {"object", "GET", http.url("/object"), R"({"a":[100.0],"b":1})", "",
       R"([{"type":"text","text":"{\"a\":[100.0],\"b\":1}"}])", false, R"({"a":[100.0],"b":1})",
       true},
      {"array", "GET", http.url("/array"), R"([1,"x"])", "",
       R"([{"type":"text","text":"[1,\"x\"]"}])", false, R"([1,"x"])", false},
      {"missing", "GET", http.url("/missing"), R"({"error":"no such thing"})", "",
       R"([{"type":"text","text":"HTTP 404 Not Found\n{\"error\":\"no such thing\"}"}])", true, "",
       false},
      {"broken", "GET", http.url("/broken"), "", decode,
       R"([{"type":"text","text":"HTTP 500 Internal Server Error\nit broke\n"}])", true, "", false},
      {"deleted", "DELETE", http.url("/deleted"), "", decode,
       R"([{"type":"text","text":"HTTP 204 No Content"}])", false, "", false},
      {"head", "HEAD", http.url("/head"), "", decode, R"([{"type":"text","text":"HTTP 200 OK"}])",
       false, "", false},
      {"image", "GET", http.url("/image"), "", decode,
       R"([{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}])", false, "", false},
      {"binary", "GET", http.url("/binary"), "", decode,
       R"j([{"type":"text","text":"HTTP 200 OK\nthe response body is binary )j"
       R"j((application/octet-stream, 3 bytes) and is not shown"}])j",
       true, "", false},
      {"refused", "GET", refused, "", "error sending request for url (" + refused + ")",
       R"j([{"type":"text","text":"error sending request for url ()j" + refused + R"j()"}])j", true,
       "", false},
      {"large", "GET", http.url("/large"), "",
       "response body too large (more than 8388608 bytes) for url (" + http.url("/large") + ")",
       R"j([{"type":"text","text":"response body too large (more than 8388608 bytes) for url ()j" +
           http.url("/large") + R"j()"}])j",
       true, "", false},
  };
  std::vector<std::string> records;
  for (const Case& c : cases) records.push_back(record_of(c.name, c.method, c.url));
  for (std::string_view revision : {"2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}) {
    SCOPED_TRACE(revision);
    auto server = opened(revision, store_of(records));
    uint64_t id = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string expected;
      if (revision == "2025-03-26") {
        expected = c.legacy_error.empty() ? tool_result_line(++id, c.legacy_text)
                                          : error_line(++id, -32603, c.legacy_error);
      } else {
        std::string result = R"({"content":)" + c.content;
        if (!c.structured.empty() && (c.object || revision == kStateless)) {
          result += R"(,"structuredContent":)" + c.structured;
        }
        result += c.is_error ? R"(,"isError":true)" : R"(,"isError":false)";
        if (revision == kStateless) result += R"(,"resultType":"complete")";
        expected = result_line(++id, result + "}");
      }
      EXPECT_EQ(server->request(call_in(revision, id, c.name), 20s), expected);
    }
    EXPECT_EQ(server->finish(), 0);
  }
}

TEST(Revisions, ArgumentErrorsAreToolResultsFrom20251125) {
  struct Row {
    const char* revision;
    std::string reply;  // to list_api without a page
  };
  const std::string message = "missing field `page`";
  const Row rows[] = {
      {"2025-03-26", error_line(1, -32602, message)},
      {"2025-06-18", error_line(1, -32602, message)},
      {"2025-11-25",
       result_line(
           1, R"({"content":[{"type":"text","text":"missing field `page`"}],"isError":true})")},
      {"2026-07-28", result_line(1, R"({"content":[{"type":"text","text":"missing field `page`"}],)"
                                    R"("isError":true,"resultType":"complete"})")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.revision);
    auto server = opened(row.revision, "[]");
    EXPECT_EQ(server->request(call_in(row.revision, 1, "list_api", "{}")), row.reply);
    // An unknown tool stays a protocol error.
    EXPECT_EQ(server->request(call_in(row.revision, 2, "nothing_here", "{}")),
              error_line(2, -32602, "Unknown tool: nothing_here"));
    EXPECT_EQ(server->finish(), 0);
  }
}

TEST(Revisions, A20250326SessionReadsBatches) {
  TestHttpServer http([](const RecordedRequest&) { return Reply::json(200, R"({"ok":1})"); });
  auto server = opened("2025-03-26", store_of({record_of("fetch", "GET", http.url("/f"))}));
  EXPECT_EQ(
      server->request(
          "[" + call_line(1, "fetch") + "," + request_line(2, "ping") + "," +
          request_line(3, "no/such") + "," +
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}}])"),
      "[" + tool_result_line(1, R"({"ok":1})") + "," + result_line(2, "{}") + "," +
          error_line(3, -32601, "no/such") + "]");
  // Batches without requests get no line: the next line is the ping's.
  ASSERT_TRUE(server->write_line("[]"));
  ASSERT_TRUE(server->write_line(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"));
  EXPECT_EQ(server->request(request_line(4, "ping")), result_line(4, "{}"));
  EXPECT_EQ(server->finish(), 0);

  // In any other revision a batch is no readable line: the session ends.
  auto later = opened("2025-06-18", "[]");
  ASSERT_TRUE(later->write_line("[" + request_line(1, "ping") + "]"));
  ASSERT_TRUE(later->write_line(request_line(2, "ping")));
  EXPECT_EQ(later->wait_exit(), 0);
  EXPECT_EQ(later->read_to_end(), "");
}

TEST(Stateless, ServedWithoutAHandshakeBesideOne) {
  TestHttpServer http([](const RecordedRequest&) { return Reply::json(200, R"({"ok":1})"); });
  auto server = ServerProcess::start(store_of({record_of("fetch", "GET", http.url("/f"))}));
  EXPECT_EQ(
      server->request(request_in(kStateless, 1, "server/discover")),
      result_line(
          1,
          R"({"supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],)"
          R"("capabilities":{"tools":{"listChanged":true}},)"
          R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"veltrane","version":")" VELTRANE_VERSION
          R"("}},"ttlMs":3600000,"cacheScope":"public","resultType":"complete"})"));
  EXPECT_EQ(
      server->request(
          request_line(2, "tools/list",
                       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01"}})")),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32022,"message":"Unsupported protocol version",)"
      R"("data":{"requested":"2027-01-01","supported":["2026-07-28","2025-11-25","2025-06-18",)"
      R"("2025-03-26","2024-11-05"]}}})");
  // Methods of the handshake era, and lists of what this server does not offer.
  EXPECT_EQ(server->request(request_in(kStateless, 3, "ping")), error_line(3, -32601, "ping"));
  EXPECT_EQ(server->request(request_in(kStateless, 4, "prompts/list")),
            error_line(4, -32601, "prompts/list"));
  const std::string stateless_result =
      R"({"content":[{"type":"text","text":"{\"ok\":1}"}],"structuredContent":{"ok":1},)"
      R"("isError":false,"resultType":"complete"})";
  EXPECT_EQ(server->request(call_in(kStateless, 5, "fetch")), result_line(5, stateless_result));
  // A handshake session in the same process, and both eras side by side.
  EXPECT_EQ(server->request(initialize_line("2025-06-18", 6)), initialize_reply("2025-06-18", 6));
  ASSERT_TRUE(server->write_line(kInitializedNotification));
  EXPECT_EQ(server->request(call_line(7, "fetch")),
            result_line(7, R"({"content":[{"type":"text","text":"{\"ok\":1}"}],)"
                           R"("structuredContent":{"ok":1},"isError":false})"));
  EXPECT_EQ(server->request(call_in(kStateless, 8, "fetch")), result_line(8, stateless_result));
  EXPECT_EQ(server->finish(), 0);
}

TEST(Stateless, SubscriptionsHearTheChangesOfThisProcessAndOfAnother) {
  const std::string record = record_of("added", "GET", "http://127.0.0.1:9/");
  auto server = ServerProcess::start("[]");
  const std::string ack =
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
      R"({"io.modelcontextprotocol/subscriptionId":"w"},"notifications":{"toolsListChanged":true}}})";
  const std::string changed =
      R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":)"
      R"({"io.modelcontextprotocol/subscriptionId":"w"}}})";
  ASSERT_TRUE(
      server->write_line(R"({"jsonrpc":"2.0","id":"w","method":"subscriptions/listen","params":{)" +
                         kMeta + R"(,"notifications":{"toolsListChanged":true}}})"));
  EXPECT_EQ(server->read_notification(), ack);
  EXPECT_EQ(
      server->request(call_in(kStateless, 1, "add_or_update_api", record)),
      result_line(1, R"({"content":[{"type":"text","text":"{\"code\":0,\"data\":null,)"
                     R"(\"msg\":\"\"}"}],"structuredContent":{"code":0,"data":null,"msg":""},)"
                     R"("isError":false,"resultType":"complete"})"));
  EXPECT_EQ(server->read_notification(), changed);

  // Another process of the installation changes the catalogue.
  auto other = ServerProcess::start_beside(*server);
  ASSERT_TRUE(other->handshake());
  EXPECT_EQ(other->request(call_line(1, "remove_api", R"({"name":"added"})")),
            tool_result_line(1, kOk));
  EXPECT_EQ(server->read_notification(), changed);
  EXPECT_EQ(other->finish(), 0);

  // Once cancelled, nothing more comes: the next line is the list's reply.
  ASSERT_TRUE(server->write_line(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})"));
  EXPECT_TRUE(server->request(call_in(kStateless, 2, "add_or_update_api", record)));
  EXPECT_TRUE(server->request(request_in(kStateless, 3, "tools/list")));
  EXPECT_EQ(server->read_notification(0ms), std::nullopt);
  EXPECT_EQ(server->finish(), 0);
}

TEST(Stateless, NoNotificationWithoutASubscription) {
  auto server = ServerProcess::start("[]");
  EXPECT_TRUE(server->request(call_in(kStateless, 1, "add_or_update_api",
                                      record_of("added", "GET", "http://127.0.0.1:9/"))));
  // A notification would have come before this reply.
  EXPECT_TRUE(server->request(request_in(kStateless, 2, "tools/list")));
  EXPECT_EQ(server->read_notification(0ms), std::nullopt);
  EXPECT_EQ(server->finish(), 0);
}

}  // namespace
}  // namespace veltrane::test
