// JSON helpers for tests: parse a literal the test itself wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace veltrane::test {

// Parses `text`; a text that does not parse fails the current test and
// yields null.
inline json::Value parse_or_fail(const std::string& text) {
  Result<json::Value> value = json::parse(text);
  if (!value) ADD_FAILURE() << "bad test JSON: " << text << ": " << value.error().message;
  return value ? *value : json::Value();
}

}  // namespace veltrane::test
