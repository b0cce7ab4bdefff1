// Origins, and what a request carries for its origin alone.
//
// An origin is the scheme, host and port that requests of a URL go to; its
// text is "scheme://host[:port]" with nothing after it, http or https only.
// Origins compare in the form URL parsing gives (url.h): the host lower case
// and in its ASCII (IDNA) form, IPv4 numbers dotted, IPv6 in brackets, and
// the effective port, so a default port (80, 443) written or left out is the
// same origin.
//
// OriginBound holds headers and query parameters bound to one origin (the
// credentials of an API): the HTTP client sends them only to that origin
// (client.h), and shows their values nowhere. The query helpers below are
// the one place that knows how bound parameters replace, leave and hide in a
// URL's query.
//
// Pure functions and immutable values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/url.h"

namespace veltrane::http {

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // as Url holds it
  std::string port;    // digits; empty for the scheme's default port
  bool operator==(const Origin&) const = default;

  // "https://api.github.com", "http://127.0.0.1:8080".
  std::string text() const;
};

using OriginList = std::vector<Origin>;

// The origin named by `text` ("scheme://host[:port]", nothing after it).
// Error: why it is none, e.g. "nothing may follow the host and port".
Result<Origin> parse_origin(std::string_view text);

// The origin of an http or https `url` with a host; nothing for any other.
std::optional<Origin> origin_of(const Url& url);

// Whether `url` is at `origin` (no copies made).
bool is_at(const Origin& origin, const Url& url);

// Whether `url` is at one of `origins`.
bool is_at_one_of(const OriginList& origins, const Url& url);

struct NameValue {
  std::string name;
  std::string value;
};

struct OriginBound {
  Origin origin;
  // Header names compare without regard to case; query names exactly, with
  // the names of a URL's pairs form-decoded first.
  std::vector<NameValue> headers;
  std::vector<NameValue> query;

  bool binds_header(std::string_view name) const;
  bool binds_query(std::string_view name) const;
};

// `url` (absolute, normalised) with the pairs of its query whose name `bound`
// binds removed and, with `append`, the bound pairs appended form-urlencoded;
// a query left empty is dropped with its "?". The fragment stays.
std::string rebind_query(std::string_view url, const OriginBound& bound, bool append);

// `url` with the value of every query pair whose name `bound` binds written
// as "***" ("?appid=***"). Any other text comes back unchanged.
std::string mask_bound_query(std::string_view url, const OriginBound& bound);

}  // namespace veltrane::http
