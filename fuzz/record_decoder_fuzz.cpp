// Any store-file text read as a list of Api records (json::RecordListDecoder):
// never crashes; errors name their position; every record it yields survives
// the trip through its generic value (as add_or_update_api decodes it)
// unchanged. Read as texts
// (ApiText, as the catalogue loads a file), the same text gives the same
// records, as the texts of their values, or the same error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "json/json.h"
#include "json/record.h"
#include "record/api.h"
#include "support/record_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<veltrane::ApiText> from_values;
  veltrane::Result<void> decoded =
      veltrane::test::decode_record_stream<veltrane::Api>(text, [&](veltrane::Api&& api) {
        veltrane::json::Value value = veltrane::to_value(api);
        auto again = veltrane::json::decode_record<veltrane::Api>(value);
        FUZZ_CHECK(again.ok(), "a record's value decodes as a record");
        FUZZ_CHECK(veltrane::to_value(*again) == value, "a record's value decodes to itself");
        veltrane::to_text(api, from_values.emplace_back());
      });
  if (!decoded) {
    FUZZ_CHECK(decoded.error().message.find(" at line ") != std::string::npos,
               "a decoder error names its position");
  }
  size_t records = 0;
  veltrane::ApiText texts;
  veltrane::Result<void> read =
      veltrane::test::decode_record_stream_into(text, texts, [&](veltrane::ApiText& record) {
        FUZZ_CHECK(records < from_values.size(), "texts are read only of records read as values");
        FUZZ_CHECK(record == from_values[records], "a record's texts are its values'");
        ++records;
      });
  FUZZ_CHECK(read.ok() == decoded.ok(), "a text reads as texts when it reads as values");
  if (!read) FUZZ_CHECK(read.error().message == decoded.error().message, "the same error");
  FUZZ_CHECK(records == from_values.size(), "as many records as texts as values");
  return 0;
}
