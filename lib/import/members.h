// members: the members of an API description's objects, read where a
// document may leave them out or give them another type than it should.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace veltrane::openapi {

// The string member `key` of `node`; "" when `node` is no object, or the
// member is missing or no string. The view lives as long as `node`.
std::string_view string_member(const json::Value& node, std::string_view key);

// The text of a scalar that YAML may have typed: a string as it is, a
// number or boolean as its JSON text (`version: 1.0` is "1.0", `default:
// 8443` "8443"); "" for anything else.
std::string scalar_text(const json::Value& value);

// The scalar_text of member `key` of `node`; "" when there is none.
std::string scalar_member(const json::Value& node, std::string_view key);

// Whether member `key` of `node` is true.
bool is_true(const json::Value& node, std::string_view key);

}  // namespace veltrane::openapi
