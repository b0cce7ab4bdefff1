// The pretty layout of a generic value, written the plain way (a tree walk)
// for tests to check the writers of that layout against: two spaces per
// level, "[]" and "{}" for empty containers, `"key": value`, scalars as
// write_compact writes them, no final line feed.
#pragma once

#include <string>

#include "json/json.h"

namespace veltrane::test {

// Appends `value` in the pretty layout; `level` is the nesting level of the
// line on which the value starts (0 at top level).
inline void write_pretty(std::string& out, const json::Value& value, int level = 0) {
  const bool array = value.is_array();
  if (!array && !value.is_object()) {
    json::write_compact(out, value);
    return;
  }
  if (value.empty()) {
    out += array ? "[]" : "{}";
    return;
  }
  out += array ? '[' : '{';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(static_cast<size_t>(level + 1) * 2, ' ');
    if (!array) {
      json::write_string(out, it.key());
      out += ": ";
    }
    write_pretty(out, *it, level + 1);
  }
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
  out += array ? ']' : '}';
}

}  // namespace veltrane::test
