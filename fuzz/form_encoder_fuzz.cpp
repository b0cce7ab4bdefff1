// http::append_form_pair with any name and value: the pair is appended after
// the existing query (joined by "&" when that is not empty), uses only the
// form-urlencoded alphabet, and decodes back to the name and the value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/url.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the encoder writes
}

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

// The bytes that `encoded` stands for; nothing when it holds a byte outside
// the encoder's alphabet or a malformed escape.
std::optional<std::string> form_decode(std::string_view encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (is_kept(c)) {
      out += c;
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < encoded.size() && hex_digit(encoded[i + 1]) >= 0 &&
               hex_digit(encoded[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(encoded[i + 1]) * 16 + hex_digit(encoded[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::string query = input.ConsumeBool() ? "x=1" : "";
  const std::string before = query;
  std::string name = input.ConsumeRandomLengthString(256);
  std::string value = input.ConsumeRemainingBytesAsString();

  veltrane::http::append_form_pair(query, name, value);
  std::string_view pair(query);
  FUZZ_CHECK(pair.substr(0, before.size()) == before, "the existing query is kept");
  pair.remove_prefix(before.size());
  if (!before.empty()) {
    FUZZ_CHECK(!pair.empty() && pair[0] == '&', "pairs are joined with &");
    pair.remove_prefix(1);
  }
  size_t equals = pair.find('=');
  FUZZ_CHECK(equals != std::string_view::npos, "a pair holds =");
  std::optional<std::string> decoded_name = form_decode(pair.substr(0, equals));
  std::optional<std::string> decoded_value = form_decode(pair.substr(equals + 1));
  FUZZ_CHECK(decoded_name.has_value() && decoded_value.has_value(),
             "only letters, digits, *-._, + and %XX are written");
  FUZZ_CHECK(*decoded_name == name, "the name decodes back");
  FUZZ_CHECK(*decoded_value == value, "the value decodes back");
  return 0;
}
