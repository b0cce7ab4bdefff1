// Parameters: a stored-API call's arguments, split by where they travel
// (the record's requestParam positions "url", "body" and "header"). Made by
// api_invoker's extract_parameters, read by the request it builds and by
// call_log's request line. A plain value.
#pragma once

#include <map>
#include <string>

#include "json/json.h"

namespace veltrane {

// Argument name -> value, for one position.
using ParameterMap = std::map<std::string, json::Value>;

struct Parameters {
  ParameterMap query;
  ParameterMap body;
  ParameterMap header;
};

}  // namespace veltrane
