// http::parse_url on any text: never crashes; an http(s) URL's host holds no
// upper-case ASCII letter (other schemes keep an opaque host as written), and
// a serialised URL parses again to the same text (serialisation is a fixed
// point).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<veltrane::http::Url> url = veltrane::http::parse_url(text);
  if (!url) return 0;
  if (url->scheme == "http" || url->scheme == "https") {
    for (char c : url->host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "an http(s) host is lower case");
  }

  std::string serialized = url->serialize();
  std::optional<veltrane::http::Url> again = veltrane::http::parse_url(serialized);
  FUZZ_CHECK(again.has_value(), "a serialised URL parses");
  FUZZ_CHECK(again->serialize() == serialized, "re-parsing a serialised URL gives the same text");
  return 0;
}
