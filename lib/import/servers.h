// servers: the URL that an operation's path is appended to.
//
// OpenAPI 3: the first entry of the operation's `servers`, else of its path
// item's, else of the document's, else "/" (the default the format gives);
// `{variable}`s are replaced by their defaults. Swagger 2.0: `host` and
// `basePath` with the first of `schemes` (https when it is listed). An
// override (--server) stands for all of them. A relative URL resolves
// against the URL the document was fetched from (RFC 3986), when there is
// one; otherwise it cannot be used.
//
// Errors are the reasons an operation is skipped for, e.g. "the server URL
// \"/v1\" is relative: give --server", "the server variable \"region\" has
// no default", "the server URL \"ftp://h\" is not an absolute http or https
// URL". Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"

namespace veltrane::openapi {

struct ServerSettings {
  bool swagger2 = false;
  std::optional<std::string> override_url;  // --server
  std::optional<std::string> document_url;  // where the document was fetched from
};

// The server URL for an operation of `path_item` in `document`, without a
// trailing "/" (a path is appended to it).
Result<std::string> server_url(const json::Value& document, const json::Value& path_item,
                               const json::Value& operation, const ServerSettings& settings);

// `reference` resolved against the absolute URL `base` (http::join_url),
// without the base's user name and password; nothing when `base` is no
// absolute URL or the result is none.
std::optional<std::string> resolve_url(std::string_view reference, std::string_view base);

// Whether `text` is an absolute http or https URL with a host and without
// a query or fragment. Error: why not.
Result<void> check_server_url(std::string_view text);

}  // namespace veltrane::openapi
