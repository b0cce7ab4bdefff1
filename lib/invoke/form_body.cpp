/*
 * Flattens arguments into form pairs by a depth-first walk that lengthens the name at each level
 * and gives up at the first value without a text form.
 */
#include "invoke/internal/form_body.h"

#include "http/url.h"

namespace veltrane::form_body {
namespace {

// Appends the pairs of `value` under `name`; false at a null.
bool append_value(std::string& body, const std::string& name, const json::Value& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!append_value(body, name + "[" + key + "]", member)) return false;
    }
    return true;
  }
  if (value.is_array()) {
    size_t index = 0;
    for (const json::Value& element : value) {
      const bool nested = element.is_array() || element.is_object();
      if (!append_value(body, nested ? name + "[" + std::to_string(index) + "]" : name, element)) {
        return false;
      }
      // Scalars count too, though their names carry no index: x = [1, {"a": 2}] gives the pairs x
      // = 1 and x[1][a] = 2.
      ++index;
    }
    return true;
  }
  std::optional<std::string> text = scalar_text(value);
  if (!text) return false;
  http::append_form_pair(body, name, *text);
  return true;
}

}  // namespace

std::optional<std::string> encode(const ParameterMap& members) {
  std::string body;
  for (const auto& [name, value] : members) {
    // Pairs already written are dropped with the local body.
    if (!append_value(body, name, value)) return std::nullopt;
  }
  return body;
}

}  // namespace veltrane::form_body
