// Secrets: the values that an exchange must never show (the values an
// origin's entry binds, the password of a URL), and where they stand in a
// text.
//
// A value stands in a text in any of its forms, byte by byte: as it is,
// percent-encoded ("%XX", hex digits of either case, to any depth: "%2541"
// is "A" encoded twice), and form-encoded (a space as "+", so also "%2B",
// "%252B"...). Every encoder writes one of these or a mix of them, so a key
// copied into another URL's query ("?return_to=https%3A%2F%2F...%3Fappid%3DKEY")
// is found as surely as the key itself.
//
// Values shorter than kMinSecretBytes are not taken: a "2" or a "v1" bound
// beside a key is no secret, and masking it would wreck every port number
// and path in sight.
//
// A plain value; its const members are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/origin.h"

namespace veltrane::http {

inline constexpr std::size_t kMinSecretBytes = 4;

// Written in place of every form of a secret.
inline constexpr std::string_view kSecretMask = "***";

class Secrets {
 public:
  // Takes `value` (once; nothing when shorter than kMinSecretBytes).
  void add(std::string_view value);
  // The values of `bound`'s headers and query parameters; a header value
  // "SCHEME CREDENTIALS" ("Bearer <token>", "Basic <base64>") gives its
  // credentials alone too.
  void add_bound(const OriginBound& bound);
  // The password of the URL text `url` (url.h url_password), when it has one.
  void add_url_password(std::string_view url);

  bool empty() const { return values_.empty(); }

  // Whether a form of a value stands in `text`; with `ignore_case`, letters
  // match in either case (a host name is lower-cased by parsing).
  bool found_in(std::string_view text, bool ignore_case = false) const;
  // `text` with each form of a value written as kSecretMask; where forms of
  // several values start at one place, the longest is masked.
  std::string masked(std::string_view text) const;
  // The same, in place; no copy when nothing is found.
  void mask(std::string& text) const;

 private:
  // The length of the longest form of a value that starts at text[at], 0
  // when none does.
  std::size_t longest_at(std::string_view text, std::size_t at, bool ignore_case) const;

  std::vector<std::string> values_;
  // The bytes that a form of some value can start with, in either case: a
  // text is scanned with one look-up per byte.
  std::array<bool, 256> starts_{};
};

}  // namespace veltrane::http
