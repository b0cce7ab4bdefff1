// URL parsing and the text forms the HTTP layer needs: absolute URLs parsed
// and normalised the WHATWG way for http and https (scheme and host lower
// case, host names beyond ASCII converted to their IDNA ASCII form, default
// port dropped, empty path "/", dot segments resolved, bytes outside the
// allowed sets percent-encoded), references joined to an http(s) base by the
// same rules (a redirect's Location), the password mask that every URL
// shown in a log line or an error text goes through, the form-urlencoded
// query serializer and its decoding, the encoding of a path segment, and the
// RFC 9110 token / header checks, with the header names that only the client
// itself may set. Pure functions; thread-safe.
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

// `reference` (absolute, scheme-relative "//h/p", path-absolute "/p",
// path-relative "p", "../p", a query "?q" or a fragment "#f") read against
// the http or https URL `base`, as WHATWG URL parsing reads an input with a
// base: a backslash counts as "/", "http:/x" with an http base is the path
// /x at the base's host, and \\h\p is host h. A `base` of another scheme
// takes absolute references only. nullopt when the result is no URL.
std::optional<Url> join_url(const Url& base, std::string_view reference);

// `url` with the password of its userinfo written as "***"
// ("http://user:***@host/"); any other text, a URL without a password
// included, comes back unchanged. Works on any text, parsed or not: tabs and
// line breaks, which URL parsing drops, are dropped first.
std::string mask_url_password(std::string_view url);
// The same without a copy: `url` itself when it comes back unchanged, else
// the masked text, written into `scratch` (which the view then shows).
std::string_view mask_url_password(std::string_view url, std::string& scratch);

// The password of `url`'s userinfo (found as mask_url_password finds it),
// percent-decoded; empty when it has none.
std::string url_password(std::string_view url);

// Appends one application/x-www-form-urlencoded pair to `query` (joined with
// "&" when `query` is non-empty): ASCII alphanumerics and *-._ kept, space as
// "+", every other byte as %XX (upper-case hex).
void append_form_pair(std::string& query, std::string_view name, std::string_view value);

// Appends `text` percent-encoded as (part of) one path segment: RFC 3986's
// unreserved characters (ASCII alphanumerics and -._~) kept, every other
// byte, "/", "?", "#" and "%" included, as %XX (upper-case hex).
void append_path_segment(std::string& path, std::string_view text);

// The text of one form-urlencoded name or value: "+" as space, %XX as the
// byte (a "%" without two hex digits after it stays as it is).
std::string form_decode(std::string_view text);

// `text` with each %XX written as its byte ("+" stays as it is; a "%"
// without two hex digits after it too).
std::string percent_decode(std::string_view text);

// RFC 9110 token: non-empty, letters, digits and !#$%&'*+-.^_`|~
bool is_token(std::string_view text);
// A header name is a token; a value holds no control character but tab, and
// no DEL.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// Whether header `name` frames the message or routes it (Host,
// Content-Length, Transfer-Encoding, TE, Trailer, Connection, Keep-Alive,
// Upgrade, Expect, Proxy-*): the client sets those itself, from the URL and
// the body. Any case; with `underscore_as_dash`, "_" reads as "-" too (as
// servers that map header names to variables read it).
bool is_framing_or_routing_header(std::string_view name, bool underscore_as_dash = false);

// Whether two header names are one for a server that ignores case and
// reads "_" as "-" ("X_Api_Key" and "x-api-key").
bool same_header_name(std::string_view a, std::string_view b);

}  // namespace veltrane::http
