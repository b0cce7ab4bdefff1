/*
 * Renders a call's arguments and outcome as log text. A recursive printer turns JSON values into
 * their debug form, a map printer lays out one position's arguments with the credentials' entries
 * in place, and the request line joins three such maps behind the method and URL. The request line
 * passes the call's secrets down through these printers, while debug_value and debug_map pass null
 * and so print without masking secrets. Everything appends to one string, so the order of calls is
 * the order of the text.
 */
#include "invoke/internal/call_log.h"


#include "common/log.h"
#include "common/text.h"
#include "http/secrets.h"

namespace veltrane::call_log {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_service";

// Appends `text` quoted as the log lines quote text, every form of a secret
// in it (null: none) masked first, before quoting could change its bytes.
void append_quoted(std::string& out, std::string_view text, const http::Secrets* secrets) {
  if (secrets == nullptr) return append_debug_quoted(out, text);
  append_debug_quoted(out, secrets->masked(text));
}

// Declared ahead because objects and values print each other recursively.
void append_debug_value(std::string& out, const json::Value& value, const http::Secrets* secrets);

void append_debug_members(std::string& out, const json::Value& object,
                          const http::Secrets* secrets) {
  out += '{';
  bool first = true;
  for (const auto& [key, member] : object.items()) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key, secrets);
    out += ": ";
    append_debug_value(out, member, secrets);
  }
  out += '}';
}

void append_debug_value(std::string& out, const json::Value& value, const http::Secrets* secrets) {
  switch (value.type()) {
    case json::Value::value_t::null: out += "Null"; break;
    case json::Value::value_t::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      break;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: {
      // A secret made of digits may arrive as a JSON number, so the number's text is masked before
      // it is wrapped: 2.5 gives Number(2.5), a matching secret gives its mask inside the
      // parentheses.
      std::string number;
      json::write_compact(number, value);
      out += "Number(";
      out += secrets != nullptr ? secrets->masked(number) : number;
      out += ')';
      break;
    }
    case json::Value::value_t::string:
      out += "String(";
      append_quoted(out, value.get_ref<const std::string&>(), secrets);
      out += ')';
      break;
    case json::Value::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_debug_value(out, element, secrets);
      }
      out += ']';
      break;
    }
    case json::Value::value_t::object:
      out += "Object ";
      append_debug_members(out, value, secrets);
      break;
    default:  // binary / discarded: never produced by our reader
      out += "Null";
      break;
  }
}

}  // namespace

std::string debug_value(const json::Value& value) {
  std::string out;
  append_debug_value(out, value, nullptr);
  return out;
}

namespace {

// Writes `map`, the arguments of `position`, in debug form; with
// `credentials`, the headers or query parameters they bind stand in place of
// the entries of those names (OriginBound's rule), after the others, their
// values masked; every form of a secret (null: none) is masked.
void append_debug_map(std::string& out, const ParameterMap& map, bool masked,
                      const http::OriginBound* credentials, Position position,
                      const http::Secrets* secrets) {
  // Stays null for body arguments and for a call without credentials. is_bound dereferences
  // `credentials`, so it may run only after `bound` has been found non-null.
  const std::vector<http::NameValue>* bound = nullptr;
  if (credentials != nullptr && position == Position::kHeader) bound = &credentials->headers;
  if (credentials != nullptr && position == Position::kQuery) bound = &credentials->query;
  auto is_bound = [&](std::string_view name) {
    return position == Position::kHeader ? credentials->binds_header(name)
                                         : credentials->binds_query(name);
  };
  out += '{';
  bool first = true;
  // Both loops below share this lambda and its `first`, so the separator stays right even when
  // every argument was skipped and a bound entry opens the map.
  auto begin_entry = [&out, &first, secrets](std::string_view key) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key, secrets);
    out += ": ";
  };
  for (const auto& [key, value] : map) {
    // Skipping here keeps a bound name from showing twice. With "key" bound, the query arguments
    // key=x and q=y print as {"q": String("y"), "key": "***"}.
    if (bound != nullptr && is_bound(key)) continue;
    begin_entry(key);
    if (masked) {
      // The mask brings its own quotes, so it is appended raw.
      out += kHeaderValueMask;
    } else {
      append_debug_value(out, value, secrets);
    }
  }
  if (bound != nullptr) {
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
  // With null credentials nothing is bound, so the position passed here has no effect.
  append_debug_map(out, map, masked, nullptr, Position::kBody, nullptr);
  return out;
}

// Reads none of the members that take_http_request moves out (url, headers, body,
// allowed_origins).
void log_request(const call_request::CallRequest& call) {
  const Parameters& params = call.params;
  const http::OriginBound* credentials = call.bound();
  const http::Secrets* secrets = call.secrets ? &*call.secrets : nullptr;
  log_info_with(kTarget, [&](std::string& out) {
    out += "call api, method: ";
    out += call.method;
    out += " ,url:  ";
    // Already masked by mask_for_log when the request was built, so it goes out unquoted and
    // without another pass.
    out += call.logged_url;
    out += ", header:";
    // Header values are hidden whole; query and body values stay readable except where a secret
    // stands in them or an entry binds the name.
    append_debug_map(out, params.header, true, credentials, Position::kHeader, secrets);
    out += ", query: ";
    append_debug_map(out, params.query, false, credentials, Position::kQuery, secrets);
    out += ", body: ";
    append_debug_map(out, params.body, false, credentials, Position::kBody, secrets);
  });
}

void log_outcome(const http::Outcome& outcome) {
  log_info_with(kTarget, [&outcome](std::string& out) {
    out += "call api res: ";
    // Each alternative of the outcome must offer append_debug(std::string&), which writes that
    // side's own text.
    std::visit([&out](const auto& result) { result.append_debug(out); }, outcome);
  });
}

}  // namespace veltrane::call_log
