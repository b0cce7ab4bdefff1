// path_params on any stored path and value: the placeholders it finds lie
// in the path as %7B...%7D; filling them all with the value either refuses
// (the path untouched) or gives a path that reads back as itself at the
// same origin, with no query or fragment of its own.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "http/url.h"
#include "invoke/path_params.h"

namespace {

bool is_brace(std::string_view text, char letter) {
  return text.size() == 3 && text[0] == '%' && text[1] == '7' && (text[2] | 0x20) == letter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string stored = "https://h.test/" + input.ConsumeRandomLengthString(256);
  const std::string value = input.ConsumeRemainingBytesAsString();
  std::optional<veltrane::http::Url> url = veltrane::http::parse_url(stored);
  if (!url) return 0;

  veltrane::PathArguments arguments;
  for (const veltrane::path_params::Placeholder& p :
       veltrane::path_params::placeholders(url->path)) {
    FUZZ_CHECK(p.end >= p.begin + 7 && p.end <= url->path.size(), "a placeholder lies in the path");
    const std::string_view path(url->path);
    FUZZ_CHECK(is_brace(path.substr(p.begin, 3), 'b') && is_brace(path.substr(p.end - 3, 3), 'd'),
               "a placeholder is %7B...%7D");
    FUZZ_CHECK(!p.name.empty(), "a placeholder names something");
    arguments[p.name] = veltrane::json::Value(value);
  }
  const veltrane::http::Url before = *url;
  std::optional<std::string> error = veltrane::path_params::fill(url->path, arguments);
  if (error) {
    FUZZ_CHECK(url->path == before.path, "a refusal leaves the path as it was");
    return 0;
  }
  const std::string filled = url->serialize();
  std::optional<veltrane::http::Url> again = veltrane::http::parse_url(filled);
  FUZZ_CHECK(again.has_value(), "the filled URL parses");
  FUZZ_CHECK(
      again->scheme == before.scheme && again->host == before.host && again->port == before.port,
      "the origin is the stored one");
  FUZZ_CHECK(again->query == before.query && again->fragment == before.fragment,
             "no query or fragment comes from a value");
  FUZZ_CHECK(again->path == url->path, "the filled path reads back as itself");
  return 0;
}
