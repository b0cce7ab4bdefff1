#include "mcp/internal/message.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "mcp/session.h"

namespace veltrane::mcp {
namespace {

using json::Value;

// The member `name` of object `obj`, or nullptr when absent.
const Value* member(const Value& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}
Value* member(Value& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

bool is_integer(const Value& v) { return v.is_number_integer(); }

bool is_progress_token(const Value& v) { return v.is_string() || is_integer(v); }

// Absent, or present and satisfying `pred`.
template <class Pred>
bool optional_member(const Value& obj, std::string_view name, Pred pred) {
  const Value* v = member(obj, name);
  return v == nullptr || pred(*v);
}

template <class Pred>
bool required_member(const Value& obj, std::string_view name, Pred pred) {
  const Value* v = member(obj, name);
  return v != nullptr && pred(*v);
}

bool is_string(const Value& v) { return v.is_string(); }
bool is_object(const Value& v) { return v.is_object(); }

bool is_object_of(const Value& v, bool (*pred)(const Value&)) {
  if (!v.is_object()) return false;
  for (const auto& item : v.items()) {
    if (!pred(item.value())) return false;
  }
  return true;
}

bool is_client_capabilities(const Value& v) {
  if (!v.is_object()) return false;
  return optional_member(v, "experimental",
                         [](const Value& e) { return is_object_of(e, is_object); }) &&
         optional_member(v, "roots",
                         [](const Value& r) {
                           return r.is_object() &&
                                  optional_member(r, "listChanged",
                                                  [](const Value& b) { return b.is_boolean(); });
                         }) &&
         optional_member(v, "sampling", is_object);
}

bool is_implementation(const Value& v) {
  return v.is_object() && required_member(v, "name", is_string) &&
         required_member(v, "version", is_string);
}

// Params checks: `p` is the params object ({} when absent).
bool initialize_params(const Value& p) {
  return required_member(p, "protocolVersion", is_string) &&
         required_member(p, "capabilities", is_client_capabilities) &&
         required_member(p, "clientInfo", is_implementation);
}

bool no_params(const Value&) { return true; }

bool list_params(const Value& p) { return optional_member(p, "cursor", is_string); }

bool call_tool_params(const Value& p) {
  return required_member(p, "name", is_string) && optional_member(p, "arguments", is_object);
}

bool get_prompt_params(const Value& p) {
  return required_member(p, "name", is_string) &&
         optional_member(p, "arguments", [](const Value& a) { return is_object_of(a, is_string); });
}

bool uri_params(const Value& p) { return required_member(p, "uri", is_string); }

bool is_log_level(const Value& level) {
  static constexpr std::array<std::string_view, 8> kLevels = {
      "alert", "critical", "debug", "emergency", "error", "info", "notice", "warning"};
  if (!level.is_string()) return false;
  const auto& text = level.get_ref<const std::string&>();
  for (std::string_view known : kLevels) {
    if (text == known) return true;
  }
  return false;
}

bool set_level_params(const Value& p) { return required_member(p, "level", is_log_level); }

bool is_reference(const Value& r) {
  if (!r.is_object()) return false;
  const Value* type = member(r, "type");
  if (type == nullptr || !type->is_string()) return false;
  if (*type == "ref/prompt") return required_member(r, "name", is_string);
  if (*type == "ref/resource") return required_member(r, "uri", is_string);
  return false;
}

bool complete_params(const Value& p) {
  return required_member(p, "ref", is_reference) &&
         required_member(p, "argument", [](const Value& a) {
           return a.is_object() && required_member(a, "name", is_string) &&
                  required_member(a, "value", is_string);
         });
}

bool cancelled_params(const Value& p) {
  return required_member(p, "requestId", is_request_id) && optional_member(p, "reason", is_string);
}

bool progress_params(const Value& p) {
  auto is_number = [](const Value& n) { return n.is_number(); };
  return required_member(p, "progressToken", is_progress_token) &&
         required_member(p, "progress", is_number) && optional_member(p, "total", is_number);
}

bool is_boolean(const Value& v) { return v.is_boolean(); }

bool is_array_of_strings(const Value& v) {
  if (!v.is_array()) return false;
  for (const Value& element : v) {
    if (!element.is_string()) return false;
  }
  return true;
}

bool listen_params(const Value& p) {
  return required_member(p, "notifications", [](const Value& filter) {
    return filter.is_object() && optional_member(filter, "toolsListChanged", is_boolean) &&
           optional_member(filter, "promptsListChanged", is_boolean) &&
           optional_member(filter, "resourcesListChanged", is_boolean) &&
           optional_member(filter, "resourceSubscriptions", is_array_of_strings);
  });
}

// The eras in which a method exists (bits of era_bit()).
constexpr unsigned kHandshakeEra = 1;
constexpr unsigned kStatelessEra = 2;
constexpr unsigned kBothEras = kHandshakeEra | kStatelessEra;

unsigned era_bit(const Revision& revision) {
  return revision.era == Era::kHandshake ? kHandshakeEra : kStatelessEra;
}

struct MethodShape {
  std::string_view method;
  unsigned eras;
  bool params_required;
  bool (*params_ok)(const Value&);
};

constexpr std::array<MethodShape, 15> kRequests = {{
    {"initialize", kHandshakeEra, true, initialize_params},
    {"ping", kHandshakeEra, false, no_params},
    {"resources/list", kBothEras, false, list_params},
    {"resources/templates/list", kBothEras, false, list_params},
    {"resources/read", kBothEras, true, uri_params},
    {"resources/subscribe", kHandshakeEra, true, uri_params},
    {"resources/unsubscribe", kHandshakeEra, true, uri_params},
    {"prompts/list", kBothEras, false, list_params},
    {"prompts/get", kBothEras, true, get_prompt_params},
    {"tools/list", kBothEras, false, list_params},
    {"tools/call", kBothEras, true, call_tool_params},
    {"logging/setLevel", kHandshakeEra, true, set_level_params},
    {"completion/complete", kBothEras, true, complete_params},
    {"server/discover", kStatelessEra, true, no_params},
    {"subscriptions/listen", kStatelessEra, true, listen_params},
}};

// Notifications name no revision: each is known in every era.
constexpr std::array<MethodShape, 4> kNotifications = {{
    {"notifications/cancelled", kBothEras, true, cancelled_params},
    {"notifications/initialized", kBothEras, false, no_params},
    {"notifications/progress", kBothEras, true, progress_params},
    {"notifications/roots/list_changed", kBothEras, false, no_params},
}};

// "_meta" of request params: an object whose progressToken, if any, is a
// string or an integer.
bool request_meta_ok(const Value& params) {
  return optional_member(params, "_meta", [](const Value& meta) {
    return meta.is_object() && optional_member(meta, "progressToken", is_progress_token);
  });
}

bool notification_meta_ok(const Value& params) {
  return optional_member(params, "_meta", is_object);
}

// The members of a message that its classes look at, found once.
struct Members {
  const Value* method;  // null when absent or not a string
  Value* params;  // null when absent
};

// Fills `out.method` and `out.params` when the message has a method of
// `table` that exists in `eras`, with params of its shape.
template <std::size_t N>
bool match_method(const Members& m, const std::array<MethodShape, N>& table, unsigned eras,
                  bool (*meta_ok)(const Value&), Message& out) {
  if (m.method == nullptr) return false;
  const auto& name = m.method->get_ref<const std::string&>();
  for (const MethodShape& shape : table) {
    if (name != shape.method || (shape.eras & eras) == 0) continue;
    if (m.params == nullptr) {
      if (shape.params_required) return false;
      out.params = Value::object();
    } else {
      if (!m.params->is_object() || !meta_ok(*m.params) || !shape.params_ok(*m.params)) {
        return false;
      }
      out.params = std::move(*m.params);  // the message is classified: taken apart
    }
    out.method = name;
    return true;
  }
  return false;
}

bool is_known_method(const Value& method, unsigned eras) {
  const auto& name = method.get_ref<const std::string&>();
  auto named = [&name, eras](const MethodShape& shape) {
    return shape.method == name && (shape.eras & eras) != 0;
  };
  return std::any_of(kRequests.begin(), kRequests.end(), named) ||
         std::any_of(kNotifications.begin(), kNotifications.end(), named);
}

McpError invalid_meta(std::string_view key, std::string_view fault) {
  std::string message = "_meta ";
  message += key;
  message += fault;
  return McpError{kInvalidParams, std::move(message), std::nullopt};
}

McpError unsupported_revision(const std::string& requested) {
  Value supported = Value::array();
  for (const Revision& revision : kRevisions) supported.push_back(std::string(revision.name));
  return McpError{kUnsupportedProtocolVersion, "Unsupported protocol version",
                  Value{{"requested", requested}, {"supported", std::move(supported)}}};
}

// What the stateless revision requires of a request's _meta besides its
// version: the client's capabilities, and well-formed optional fields.
std::optional<McpError> stateless_meta_fault(const Value& meta) {
  constexpr std::string_view kCapabilities = "io.modelcontextprotocol/clientCapabilities";
  constexpr std::string_view kClientInfo = "io.modelcontextprotocol/clientInfo";
  constexpr std::string_view kLogLevel = "io.modelcontextprotocol/logLevel";
  const Value* capabilities = member(meta, kCapabilities);
  if (capabilities == nullptr) return invalid_meta(kCapabilities, " is missing");
  if (!capabilities->is_object()) return invalid_meta(kCapabilities, " must be an object");
  if (!optional_member(meta, kClientInfo, is_implementation)) {
    return invalid_meta(kClientInfo, " must hold a name and a version");
  }
  if (!optional_member(meta, kLogLevel, is_log_level)) {
    return invalid_meta(kLogLevel, " is not a log level");
  }
  return std::nullopt;
}

// The revision that serves a request of params `params` (null when absent):
// `session` unless its _meta names the stateless revision; the refusal when
// _meta names a revision that is not served, or lacks what it requires.
struct Resolved {
  const Revision* revision;
  std::optional<McpError> refusal;
};
Resolved resolve_revision(const Value* params, const Revision& session) {
  const Value* meta = params != nullptr && params->is_object() ? member(*params, "_meta") : nullptr;
  const Value* named =
      meta != nullptr && meta->is_object() ? member(*meta, kProtocolVersionKey) : nullptr;
  if (named == nullptr) return {&session, std::nullopt};
  if (!named->is_string())
    return {&session, invalid_meta(kProtocolVersionKey, " must be a string")};
  const auto& name = named->get_ref<const std::string&>();
  const Revision* revision = find_revision(name);
  if (revision == nullptr) return {&session, unsupported_revision(name)};
  if (revision->era == Era::kHandshake) return {&session, std::nullopt};
  return {revision, stateless_meta_fault(*meta)};
}

// Starts `msg` over as a message of `kind`.
void reset(Message& msg, MessageKind kind) {
  msg.kind = kind;
  msg.id = Value();
  msg.method.clear();
  msg.revision = &kOldestRevision;
}

bool take_id(const Value& msg, Message& out) {
  const Value* id = member(msg, "id");
  if (id == nullptr || !is_request_id(*id)) return false;
  out.id = *id;
  return true;
}

bool is_result(const Value& r) { return r.is_object() && optional_member(r, "_meta", is_object); }

bool is_error_object(const Value& e) {
  return e.is_object() && required_member(e, "code", is_integer) &&
         required_member(e, "message", is_string);
}

// Completes `msg`, a message of a valid id, as a request served under
// `resolved` (its refusal taken); false when it is not one.
bool take_request(const Members& m, Resolved& resolved, Message& msg) {
  msg.revision = resolved.revision;
  if (resolved.refusal && m.params->is_object()) {
    msg.kind = MessageKind::kRefusedRequest;
    msg.method = m.method->get_ref<const std::string&>();
    msg.refusal = std::move(resolved.refusal);
    return true;
  }
  return match_method(m, kRequests, era_bit(*resolved.revision), request_meta_ok, msg);
}

// Gives `msg` the params {} unless its class took an object of the line.
bool with_params(bool readable, Message& msg) {
  if (readable && msg.params.is_null()) msg.params = Value::object();
  return readable;
}

// Classifies `value` into `msg` (taking its params apart), leaving the
// params of any class but a known request or notification null; false
// when it is unreadable. With `per_request`, a request may name its own
// revision.
bool classify_members(Value& value, const Revision& session, bool per_request, Message& msg) {
  if (!value.is_object()) return false;
  const Value* version = member(value, "jsonrpc");
  if (version == nullptr || !version->is_string() || *version != "2.0") return false;

  Members m{member(value, "method"), member(value, "params")};
  if (m.method != nullptr && !m.method->is_string()) m.method = nullptr;
  Resolved resolved{&session, std::nullopt};
  if (per_request && m.method != nullptr && m.params != nullptr) {
    resolved = resolve_revision(m.params, session);
  }
  const Revision& revision = *resolved.revision;
  reset(msg, MessageKind::kRequest);
  if (take_id(value, msg) && take_request(m, resolved, msg)) return true;

  reset(msg, MessageKind::kResponse);
  if (take_id(value, msg) && required_member(value, "result", is_result)) return true;

  reset(msg, MessageKind::kNotification);
  if (match_method(m, kNotifications, kBothEras, notification_meta_ok, msg)) return true;

  reset(msg, MessageKind::kErrorReply);
  if (take_id(value, msg) && required_member(value, "error", is_error_object)) return true;

  // A method of neither table: well-formed when its params, if any, are an
  // object. A known method with params of the wrong shape stays unreadable.
  if (m.method == nullptr || is_known_method(*m.method, era_bit(revision)) ||
      (m.params != nullptr && !m.params->is_object())) {
    return false;
  }
  reset(msg, MessageKind::kUnknownRequest);
  msg.method = m.method->get_ref<const std::string&>();
  msg.revision = &revision;  // its params stay {}: not looked at
  if (member(value, "id") == nullptr) {
    msg.kind = MessageKind::kUnknownNotification;
    return true;
  }
  return take_id(value, msg);
}

// classify_members(), and the params {} where it leaves them null.
bool classify(Value& value, const Revision& session, bool per_request, Message& msg) {
  return with_params(classify_members(value, session, per_request, msg), msg);
}

bool is_reply(MessageKind kind) {
  return kind == MessageKind::kResponse || kind == MessageKind::kErrorReply;
}

}  // namespace

bool is_request_id(const Value& id) {
  if (id.is_string() || id.is_number_unsigned()) return true;
  return id.is_number_integer() && id.get<int64_t>() >= 0;
}

std::optional<Message> classify_value(Value value, const Revision& session) {
  std::optional<Message> msg(std::in_place);
  if (!classify(value, session, true, *msg)) return std::nullopt;
  return msg;
}

// The value of `line`, with the keys that its params' arguments object held
// more than once in `repeated`.
Result<Value> parse_line(std::string_view line, json::RepeatedKeys& repeated) {
  static constexpr std::string_view kArguments[] = {"params", "arguments"};
  repeated.path = kArguments;
  return json::parse(line, repeated);
}

// A tools/call's params carry the keys its arguments held more than once.
void note_repeated_keys(Message& msg, json::RepeatedKeys& repeated) {
  if (msg.kind == MessageKind::kRequest && msg.method == "tools/call" && !repeated.keys.empty()) {
    msg.params[std::string(kRepeatedArgumentKeys)] = std::move(repeated.keys);
  }
}

namespace {

// The usual line of a call, `{"jsonrpc":"2.0","id":N,"method":"tools/call",
// "params":P}` in compact form with N a plain integer, read without a tree
// of its envelope: only P is parsed. True when `msg` holds the message that
// classify() finds in the line; false when the line has another form, or
// is unreadable (classify() then decides from the whole line).
bool classify_call_line(std::string_view line, const Revision& session, Message& msg) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view kMethod = R"(,"method":"tools/call","params":)";
  constexpr size_t kMaxIdDigits = 18;  // fits uint64_t whatever the digits
  if (!line.starts_with(kHead) || !line.ends_with('}')) return false;
  size_t at = kHead.size();
  uint64_t id = 0;
  const size_t digits_start = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
    id = id * 10 + static_cast<uint64_t>(line[at++] - '0');
  }
  const size_t digits = at - digits_start;
  if (digits == 0 || digits > kMaxIdDigits || (digits > 1 && line[digits_start] == '0')) {
    return false;
  }
  if (line.substr(at, kMethod.size()) != kMethod) return false;
  at += kMethod.size();
  if (at >= line.size()) return false;

