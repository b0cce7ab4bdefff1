// Parameters: a stored-API call's arguments, split by where they travel
// (the record's requestParam positions "url", "body" and "header"). Made by
// api_invoker's extract_parameters, read by the request it builds and by
// call_log's request line. A plain value; and how a requestParam descriptor
// is read.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "json/json.h"

namespace veltrane {

// Argument name -> value, for one position.
using ParameterMap = std::map<std::string, json::Value>;

struct Parameters {
  ParameterMap query;
  ParameterMap body;
  ParameterMap header;
};

// The text of a requestParam descriptor's `key` ("name", "position"); ""
// when the descriptor is no object or the key is missing or no string.
inline std::string_view descriptor_text(const json::Value& descriptor, const char* key) {
  if (!descriptor.is_object()) return {};
  auto it = descriptor.find(key);
  if (it == descriptor.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace veltrane
