#include "mcp/internal/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mcp/session.h"

namespace veltrane::mcp {
namespace {

using Kind = std::optional<MessageKind>;
constexpr Kind kUnreadable = std::nullopt;

struct Row {
  const char* line;
  Kind kind;
};

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";

TEST(ClassifyMessage, ReadableMessagesOfEachKind) {
  const Row rows[] = {
      {kInit, MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"x",)"
       R"("capabilities":{"experimental":{"a":{"b":1}},"roots":{"listChanged":true},"sampling":{},)"
       R"("other":5},"clientInfo":{"name":"c","version":"1"}}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", MessageKind::kRequest},
      {R"( {"jsonrpc":"2.0","id":"a-1","method":"ping","params":{}} )", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"progressToken":-3}}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"progressToken":"t"}}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":[1,2],"result":{}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c"}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"a":[1]}}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p","arguments":{"a":"b"}}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/unsubscribe","params":{"uri":"file:///x"}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"emergency"}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/prompt",)"
       R"("name":"p"},"argument":{"name":"a","value":"v"}}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/resource",)"
       R"("uri":"u"},"argument":{"name":"a","value":""}}})",
       MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", MessageKind::kResponse},
      {R"({"jsonrpc":"2.0","id":"r","result":{"_meta":{},"x":1}})", MessageKind::kResponse},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", MessageKind::kNotification},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":{}}})",
       MessageKind::kNotification},
      // A notification method with an id is still a notification.
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})",
       MessageKind::kNotification},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a","reason":"r"}})",
       MessageKind::kNotification},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":2,"progress":0.5,"total":1}})",
       MessageKind::kNotification},
      {R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})",
       MessageKind::kNotification},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"m","data":[null]}})",
       MessageKind::kErrorReply},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::optional<Message> msg = classify_message(row.line);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->kind, *row.kind);
  }
}

TEST(ClassifyMessage, UnreadableLines) {
  const char* rows[] = {
      "",
      "   ",
      "not json",
      "[]",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"}{"jsonrpc":"2.0","id":2,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"} 1)",
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}",
      "\"ping\"",
      // envelope
      R"({"id":1,"method":"ping"})",
      R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
      R"({"jsonrpc":2.0,"id":1,"method":"ping"})",
      // ids
      R"({"jsonrpc":"2.0","id":-1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
      R"({"jsonrpc":"2.0","method":"ping"})",
      // methods
      R"({"jsonrpc":"2.0","id":1,"method":5})",
      // params
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":1}})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"progressToken":1.5}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":3}})",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"x","clientInfo":{"name":"c","version":"1"}}})",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"c"}}})",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1,"capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"x","capabilities":{"roots":{"listChanged":"yes"}},"clientInfo":{"name":"c","version":"1"}}})",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"x","capabilities":{"experimental":{"a":1}},"clientInfo":{"name":"c","version":"1"}}})",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"x","capabilities":{"sampling":true},"clientInfo":{"name":"c","version":"1"}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":[]}})",
      R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p","arguments":{"a":1}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{}})",
      R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"verbose"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/other","name":"p"},"argument":{"name":"a","value":"v"}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/prompt","uri":"u"},"argument":{"name":"a","value":"v"}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":null})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":[]}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":-1}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":2}})",
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":"x"}})",
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})",
      // responses and error replies
      R"({"jsonrpc":"2.0","id":1,"result":[]})",
      R"({"jsonrpc":"2.0","result":{}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"_meta":1}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})",
      R"({"jsonrpc":"2.0","id":-2,"error":{"code":1,"message":"m"}})",
  };
  for (const char* line : rows) {
    SCOPED_TRACE(line);
    EXPECT_EQ(classify_message(line).has_value(), false);
  }
}

