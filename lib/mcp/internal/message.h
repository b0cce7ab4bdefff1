// Reading one JSON-RPC 2.0 line from an MCP client (protocol 2024-11-05).
//
// classify_message() decides what one line is: a client request, a response,
// a client notification or an error reply, tried in that order against the
// 2024-11-05 schema of client messages; members the schema does not name are
// ignored. A request or notification whose method is none of the schema's
// (params absent or an object) is an unknown request or notification, which
// the session answers with -32601 or ignores. Anything else (not one JSON
// value, invalid UTF-8, not an object, "jsonrpc" other than "2.0", params of
// the wrong shape for a known method, an id that is neither a string nor a
// non-negative integer) is unreadable and yields std::nullopt; there is no
// diagnostic.
//
// Pure functions: reentrant and thread-safe; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace veltrane::mcp {

enum class MessageKind {
  kRequest,
  kResponse,
  kNotification,
  kErrorReply,
  kUnknownRequest,       // a method the server does not know; has an id
  kUnknownNotification,  // a method the server does not know; no id
};

struct Message {
  MessageKind kind;
  // Requests, responses and error replies: a string or an unsigned integer.
  json::Value id;
  // Requests and notifications, known or not.
  std::string method;
  // Known requests and notifications: the params object as read; {} when
  // absent. Unknown ones: {} (their params are not looked at).
  json::Value params = json::Value::object();
};

// The message held by `line` (without its line end), or nullopt when the line
// is unreadable. The params of a tools/call whose arguments object holds a
// key more than once also carry those keys (session.h,
// kRepeatedArgumentKeys).
std::optional<Message> classify_message(std::string_view line);

// Classification of an already parsed value (taken, so that its params move
// into the message); the same rules as above.
std::optional<Message> classify_value(json::Value value);

// True for a valid request id: a string or an integer 0..2^64-1.
bool is_request_id(const json::Value& id);

}  // namespace veltrane::mcp
