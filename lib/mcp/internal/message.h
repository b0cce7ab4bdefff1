// Reading one JSON-RPC 2.0 line from an MCP client.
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
// Revisions (revision.h): a request whose params._meta names a revision
// (kProtocolVersionKey) is served under it when it is the stateless one,
// 2026-07-28: the methods known are then that revision's (server/discover
// and subscriptions/listen added; initialize, ping, logging/setLevel and
// resources/subscribe and /unsubscribe gone), each with its 2024-11-05
// params shape where it has one, and the _meta fields it requires must be
// there (else a refused request, answered -32602). A request naming a
// handshake revision is served under the session's revision like one naming
// none; one naming any other text is refused with -32022
// (UnsupportedProtocolVersion). Notifications name no revision.
// classify_line() also reads a batch (a JSON array) in a session whose
// revision has batches: every element a readable request or notification
// (or every element a response or error reply), each served under the
// session's revision whatever its _meta says; an array of no elements is a
// batch with nothing to answer.
//
// Pure functions: reentrant and thread-safe; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcp/reply.h"
#include "mcp/revision.h"

namespace veltrane::mcp {

enum class MessageKind {
  kRequest,
  kResponse,
  kNotification,
  kErrorReply,
  kUnknownRequest,       // a method the server does not know; has an id
  kUnknownNotification,  // a method the server does not know; no id
  kRefusedRequest,       // has an id; answered with `refusal`
};

struct Message {
  MessageKind kind = MessageKind::kRequest;
  // Requests, responses and error replies: a string or an unsigned integer.
  json::Value id;
  // Requests and notifications, known or not.
  std::string method;
  // Known requests and notifications: the params object as read; {} when
  // absent. Unknown ones: {} (their params are not looked at). Null only
  // before classification (so that a message taking its params from the
  // line allocates no {} first).
  json::Value params;
  // Requests, known or not: the revision that serves them.
  const Revision* revision = &kOldestRevision;
  // kRefusedRequest: the error that answers it.
  std::optional<McpError> refusal;
};

// The message held by `line` (without its line end), or nullopt when the line
// is unreadable; requests that name no revision are served under `session`.
// The params of a tools/call whose arguments object holds a key more than
// once also carry those keys (session.h, kRepeatedArgumentKeys).
std::optional<Message> classify_message(std::string_view line,
                                        const Revision& session = kOldestRevision);

// Classification of an already parsed value (taken, so that its params move
// into the message); the same rules as above.
std::optional<Message> classify_value(json::Value value, const Revision& session = kOldestRevision);

// One line of input: a message, or a batch of them.
struct Line {
  Message message;
  bool is_batch = false;
  std::vector<Message> batch;  // when is_batch, in the order of the array
};

// The message or batch held by `line`, or nullopt when it is unreadable.
// A message's repeated argument keys are noted as classify_message notes
// them; a batch's elements are not looked at for them (the value of a
// repeated key is its last).
std::optional<Line> classify_line(std::string_view line, const Revision& session);

// True for a valid request id: a string or an integer 0..2^64-1.
bool is_request_id(const json::Value& id);

}  // namespace veltrane::mcp
