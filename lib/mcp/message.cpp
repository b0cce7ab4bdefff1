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

bool set_level_params(const Value& p) {
  static constexpr std::array<std::string_view, 8> kLevels = {
      "alert", "critical", "debug", "emergency", "error", "info", "notice", "warning"};
  return required_member(p, "level", [](const Value& level) {
    if (!level.is_string()) return false;
    const auto& text = level.get_ref<const std::string&>();
    for (std::string_view known : kLevels) {
      if (text == known) return true;
    }
    return false;
  });
}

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

struct MethodShape {
  std::string_view method;
  bool params_required;
  bool (*params_ok)(const Value&);
};

constexpr std::array<MethodShape, 13> kRequests = {{
    {"initialize", true, initialize_params},
    {"ping", false, no_params},
    {"resources/list", false, list_params},
    {"resources/templates/list", false, list_params},
    {"resources/read", true, uri_params},
    {"resources/subscribe", true, uri_params},
    {"resources/unsubscribe", true, uri_params},
    {"prompts/list", false, list_params},
    {"prompts/get", true, get_prompt_params},
    {"tools/list", false, list_params},
    {"tools/call", true, call_tool_params},
    {"logging/setLevel", true, set_level_params},
    {"completion/complete", true, complete_params},
}};

constexpr std::array<MethodShape, 4> kNotifications = {{
    {"notifications/cancelled", true, cancelled_params},
    {"notifications/initialized", false, no_params},
    {"notifications/progress", true, progress_params},
    {"notifications/roots/list_changed", false, no_params},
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

// Fills `out.method` and `out.params` when `msg` has a method of `table` with
// params of its shape.
template <std::size_t N>
bool match_method(Value& msg, const std::array<MethodShape, N>& table,
                  bool (*meta_ok)(const Value&), Message& out) {
  Value* method = member(msg, "method");
  if (method == nullptr || !method->is_string()) return false;
  const auto& name = method->get_ref<const std::string&>();
  for (const MethodShape& shape : table) {
    if (name != shape.method) continue;
    Value* params = member(msg, "params");
    if (params == nullptr) {
      if (shape.params_required) return false;
      out.params = Value::object();
    } else {
      if (!params->is_object() || !meta_ok(*params) || !shape.params_ok(*params)) return false;
      out.params = std::move(*params);  // the message is classified: taken apart
    }
    out.method = name;
    return true;
  }
  return false;
}

bool is_known_method(const Value& method) {
  const auto& name = method.get_ref<const std::string&>();
  auto named = [&name](const MethodShape& shape) { return shape.method == name; };
  return std::any_of(kRequests.begin(), kRequests.end(), named) ||
         std::any_of(kNotifications.begin(), kNotifications.end(), named);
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

}  // namespace

bool is_request_id(const Value& id) {
  if (id.is_string() || id.is_number_unsigned()) return true;
  return id.is_number_integer() && id.get<int64_t>() >= 0;
}

std::optional<Message> classify_value(Value value) {
  if (!value.is_object()) return std::nullopt;
  const Value* version = member(value, "jsonrpc");
  if (version == nullptr || !version->is_string() || *version != "2.0") return std::nullopt;

  Message msg{MessageKind::kRequest, Value(), std::string(), Value::object()};
  if (take_id(value, msg) && match_method(value, kRequests, request_meta_ok, msg)) return msg;

  msg = Message{MessageKind::kResponse, Value(), std::string(), Value::object()};
  if (take_id(value, msg) && required_member(value, "result", is_result)) return msg;

  msg = Message{MessageKind::kNotification, Value(), std::string(), Value::object()};
  if (match_method(value, kNotifications, notification_meta_ok, msg)) return msg;

  msg = Message{MessageKind::kErrorReply, Value(), std::string(), Value::object()};
  if (take_id(value, msg) && required_member(value, "error", is_error_object)) return msg;

  // A method of neither table: well-formed when its params, if any, are an
  // object. A known method with params of the wrong shape stays unreadable.
  const Value* method = member(value, "method");
  if (method == nullptr || !method->is_string() || is_known_method(*method) ||
      !optional_member(value, "params", is_object)) {
    return std::nullopt;
  }
  msg = Message{MessageKind::kUnknownRequest, Value(), method->get<std::string>(), Value::object()};
  if (member(value, "id") == nullptr) {
    msg.kind = MessageKind::kUnknownNotification;
    return msg;
  }
  if (take_id(value, msg)) return msg;
  return std::nullopt;
}

std::optional<Message> classify_message(std::string_view line) {
  static constexpr std::string_view kArguments[] = {"params", "arguments"};
  json::RepeatedKeys repeated{kArguments, {}};
  Result<Value> parsed = json::parse(line, repeated);
  if (!parsed) return std::nullopt;
  std::optional<Message> msg = classify_value(std::move(*parsed));
  if (msg && msg->kind == MessageKind::kRequest && msg->method == "tools/call" &&
      !repeated.keys.empty()) {
    msg->params[std::string(kRepeatedArgumentKeys)] = std::move(repeated.keys);
  }
  return msg;
}

}  // namespace veltrane::mcp
