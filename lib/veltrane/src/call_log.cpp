#include "call_log.h"

#include "common/log.h"
#include "common/text.h"
#include "http/url.h"

namespace veltrane::call_log {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_service";

void append_debug_value(std::string& out, const json::Value& value);

void append_debug_members(std::string& out, const json::Value& object) {
  out += '{';
  bool first = true;
  for (const auto& [key, member] : object.items()) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, key);
    out += ": ";
    append_debug_value(out, member);
  }
  out += '}';
}

void append_debug_value(std::string& out, const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null: out += "Null"; break;
    case json::Value::value_t::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      break;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      out += "Number(";
      json::write_compact(out, value);
      out += ')';
      break;
    case json::Value::value_t::string:
      out += "String(";
      append_debug_quoted(out, value.get_ref<const std::string&>());
      out += ')';
      break;
    case json::Value::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_debug_value(out, element);
      }
      out += ']';
      break;
    }
    case json::Value::value_t::object:
      out += "Object ";
      append_debug_members(out, value);
      break;
    default:  // binary / discarded: never produced by our reader
      out += "Null";
      break;
  }
}

}  // namespace

std::string debug_value(const json::Value& value) {
  std::string out;
  append_debug_value(out, value);
  return out;
}

namespace {

void append_debug_map(std::string& out, const ParameterMap& map, bool masked,
                      const std::vector<http::NameValue>& bound, bool ignore_case) {
  auto is_bound = [&](std::string_view name) {
    for (const http::NameValue& entry : bound) {
      if (ignore_case ? iequals_ascii(entry.name, name) : entry.name == name) return true;
    }
    return false;
  };
  out += '{';
  bool first = true;
  auto begin_entry = [&out, &first](std::string_view key) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, key);
    out += ": ";
  };
  for (const auto& [key, value] : map) {
    if (!bound.empty() && is_bound(key)) continue;
    begin_entry(key);
    if (masked) {
      out += kHeaderValueMask;
    } else {
      append_debug_value(out, value);
    }
  }
  for (const http::NameValue& entry : bound) {
    begin_entry(entry.name);
    out += kHeaderValueMask;
  }
  out += '}';
}

}  // namespace

std::string debug_map(const ParameterMap& map, bool masked) {
  return debug_map(map, masked, {}, false);
}

std::string debug_map(const ParameterMap& map, bool masked,
                      const std::vector<http::NameValue>& bound, bool ignore_case) {
  std::string out;
  append_debug_map(out, map, masked, bound, ignore_case);
  return out;
}

void log_request(std::string_view method, std::string_view stored_url, const Parameters& params,
                 const http::OriginBound* credentials) {
  static const std::vector<http::NameValue> kNone;
  log_info_with(kTarget, [&](std::string& out) {
    out += "call api, method: ";
    out += method;
    out += " ,url:  ";
    if (credentials == nullptr) {
      out += http::mask_url_password(stored_url);
    } else {
      out += http::mask_url_password(http::mask_bound_query(stored_url, *credentials));
    }
    out += ", header:";
    append_debug_map(out, params.header, true, credentials ? credentials->headers : kNone, true);
    out += ", query: ";
    append_debug_map(out, params.query, false, credentials ? credentials->query : kNone, false);
    out += ", body: ";
    append_debug_map(out, params.body, false, kNone, false);
  });
}

void log_outcome(const http::Outcome& outcome) {
  log_info_with(kTarget, [&outcome](std::string& out) {
    out += "call api res: ";
    std::visit([&out](const auto& result) { result.append_debug(out); }, outcome);
  });
}

}  // namespace veltrane::call_log
