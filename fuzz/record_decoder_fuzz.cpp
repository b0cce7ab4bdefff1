// decode_record_stream<Api> over any store-file text: never crashes; errors
// name their position; every record it yields survives the trip through its
// generic value (as add_or_update_api decodes it) unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api.h"
#include "fuzz_check.h"
#include "json/json.h"
#include "json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  veltrane::Result<void> decoded =
      veltrane::json::decode_record_stream<veltrane::Api>(text, [](veltrane::Api&& api) {
        veltrane::json::Value value = veltrane::to_value(api);
        auto again = veltrane::json::decode_record<veltrane::Api>(value);
        FUZZ_CHECK(again.ok(), "a record's value decodes as a record");
        FUZZ_CHECK(veltrane::to_value(*again) == value, "a record's value decodes to itself");
      });
  if (!decoded) {
    FUZZ_CHECK(decoded.error().message.find(" at line ") != std::string::npos,
               "a decoder error names its position");
  }
  return 0;
}
