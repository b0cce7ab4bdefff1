// http::parse_url on any text, and http::join_url of the text to an http
// base (a redirect's Location): never crashes; an http(s) URL's host holds no
// upper-case ASCII letter (other schemes keep an opaque host as written), and
// a serialised URL parses again to the same text (serialisation is a fixed
// point), whether it was parsed or joined.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/url.h"

namespace {

using veltrane::http::Url;

void check_url(const Url& url) {
  if (url.scheme == "http" || url.scheme == "https") {
    for (char c : url.host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "an http(s) host is lower case");
  }
  std::string serialized = url.serialize();
  std::optional<Url> again = veltrane::http::parse_url(serialized);
  FUZZ_CHECK(again.has_value(), "a serialised URL parses");
  FUZZ_CHECK(again->serialize() == serialized, "re-parsing a serialised URL gives the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<Url> url = veltrane::http::parse_url(text)) check_url(*url);

  static const Url base = *veltrane::http::parse_url("https://u:p@h.example:8443/a/b/c?q#f");
  if (std::optional<Url> joined = veltrane::http::join_url(base, text)) check_url(*joined);
  return 0;
}
