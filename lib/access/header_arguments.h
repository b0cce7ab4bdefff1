// header_arguments: which headers the arguments of a stored API may set.
//
// A header argument (requestParam position "header") never sets what frames
// or routes the request: Host, Content-Length, Transfer-Encoding, TE,
// Trailer, Connection, Keep-Alive, Upgrade, Expect or a Proxy-* header
// (http::is_framing_or_routing_header, any case, "_" read as "-"), which
// would send the request, and the credentials in it, to another virtual host
// or smuggle a second request onto a kept-alive connection. Nor does it set
// a header that the credentials of the request's origin set, compared as
// http::same_header_name: servers that map header names to variables read
// "X_Api_Key" as "X-Api-Key", and would take the model's value for the key.
//
// The refusal text names the header:
//   header "Host" cannot be set by an argument: the client frames and routes every request
//   header "x_api_key" cannot be set by an argument: the credentials of this origin set "X-Api-Key"
// It answers a call (api_invoker.h: error -32602, nothing sent), refuses a
// record as it is stored (mcp_tools::storing_refusal) and is what
// `veltrane-catalogue check` flags in a stored file.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/origin.h"
#include "record/api.h"
#include "record/parameters.h"

namespace veltrane::header_arguments {

// Why an argument may not set header `name` of a request whose credentials
// are `bound` (null: none), or nothing.
std::optional<std::string> refusal(std::string_view name, const http::OriginBound* bound);

// The refusal of the first of a call's header arguments that may not be set.
std::optional<std::string> call_refusal(const ParameterMap& headers,
                                        const http::OriginBound* bound);

// The refusal of the first requestParam descriptor of `api` that routes an
// argument to a header that no argument may set.
std::optional<std::string> record_refusal(const Api& api, const http::OriginBound* bound);

}  // namespace veltrane::header_arguments
