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

std::string debug_map(const ParameterMap& map, bool masked) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, key);
    out += ": ";
    if (masked) {
      out += kHeaderValueMask;
    } else {
      append_debug_value(out, value);
    }
  }
  out += '}';
  return out;
}

void log_request(std::string_view method, std::string_view stored_url, const Parameters& params) {
  std::string line = "call api, method: ";
  line += method;
  line += " ,url:  ";
  line += http::mask_url_password(stored_url);
  line += ", header:" + debug_map(params.header, /*masked=*/true);
  line += ", query: " + debug_map(params.query);
  line += ", body: " + debug_map(params.body);
  log_info(kTarget, line);
}

void log_outcome(const http::Outcome& outcome) {
  if (const auto* error = std::get_if<http::HttpError>(&outcome)) {
    log_info(kTarget, "call api res: " + error->debug());
  } else {
    log_info(kTarget, "call api res: " + std::get<http::Response>(outcome).debug());
  }
}

}  // namespace veltrane::call_log