TEST(ClassifyMessage, MethodsNotInTheSchemaAreUnknownRequestsOrNotifications) {
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"sampling/createMessage","params":{}})",
       MessageKind::kUnknownRequest},
      {R"({"jsonrpc":"2.0","id":"d","method":"server/discover"})", MessageKind::kUnknownRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})", MessageKind::kUnknownRequest},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":1}})",
       MessageKind::kUnknownNotification},
      // Still unreadable: params not an object, a bad id, a known method with
      // params of the wrong shape, no method at all.
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":[]})", kUnreadable},
      {R"({"jsonrpc":"2.0","method":"notifications/x","params":"p"})", kUnreadable},
      {R"({"jsonrpc":"2.0","id":-1,"method":"server/discover"})", kUnreadable},
      {R"({"jsonrpc":"2.0","id":{},"method":"server/discover"})", kUnreadable},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", kUnreadable},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", kUnreadable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::optional<Message> msg = classify_message(row.line);
    ASSERT_EQ(msg.has_value(), row.kind.has_value());
    if (!msg) continue;
    EXPECT_EQ(msg->kind, *row.kind);
    EXPECT_EQ(msg->params, json::Value::object());
  }
  std::optional<Message> discover =
      classify_message(R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{"a":1}})");
  ASSERT_TRUE(discover.has_value());
  EXPECT_EQ(discover->id, "d");
  EXPECT_EQ(discover->method, "server/discover");
}

TEST(ClassifyMessage, KeepsIdMethodAndParams) {
  std::optional<Message> big =
      classify_message(R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"tools/list"})");
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->id.is_number_unsigned());
  EXPECT_EQ(big->id.get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(big->method, "tools/list");
  EXPECT_EQ(big->params, json::Value::object());

  std::optional<Message> call = classify_message(
      R"({"jsonrpc":"2.0","id":"a-1","method":"tools/call","params":{"name":"t","arguments":{"ms":5}}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, "a-1");
  EXPECT_EQ(call->params["arguments"]["ms"], 5);

  std::optional<Message> cancel = classify_message(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})");
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->method, "notifications/cancelled");
  EXPECT_EQ(cancel->params["requestId"], 4);
}

// params holding _meta naming the stateless revision, with `more` members
// of _meta after the version and capabilities (JSON text, "" for none).
std::string stateless_params(const std::string& members, const std::string& more = "") {
  std::string params = R"({)" + members + (members.empty() ? "" : ",") +
                       R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                       R"("io.modelcontextprotocol/clientCapabilities":{})" +
                       more + "}}";
  return params;
}

std::string request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
}

TEST(ClassifyMessage, ARequestNamingTheStatelessRevisionIsServedUnderIt) {
  struct Case {
    std::string line;
    Kind kind;
  };
  const Case cases[] = {
      {request("server/discover", stateless_params("")), MessageKind::kRequest},
      {request("tools/call", stateless_params(R"("name":"t")")), MessageKind::kRequest},
      {request("subscriptions/listen",
               stateless_params(
                   R"("notifications":{"toolsListChanged":true,"resourceSubscriptions":["u"]})")),
       MessageKind::kRequest},
      {request(
           "tools/list",
           stateless_params(
               "",
               R"(,"io.modelcontextprotocol/clientInfo":{"name":"c","version":"1"},"io.modelcontextprotocol/logLevel":"debug")")),
       MessageKind::kRequest},
      // Methods of the handshake era alone are unknown there, whatever their params.
      {request("ping", stateless_params("")), MessageKind::kUnknownRequest},
      {request("initialize", stateless_params("")), MessageKind::kUnknownRequest},
      {request("logging/setLevel", stateless_params(R"("level":7)")), MessageKind::kUnknownRequest},
      // Its own methods keep their shapes.
      {request("tools/call", stateless_params("")), kUnreadable},
      {request("subscriptions/listen", stateless_params("")), kUnreadable},
      {request("subscriptions/listen",
               stateless_params(R"("notifications":{"toolsListChanged":1})")),
       kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Message> msg = classify_message(c.line, kRevisions[1]);
    ASSERT_EQ(msg.has_value(), c.kind.has_value());
    if (!msg) continue;
    EXPECT_EQ(msg->kind, *c.kind);
    EXPECT_EQ(msg->revision, &kStatelessRevision);
  }
}

TEST(ClassifyMessage, ARequestNamingNoServedRevisionIsRefused) {
  const std::string version = R"("io.modelcontextprotocol/protocolVersion":)";
  struct Case {
    std::string line;
    int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {request("tools/list", R"({"_meta":{)" + version + R"("2030-01-01"}})"), -32022,
       "Unsupported protocol version"},
      // Refused before its params are read: there is no revision to read them by.
      {request("tools/call", R"({"_meta":{)" + version + R"("x"}})"), -32022,
       "Unsupported protocol version"},
      {request("tools/list", R"({"_meta":{)" + version + R"(20260728}})"), -32602,
       "_meta io.modelcontextprotocol/protocolVersion must be a string"},
      {request("tools/list", R"({"_meta":{)" + version + R"("2026-07-28"}})"), -32602,
       "_meta io.modelcontextprotocol/clientCapabilities is missing"},
      {request("tools/list",
               R"({"_meta":{)" + version +
                   R"("2026-07-28","io.modelcontextprotocol/clientCapabilities":[]}})"),
       -32602, "_meta io.modelcontextprotocol/clientCapabilities must be an object"},
      {request("tools/list",
               stateless_params("", R"(,"io.modelcontextprotocol/clientInfo":{"name":"c"})")),
       -32602, "_meta io.modelcontextprotocol/clientInfo must hold a name and a version"},
      {request("tools/list", stateless_params("", R"(,"io.modelcontextprotocol/logLevel":"loud")")),
       -32602, "_meta io.modelcontextprotocol/logLevel is not a log level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Message> msg = classify_message(c.line);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->kind, MessageKind::kRefusedRequest);
    EXPECT_EQ(msg->id, 1);
    ASSERT_TRUE(msg->refusal.has_value());
    EXPECT_EQ(msg->refusal->code, c.code);
    EXPECT_EQ(msg->refusal->message, c.message);
  }
  std::optional<Message> unsupported = classify_message(cases[0].line);
  ASSERT_TRUE(unsupported && unsupported->refusal);
  EXPECT_EQ(json::to_compact(*unsupported->refusal->data),
            R"({"requested":"2030-01-01","supported":["2026-07-28","2025-11-25","2025-06-18",)"
            R"("2025-03-26","2024-11-05"]})");
}

TEST(ClassifyMessage, AHandshakeRevisionNamedInMetaLeavesTheSessionsInCharge) {
  const std::string line = request(
      "tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-11-05"}})");
  std::optional<Message> msg = classify_message(line, kRevisions[2]);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->kind, MessageKind::kRequest);
  EXPECT_EQ(msg->revision, &kRevisions[2]);
  // Without a handshake, the stateless revision's methods stay unknown.
  msg = classify_message(request("server/discover", "{}"), kRevisions[2]);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->kind, MessageKind::kUnknownRequest);
}

