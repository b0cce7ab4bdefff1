/*
 * Builds both log lines by appending to the string that log_info_with hands to a callback. JSON
 * values are written by two functions that call each other for nested data; append_debug_map uses
 * them to write whole parameter maps and decides which entries are masked or replaced by
 * credentials. log_request joins the method, the masked URL and the three maps, while log_outcome
 * leaves the text to the outcome's own type. No state is kept between calls.
 */
#include "call_log.h"

#include "common/log.h"
#include "common/text.h"
#include "http/url.h"

namespace veltrane::call_log {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_service";

// Declared ahead because objects and values write each other: a member's value may itself be an
// object.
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

// Recurses once per nesting level, so the stack used grows with the depth of the value.
// {"a":[1,"x"]} comes out as Object {"a": Array [Number(1), String("x")]}.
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

// Which parameters of a request a map holds, and so which of its credentials
// stand in it.
enum class Position { kHeader, kQuery, kBody };

// Writes `map` in debug form; with `credentials`, those of `position` stand
// in place of the entries they bind (OriginBound's rule), after the others,
// their values masked.
void append_debug_map(std::string& out, const ParameterMap& map, bool masked,
                      const http::OriginBound* credentials, Position position) {
  // Stays null without credentials and for the body, which has no credentials to bind. is_bound
  // dereferences `credentials`, so it may be called only when `bound` is set.
  const std::vector<http::NameValue>* bound = nullptr;
  if (credentials != nullptr && position == Position::kHeader) bound = &credentials->headers;
  if (credentials != nullptr && position == Position::kQuery) bound = &credentials->query;
  auto is_bound = [&](std::string_view name) {
    return position == Position::kHeader ? credentials->binds_header(name)
                                         : credentials->binds_query(name);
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
    // The argument's own value is not logged; its name is written from the credentials below.
    // Query arguments a=1 and key="x" with a bound "key" give {"a": Number(1), "key": "***"}.
    if (bound != nullptr && is_bound(key)) continue;
    begin_entry(key);
    if (masked) {
      out += kHeaderValueMask;
    } else {
      append_debug_value(out, value);
    }
  }
  if (bound != nullptr) {
    // Masked whatever `masked` says, because log_request passes false for the query map.
    for (const http::NameValue& entry : *bound) {
      begin_entry(entry.name);
      out += kHeaderValueMask;
    }
  }
  out += '}';
}

}  // namespace

std::string debug_map(const ParameterMap& map, bool masked) {
  std::string out;
  // Without credentials `bound` stays null at every position, so the position given here has no
  // effect.
  append_debug_map(out, map, masked, nullptr, Position::kBody);
  return out;
}

void log_request(std::string_view method, std::string_view stored_url, const Parameters& params,
                 const http::OriginBound* credentials) {
  log_info_with(kTarget, [&](std::string& out) {
    out += "call api, method: ";
    out += method;
    out += " ,url:  ";
    if (credentials == nullptr) {
      out += http::mask_url_password(stored_url);
    } else {
      // Two maskings apply in turn: the values of bound query parameters, then the password in the
      // resulting text.
      out += http::mask_url_password(http::mask_bound_query(stored_url, *credentials));
    }
    out += ", header:";
    append_debug_map(out, params.header, true, credentials, Position::kHeader);
    out += ", query: ";
    append_debug_map(out, params.query, false, credentials, Position::kQuery);
    out += ", body: ";
    append_debug_map(out, params.body, false, credentials, Position::kBody);
  });
}

void log_outcome(const http::Outcome& outcome) {
  log_info_with(kTarget, [&outcome](std::string& out) {
    out += "call api res: ";
    // Every alternative of the outcome must offer append_debug(std::string&), or this does not
    // compile.
    std::visit([&out](const auto& result) { result.append_debug(out); }, outcome);
  });
}

}  // namespace veltrane::call_log
