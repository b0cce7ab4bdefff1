// yaml::parse on any bytes: never crashes, never recurses past its limits;
// errors name their position; an accepted value is one the JSON reader
// takes back (valid UTF-8, no deeper than json::kMaxDepth, numbers JSON can
// hold) as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "import/yaml.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  veltrane::Result<veltrane::json::Value> value = veltrane::yaml::parse(text);
  if (!value) {
    const std::string& message = value.error().message;
    FUZZ_CHECK(message.find(" at line ") != std::string::npos ||
                   message.find(" at byte ") != std::string::npos,
               "a reader error names its position");
    return 0;
  }
  const std::string compact = veltrane::json::to_compact(*value);
  veltrane::Result<veltrane::json::Value> again = veltrane::json::parse(compact);
  FUZZ_CHECK(again.ok(), "the value reads back as JSON");
  FUZZ_CHECK(*again == *value, "the value reads back as itself");
  return 0;
}