TEST(ClassifyLine, BatchesAreReadInTheRevisionThatHasThem) {
  const Revision& batches = *find_revision("2025-03-26");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string note =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}})";
  const std::string result = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  struct Case {
    std::string line;
    std::optional<size_t> messages;  // nullopt: unreadable
  };
  const Case cases[] = {
      {std::string("[") + ping + "," + note + R"(,{"jsonrpc":"2.0","id":2,"method":"x/y"}])", 3},
      {std::string("[") + note + "]", 1},
      {"[]", 0},
      {std::string("[") + result + R"(,{"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"m"}}])",
       2},
      // Requests and responses do not mix; every element must be readable.
      {std::string("[") + ping + "," + result + "]", std::nullopt},
      {std::string("[") + ping + ",1]", std::nullopt},
      {std::string("[") + ping + R"(,{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{}}])",
       std::nullopt},
      {std::string("[[") + ping + "]]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_FALSE(classify_line(c.line, kOldestRevision).has_value());
    std::optional<Line> line = classify_line(c.line, batches);
    ASSERT_EQ(line.has_value(), c.messages.has_value());
    if (!line) continue;
    EXPECT_TRUE(line->is_batch);
    EXPECT_EQ(line->batch.size(), *c.messages);
  }
  // An element is served under the session's revision, whatever it names.
  std::optional<Line> line = classify_line(
      std::string("[") + request("server/discover", stateless_params("")) + "]", batches);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->batch[0].kind, MessageKind::kUnknownRequest);
  EXPECT_EQ(line->batch[0].revision, &batches);
  line = classify_line(ping, kOldestRevision);
  ASSERT_TRUE(line.has_value());
  EXPECT_FALSE(line->is_batch);
  EXPECT_EQ(line->message.method, "ping");
}

// A tools/call's params name the keys its arguments held twice; nothing else
// does, and no other message is marked.
TEST(ClassifyMessage, ToolCallsTellTheirRepeatedArgumentKeys) {
  const std::string marker(kRepeatedArgumentKeys);
  std::optional<Message> call =
      classify_message(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t",)"
                       R"("arguments":{"url":"a","n":{"x":1,"x":2},"url":"b","url":"c"}}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->params["arguments"]["url"], "c");
  EXPECT_EQ(call->params[marker], json::Value::array({"url"}));
  const char* const unmarked[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"a":1}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","name":"u"}})",
      R"({"jsonrpc":"2.0","method":"notifications/x","params":{"arguments":{"a":1,"a":2}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":"p","arguments":{"a":"1","a":"2"}}})",
  };
  for (const char* line : unmarked) {
    SCOPED_TRACE(line);
    std::optional<Message> message = classify_message(line);
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->params.contains(marker));
  }
}

