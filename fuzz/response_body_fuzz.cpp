// The path of a response body into a tool result: the body is read with
// json::parse, written compact (keys sorted) as the result text, and that text
// is embedded in the reply as a JSON string. Never crashes; the embedded
// string reads back as exactly the compact text, which reads back as the
// body's value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  veltrane::Result<veltrane::json::Value> value = veltrane::json::parse(body);
  if (!value) return 0;  // answered "error decoding response body"

  std::string text;
  veltrane::json::write_compact(text, *value);
  std::string embedded;
  veltrane::json::write_string(embedded, text);

  veltrane::Result<veltrane::json::Value> unquoted = veltrane::json::parse(embedded);
  FUZZ_CHECK(unquoted.ok() && unquoted->is_string(), "the result text is one JSON string");
  FUZZ_CHECK(unquoted->get_ref<const std::string&>() == text, "the string holds the text exactly");
  veltrane::Result<veltrane::json::Value> reread = veltrane::json::parse(text);
  FUZZ_CHECK(reread.ok() && *reread == *value, "the text reads back as the body's value");
  return 0;
}
