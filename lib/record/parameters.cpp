#include "record/parameters.h"

#include <cstdint>

namespace veltrane {

Position position_of(std::string_view position) {
  if (position == "url") return Position::kQuery;
  if (position == "body") return Position::kBody;
  if (position == "header") return Position::kHeader;
  if (position == "path") return Position::kPath;
  if (position == "form") return Position::kForm;
  return Position::kNone;
}

std::optional<std::string> scalar_text(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string: return value.get_ref<const std::string&>();
    case json::Value::value_t::boolean: return std::string(value.get<bool>() ? "true" : "false");
    case json::Value::value_t::number_integer: return std::to_string(value.get<int64_t>());
    case json::Value::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
    case json::Value::value_t::number_float: {
      std::string text;
      json::write_double(text, value.get<double>());
      return text;
    }
    default: return std::nullopt;
  }
}

bool routes_body_and_form(const std::optional<json::Value>& request_param) {
  bool body = false;
  bool form = false;
  for_each_descriptor(request_param, [&](std::string_view, std::string_view position, size_t) {
    body = body || position_of(position) == Position::kBody;
    form = form || position_of(position) == Position::kForm;
  });
  return body && form;
}

}  // namespace veltrane