// A tools/call line of the usual compact form is read the way the same line
// with a space after its first brace is: same message, or unreadable alike.
TEST(ClassifyLine, CallLinesOfTheUsualFormReadAsAnyOther) {
  const std::string head = R"({"jsonrpc":"2.0","id":)";
  const std::string call = R"(,"method":"tools/call","params":)";
  const std::string deep = std::string(124, '[') + std::string(124, ']');
  const std::string too_deep = std::string(125, '[') + std::string(125, ']');
  const std::string lines[] = {
      head + "7" + call + R"({"name":"t","arguments":{"q":"bench"}}})",
      head + "0" + call + R"({"name":"t"}})",
      head + "123456789012345678" + call + R"({"name":"t"}})",
      head + "18446744073709551615" + call + R"({"name":"t"}})",
      head + "18446744073709551616" + call + R"({"name":"t"}})",
      head + "01" + call + R"({"name":"t"}})",
      head + "-1" + call + R"({"name":"t"}})",
      head + "1.5" + call + R"({"name":"t"}})",
      head + "1" + call + R"( {"name":"t\u00e9"} })",
      head + "1" + call + R"({"name":"t","arguments":{"a":1,"a":2,"b":{"c":1,"c":2},"a":3}}})",
      head + "1" + call + R"({"arguments":{"a":1,"a":2},"name":"t","arguments":{"b":1,"b":2}}})",
      head + "1" + call + R"({"name":"t","arguments":{"x":)" + deep + "}}}",
      head + "1" + call + R"({"name":"t","arguments":{"x":)" + too_deep + "}}}",
      head + "1" + call + R"({"name":"t","arguments":{"n":1e400}}})",
      head + "1" + call + stateless_params(R"("name":"t")") + "}",
      head + "1" + call + stateless_params("") + "}",
      head + "1" + call +
          R"({"name":"t","_meta":{"io.modelcontextprotocol/protocolVersion":"1999-01-01"}}})",
      head + "1" + call + R"({"name":"t","_meta":{"progressToken":"p"}}})",
      head + "1" + call + R"({"name":"t","_meta":5}})",
      head + "1" + call + R"({"name":7}})",
      head + "1" + call + R"({"name":"t","arguments":[]}})",
      head + "1" + call + R"([]})",
      head + "1" + call + R"(})",
      head + "1" + call + R"({"name":"t"}})",
      head + "1" + call + R"({"name":"t"},"params":{"name":"u"}})",
      head + "1" + call + R"({"name":"t"},"result":{}})",
      head + "1" + call + R"({"name":"t"}}})",
      head + "1" + call + R"({"name":"t"} )",
      head + "1" + call + "{\"name\":\"\xff\"}}",
  };
  for (const Revision& session : kRevisions) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(std::string(session.name) + " " + line);
      std::optional<Line> usual = classify_line(line, session);
      std::optional<Line> spaced = classify_line("{ " + line.substr(1), session);
      ASSERT_EQ(usual.has_value(), spaced.has_value());
      if (!usual) continue;
      const Message& a = usual->message;
      const Message& b = spaced->message;
      EXPECT_FALSE(usual->is_batch);
      EXPECT_EQ(a.kind, b.kind);
      EXPECT_EQ(json::to_compact(a.id), json::to_compact(b.id));
      EXPECT_EQ(a.id.type(), b.id.type());
      EXPECT_EQ(a.method, b.method);
      EXPECT_EQ(json::to_compact(a.params), json::to_compact(b.params));
      EXPECT_EQ(a.revision, b.revision);
      ASSERT_EQ(a.refusal.has_value(), b.refusal.has_value());
      if (!a.refusal) continue;
      EXPECT_EQ(a.refusal->code, b.refusal->code);
      EXPECT_EQ(a.refusal->message, b.refusal->message);
      EXPECT_EQ(a.refusal->data.has_value(), b.refusal->data.has_value());
      if (a.refusal->data) {
        EXPECT_EQ(json::to_compact(*a.refusal->data), json::to_compact(*b.refusal->data));
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::mcp