  static constexpr std::string_view kArguments[] = {"arguments"};
  json::RepeatedKeys repeated{kArguments, {}};
  Result<Value> params = json::parse(line.substr(at, line.size() - 1 - at), repeated, 1);
  if (!params) return false;
  static const Value kCallMethod = "tools/call";
  Members m{&kCallMethod, &*params};
  Resolved resolved = resolve_revision(m.params, session);
  reset(msg, MessageKind::kRequest);
  msg.id = id;
  if (!with_params(take_request(m, resolved, msg), msg)) return false;
  note_repeated_keys(msg, repeated);
  return true;
}

}  // namespace

std::optional<Message> classify_message(std::string_view line, const Revision& session) {
  {
    std::optional<Message> msg(std::in_place);
    if (classify_call_line(line, session, *msg)) return msg;
  }
  json::RepeatedKeys repeated;
  Result<Value> parsed = parse_line(line, repeated);
  if (!parsed) return std::nullopt;
  std::optional<Message> msg = classify_value(std::move(*parsed), session);
  if (msg) note_repeated_keys(*msg, repeated);
  return msg;
}

std::optional<Line> classify_line(std::string_view line, const Revision& session) {
  {
    std::optional<Line> call(std::in_place);
    if (classify_call_line(line, session, call->message)) return call;
  }
  json::RepeatedKeys repeated;
  Result<Value> parsed = parse_line(line, repeated);
  if (!parsed) return std::nullopt;
  std::optional<Line> out(std::in_place);
  if (!parsed->is_array()) {
    if (!classify(*parsed, session, true, out->message)) return std::nullopt;
    note_repeated_keys(out->message, repeated);
    return out;
  }
  if (!session.batches) return std::nullopt;
  out->is_batch = true;
  bool incoming = false;
  bool replies = false;
  for (Value& element : *parsed) {
    Message message;
    if (!classify(element, session, false, message)) return std::nullopt;
    (is_reply(message.kind) ? replies : incoming) = true;
    out->batch.push_back(std::move(message));
  }
  // One batch is requests and notifications, or responses and errors.
  if (incoming && replies) return std::nullopt;
  return out;
}

}  // namespace veltrane::mcp
