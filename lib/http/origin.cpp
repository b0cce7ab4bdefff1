/*
 * Reduces URLs to scheme, host and port for comparison, and edits the query text of URLs that
 * carry bound parameters. Parsing an origin screens the raw text first, then goes through the same
 * URL parser as request URLs, so both sides compare as plain strings. Rewriting and masking share
 * one path: cut the URL around its query, walk the pairs, match decoded names, and join the pieces
 * again. Nothing here keeps state between calls.
 */
#include "http/origin.h"

#include <algorithm>

#include "common/text.h"

namespace veltrane::http {
namespace {

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Calls `each(pair)` for every "&"-separated pair of `query`, in order.
template <class Each>
void for_each_pair(std::string_view query, Each&& each) {
  // Empty pairs are passed on too: "a&&b" gives "a", "" and "b", and an empty query gives one
  // empty pair.
  for (size_t start = 0;;) {
    size_t end = query.find('&', start);
    each(query.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Without "=", find() gives npos and substr() then returns the whole pair as the name.
std::string_view pair_name(std::string_view pair) { return pair.substr(0, pair.find('=')); }

// A URL cut around its query: before "?", the query, and from "#" on.
struct QueryParts {
  std::string_view base;
  std::optional<std::string_view> query;
  std::string_view fragment;
};

QueryParts split_query(std::string_view url) {
  QueryParts parts;
  // The fragment goes first, so that a "?" inside it, as in "/a#b?c", is not taken for the start
  // of a query.
  size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  size_t mark = url.find('?');
  parts.base = url.substr(0, mark);
  // "/a?" gives an empty query, "/a" none; rebind_query() relies on the difference.
  if (mark != std::string_view::npos) parts.query = url.substr(mark + 1);
  return parts;
}

}  // namespace

std::string Origin::text() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<Origin> parse_origin(std::string_view text) {
  size_t separator = text.find("://");
  if (separator == std::string_view::npos) {
    return make_error("not an origin (scheme://host[:port])");
  }
  std::string_view authority = text.substr(separator + 3);
  if (authority.find('@') != std::string_view::npos) {
    return make_error("an origin has no user name or password");
  }
  // Checked on the raw text, since a parsed Url would not be compared beyond its host and port.
  // Even a lone trailing "/" is refused.
  if (authority.find_first_of("/?#\\") != std::string_view::npos) {
    return make_error("nothing may follow the host and port");
  }
  std::optional<Url> url = parse_url(text);
  if (!url) return make_error("not an origin (scheme://host[:port])");
  std::optional<Origin> origin = origin_of(*url);
  if (!origin) return make_error("the scheme must be http or https");
  return std::move(*origin);
}

std::optional<Origin> origin_of(const Url& url) {
  if (!is_web_scheme(url.scheme) || url.host.empty()) return std::nullopt;
  return Origin{url.scheme, url.host, url.port};
}

bool is_at(const Origin& origin, const Url& url) {
  return origin.scheme == url.scheme && origin.host == url.host && origin.port == url.port;
}

bool is_at_one_of(const OriginList& origins, const Url& url) {
  return std::any_of(origins.begin(), origins.end(),
                     [&url](const Origin& origin) { return is_at(origin, url); });
}

bool OriginBound::binds_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const NameValue& header) { return iequals_ascii(header.name, name); });
}

bool OriginBound::binds_query(std::string_view name) const {
  return std::any_of(query.begin(), query.end(),
                     [name](const NameValue& param) { return param.name == name; });
}

std::string rebind_query(std::string_view url, const OriginBound& bound, bool append) {
  QueryParts parts = split_query(url);
  std::string query;
  bool removed = false;
  bool first = true;
  if (parts.query) {
    for_each_pair(*parts.query, [&](std::string_view pair) {
      // Decoding the name first makes "app%69d=1" match a bound "appid". Pairs that stay are
      // copied as written, never re-encoded.
      if (bound.binds_query(form_decode(pair_name(pair)))) {
        removed = true;
        return;
      }
      // A flag rather than query.empty(), because a kept first pair may itself be empty: "&a=1"
      // must keep its leading "&".
      if (!first) query += '&';
      first = false;
      query += pair;
    });
  }
  if (append) {
    for (const NameValue& param : bound.query) append_form_pair(query, param.name, param.value);
  }
  std::string out(parts.base);
  // A bare "?" survives if no pair was removed; "?appid=1" with its only pair removed and nothing
  // appended loses it.
  if (!query.empty() || (parts.query && !removed)) out.append("?").append(query);
  out += parts.fragment;
  return out;
}

std::string mask_bound_query(std::string_view url, const OriginBound& bound) {
  QueryParts parts = split_query(url);
  if (!parts.query || bound.query.empty()) return std::string(url);
  std::string out(parts.base);
  out += '?';
  bool first = true;
  for_each_pair(*parts.query, [&](std::string_view pair) {
    if (!first) out += '&';
    first = false;
    std::string_view name = pair_name(pair);
    // The size test holds only for a pair with "=", so a bare "appid" has no value to mask. The
    // name is written as it stood, still encoded.
    if (name.size() < pair.size() && bound.binds_query(form_decode(name))) {
      out.append(name).append("=***");
    } else {
      out += pair;
    }
  });
  out += parts.fragment;
  return out;
}

}  // namespace veltrane::http
