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

}  // namespace
}  // namespace veltrane::mcp
