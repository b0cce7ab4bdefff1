#include "http/secrets.h"

#include <algorithm>

#include "http/url.h"

namespace veltrane::http {
namespace {

unsigned char folded(unsigned char c, bool ignore_case) {
  return ignore_case && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `c` (as written, or decoded from %XX) stands for the byte `b`.
bool stands_for(unsigned char c, unsigned char b, bool ignore_case) {
  return folded(c, ignore_case) == folded(b, ignore_case) || (b == ' ' && c == '+');
}

// The length of the form of byte `b` that starts at text[at]: the byte, or
// "%" then "25" any number of times then the hex digits of the byte (or, for
// a space, of "+"); 0 when none does.
size_t form_length(std::string_view text, size_t at, unsigned char b, bool ignore_case) {
  if (at >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[at]);
  if (stands_for(c, b, ignore_case)) return 1;
  if (c != '%') return 0;
  for (size_t i = at + 1; i + 1 < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return 0;
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    if (stands_for(decoded, b, ignore_case)) return i + 2 - at;
    if (decoded != '%') return 0;
  }
  return 0;
}

// The length of the form of `value` that starts at text[at], 0 when none.
size_t value_length(std::string_view text, size_t at, std::string_view value, bool ignore_case) {
  size_t end = at;
  for (char b : value) {
    const size_t length = form_length(text, end, static_cast<unsigned char>(b), ignore_case);
    if (length == 0) return 0;
    end += length;
  }
  return end - at;
}

}  // namespace

void Secrets::add(std::string_view value) {
  if (value.size() < kMinSecretBytes) return;
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  values_.emplace_back(value);
  const auto first = static_cast<unsigned char>(value.front());
  starts_[first] = true;
  starts_[folded(first, true)] = true;
  if (first >= 'a' && first <= 'z') starts_[first - 'a' + 'A'] = true;
  if (first == ' ') starts_['+'] = true;
  starts_['%'] = true;
}

void Secrets::add_bound(const OriginBound& bound) {
  for (const NameValue& header : bound.headers) {
    add(header.value);
    const size_t space = header.value.find(' ');
    if (space != std::string::npos && is_token(std::string_view(header.value).substr(0, space))) {
      std::string_view credentials = std::string_view(header.value).substr(space + 1);
      while (!credentials.empty() && credentials.front() == ' ') credentials.remove_prefix(1);
      add(credentials);
    }
  }
  for (const NameValue& param : bound.query) add(param.value);
}

void Secrets::add_url_password(std::string_view url) { add(url_password(url)); }

size_t Secrets::longest_at(std::string_view text, size_t at, bool ignore_case) const {
  const auto c = static_cast<unsigned char>(text[at]);
  if (!starts_[c]) return 0;
  size_t longest = 0;
  for (const std::string& value : values_) {
    const auto first = static_cast<unsigned char>(value.front());
    if (c != '%' && !stands_for(c, first, ignore_case)) continue;
    longest = std::max(longest, value_length(text, at, value, ignore_case));
  }
  return longest;
}

bool Secrets::found_in(std::string_view text, bool ignore_case) const {
  if (values_.empty()) return false;
  for (size_t at = 0; at < text.size(); ++at) {
    if (longest_at(text, at, ignore_case) != 0) return true;
  }
  return false;
}

std::string Secrets::masked(std::string_view text) const {
  std::string out;
  size_t copied = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t length = longest_at(text, at, false);
    if (length == 0) {
      ++at;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out += kSecretMask;
    at += length;
    copied = at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

void Secrets::mask(std::string& text) const {
  if (found_in(text)) text = masked(text);
}

}  // namespace veltrane::http
