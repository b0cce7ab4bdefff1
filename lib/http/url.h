// URL parsing and the text forms the HTTP layer needs: absolute URLs parsed
// and normalised the WHATWG way for http and https (scheme and host lower
// case, host names beyond ASCII converted to their IDNA ASCII form, default
// port dropped, empty path "/", dot segments resolved, bytes outside the
// allowed sets percent-encoded), the password mask that every URL shown in a
// log line or an error text goes through, the form-urlencoded query
// serializer and its decoding, the encoding of a path segment, and the RFC 9110 token / header
// checks. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::http {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as in the text
  std::string password;
  std::string host;                     // lower case; IPv6 in brackets; empty when none
  std::string port;                     // digits; empty for none or the scheme's default
  std::string path;                     // "/" at least for http(s)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The whole URL as text ("http://h/p?q#f").
  std::string serialize() const;
};

// Parses an absolute URL; nullopt when `text` is not one (a host name beyond
// ASCII that IDNA refuses included).
std::optional<Url> parse_url(std::string_view text);

// `url` with the password of its userinfo written as "***"
// ("http://user:***@host/"); any other text, a URL without a password
// included, comes back unchanged. Works on any text, parsed or not.
std::string mask_url_password(std::string_view url);

// Appends one application/x-www-form-urlencoded pair to `query` (joined with
// "&" when `query` is non-empty): ASCII alphanumerics and *-._ kept, space as
// "+", every other byte as %XX (upper-case hex).
void append_form_pair(std::string& query, std::string_view name, std::string_view value);

// Appends `text` percent-encoded as (part of) one path segment: RFC 3986's
// unreserved characters (ASCII alphanumerics and -._~) kept, every other
// byte, "/", "?", "#" and "%" included, as %XX (upper-case hex).
void append_path_segment(std::string& path, std::string_view text);

// `text` with each %XX written as its byte ("+" stays as it is; a "%"
// without two hex digits after it too).
std::string percent_decoded(std::string_view text);

// The text of one form-urlencoded name or value: "+" as space, %XX as the
// byte (a "%" without two hex digits after it stays as it is).
std::string form_decode(std::string_view text);

// RFC 9110 token: non-empty, letters, digits and !#$%&'*+-.^_`|~
bool is_token(std::string_view text);
// A header name is a token; a value holds no control character but tab, and
// no DEL.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace veltrane::http
