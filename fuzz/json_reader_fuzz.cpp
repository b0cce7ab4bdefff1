// json::parse on any bytes: never crashes; what it accepts is valid UTF-8,
// and the compact text of the value reads back as the same value and writes
// again as the same text. Watching for repeated keys changes nothing read,
// and the compact text repeats none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  veltrane::Result<veltrane::json::Value> value = veltrane::json::parse(text);
  static constexpr std::string_view kPath[] = {"a"};
  veltrane::json::RepeatedKeys repeated{kPath, {}};
  veltrane::Result<veltrane::json::Value> watched = veltrane::json::parse(text, repeated);
  FUZZ_CHECK(watched.ok() == value.ok(), "watching accepts what parse accepts");
  if (!value) {
    FUZZ_CHECK(watched.error().message == value.error().message, "with the same error");
    FUZZ_CHECK(value.error().message.find(" at line ") != std::string::npos,
               "a reader error names its position");
    return 0;
  }
  FUZZ_CHECK(veltrane::json::is_valid_utf8(text), "accepted text is valid UTF-8");
  FUZZ_CHECK(*watched == *value, "watching reads the same value");

  std::string compact;
  veltrane::json::write_compact(compact, *value);
  veltrane::Result<veltrane::json::Value> again = veltrane::json::parse(compact, repeated);
  FUZZ_CHECK(again.ok(), "compact text reads back");
  FUZZ_CHECK(repeated.keys.empty(), "compact text repeats no key");
  FUZZ_CHECK(*again == *value, "compact text reads back as the same value");
  std::string compact_again;
  veltrane::json::write_compact(compact_again, *again);
  FUZZ_CHECK(compact_again == compact, "compact text is stable");
  return 0;
}
