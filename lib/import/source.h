// source: the API description an import reads, from a file, standard
// input ("-") or an http(s) URL, and its value.
//
// A URL is fetched once with a GET through the project's HTTP client
// (http/client.h: TLS verified, proxies and certificate authorities from the
// environment, redirects followed), made for this one fetch; libcurl is
// loaded only then. The text, from wherever it comes, may be at most
// kMaxDocumentBytes long.
//
// The text is JSON when its first byte that is no white space (after a
// UTF-8 byte order mark) is "{" or "[", and YAML otherwise (yaml.h).
//
// Errors name the fault: an errno text, "larger than 67108864 bytes", the client's
// error with its cause, "HTTP 404" (the final status when it is not 2xx),
// or the JSON or YAML reader's message. Blocking; thread-safe (no state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"

namespace veltrane::importer {

inline constexpr std::size_t kMaxDocumentBytes = std::size_t{64} << 20;

struct Source {
  std::string text;
  std::optional<std::string> url;  // the URL it came from, after redirects
};

// Whether `argument` names a URL: it starts with "http://" or "https://"
// (in any case).
bool is_url(std::string_view argument);

Result<Source> read_source(const std::string& argument);

Result<json::Value> parse_document(std::string_view text);

}  // namespace veltrane::importer
