// Parameters: a stored-API call's arguments, split by where they travel
// (the record's requestParam positions), and the rules that every reader of
// those positions shares: which positions there are, and the text of a
// scalar argument. Made by api_invoker's extract_parameters, read by the
// request it builds and by call_log's request line; header_arguments and
// the catalogue's check and add read the positions too. Plain values and
// pure functions; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace veltrane {

// Argument name -> value, for one position.
using ParameterMap = std::map<std::string, json::Value>;

// Where a requestParam descriptor sends its argument: "url" the query,
// "body" the body, "header" a header, "path" the URL path's {NAME}
// placeholder, "form" a pair of a form-urlencoded body. Names compare
// exactly; any other position (or none) routes nothing.
enum class Position { kQuery, kBody, kHeader, kPath, kForm, kNone };
Position position_of(std::string_view position);

// The positions' names, as requestParam spells them.
inline constexpr std::string_view kPositionNames = R"("url", "body", "header", "path", "form")";

// Path parameter name -> the call's argument, nothing when the call has
// none: every descriptor of position "path" has an entry.
using PathArguments = std::map<std::string, std::optional<json::Value>>;

struct Parameters {
  ParameterMap query;
  // The body's members: the arguments of positions "body" and "form".
  ParameterMap body;
  ParameterMap header;
  PathArguments path;
  // The record has a descriptor of position "form": the body goes as
  // application/x-www-form-urlencoded pairs instead of a JSON object.
  bool form = false;
};

// The text of a scalar argument in a query, a path or a form: a string as
// it is, a boolean or a number as its JSON text ("true", "5", "2.5",
// "1.0"); nothing for null, arrays and objects.
std::optional<std::string> scalar_text(const json::Value& value);

// Whether `request_param` has descriptors of both positions "body" and
// "form": a request has one body, so records are refused so.
bool routes_body_and_form(const std::optional<json::Value>& request_param);

// Calls visit(name, position, index) for each descriptor of the record's
// requestParam (`request_param`, any value or none): its "name" and
// "position" texts ("" when missing or not a string) and its place from 1.
// Nothing when requestParam is no array.
template <class Visit>
void for_each_descriptor(const std::optional<json::Value>& request_param, Visit&& visit) {
  if (!request_param || !request_param->is_array()) return;
  size_t index = 0;
  for (const json::Value& descriptor : *request_param) {
    ++index;
    auto text = [&descriptor](const char* key) -> std::string_view {
      if (!descriptor.is_object()) return {};
      auto it = descriptor.find(key);
      if (it == descriptor.end() || !it->is_string()) return {};
      return it->get_ref<const std::string&>();
    };
    visit(text("name"), text("position"), index);
  }
}

}  // namespace veltrane
