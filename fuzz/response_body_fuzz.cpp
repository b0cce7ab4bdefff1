// The path of a response body into a tool result, as the server takes it:
// write_canonical rewrites the body's text compactly (keys sorted) without
// building a value, and the result text is embedded in the reply by
// write_string. Differential against the tree path: write_canonical appends
// exactly what write_compact(parse(text)) appends, accepts and refuses the
// same texts with the same messages, and leaves its output as it was when it
// refuses. quoted_size is what write_string appends, and the embedded string
// reads back as exactly the result text, which reads back as the body's value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = veltrane::json;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string before = "[";  // output already holding bytes
  std::string canonical = before;
  veltrane::Result<void> rewritten = json::write_canonical(canonical, body);
  veltrane::Result<json::Value> value = json::parse(body);
  FUZZ_CHECK(rewritten.ok() == value.ok(), "write_canonical accepts what parse accepts");
  if (!value) {  // answered "error decoding response body"
    FUZZ_CHECK(rewritten.error().message == value.error().message, "the same error message");
    FUZZ_CHECK(canonical == before, "a refused text leaves the output as it was");
    return 0;
  }
  std::string compact = before;
  json::write_compact(compact, *value);
  FUZZ_CHECK(canonical == compact, "write_canonical(text) equals write_compact(parse(text))");

  std::string_view text = std::string_view(canonical).substr(before.size());
  std::string embedded;
  json::write_string(embedded, text);
  FUZZ_CHECK(embedded.size() == json::quoted_size(text),
             "quoted_size is what write_string appends");
  veltrane::Result<json::Value> unquoted = json::parse(embedded);
  FUZZ_CHECK(unquoted.ok() && unquoted->is_string(), "the result text is one JSON string");
  FUZZ_CHECK(unquoted->get_ref<const std::string&>() == text, "the string holds the text exactly");
  veltrane::Result<json::Value> reread = json::parse(text);
  FUZZ_CHECK(reread.ok() && *reread == *value, "the text reads back as the body's value");
  return 0;
}
