// Host names beyond ASCII: the domain-to-ASCII step of URL parsing, UTS #46
// non-transitional processing through libidn2 ("bücher.example" ->
// "xn--bcher-kva.example"). libidn2 is loaded with dlopen on the first call,
// so a process that never meets such a name never loads it. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::http {

// The ASCII form of `domain` (UTF-8, percent-decoded), or nullopt when IDNA
// refuses it (malformed UTF-8, a disallowed code point, an invalid label) or
// libidn2 cannot be loaded.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace veltrane::http
