// The stored-API branch of a tool call: turns one call of a stored Api into one
// HTTP request through HTTP_CLIENT and answers it with the response as a
// tools/call result in the form of the call's revision (response_result.h).
//
// Arguments are routed by the record's `requestParam` (extract_parameters);
// the method is upper-cased and must be an HTTP token; the stored URL is
// parsed and normalised, the "path" arguments fill its path's {NAME}
// placeholders (path_params.h) and the "url" arguments are appended as
// form-urlencoded query pairs; the "body" arguments go as one compact JSON
// object with content-type application/json, {} when there are none, or,
// for a record with a "form" descriptor, the "body" and "form" arguments as
// application/x-www-form-urlencoded pairs with that content-type
// (form_body.h); a GET or HEAD without such arguments sends no body (the
// content-type stays); "header" arguments become headers, replacing
// same-named ones. When
// credentials.json has an entry for the URL's origin (credentials.h), the
// request carries it: its query parameters replace arguments of the same
// names, its headers are added, and the HTTP client keeps them to that
// origin; an OAuth2 login first gets its token, and after a 401 from the
// origin one more (oauth2_token::send), a failed fetch failing the call. Two
// INFO log lines frame the exchange (call_log.h); the request line shows the
// URL as it is sent, its path filled, normalised and its secrets masked.
// Failures answer the HTTP client's error text through mcp::call_failure
// (error -32603, or an isError result in revisions whose results say what
// happened); a method
// that is no token ("invalid HTTP method") or a bad header argument
// ("Invalid header name", "Invalid header value") is answered so before
// anything is logged or sent, and so is a URL whose origin
// VELTRANE_ALLOWED_ORIGINS leaves out (allowed_origins.h; one WARN line
// instead of the two); a header argument that would frame or route the
// request or set one of the entry's headers (header_arguments.h) and a path
// argument that cannot fill its placeholder are answered with
// mcp::argument_error naming them, before anything is logged or sent;
// a client that cannot be created, with error -32603 and its error's message
// after the request line, in every revision.
// Thread-safe; never blocks on the network, and does no more than building the
// request, one log line and handing the request to the HTTP engine (on the
// loop thread the engine shares, it starts the exchange there and then).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/thread_pool.h"
#include "json/json.h"
#include "mcp/session.h"
#include "record/api.h"
#include "record/parameters.h"

namespace veltrane {

// Splits `arguments` (an object, or null when the call has none) by the
// record's requestParam descriptors: every "path" descriptor gets an entry,
// "form" arguments join the body. Never fails.
Parameters extract_parameters(const Api& api, const json::Value* arguments);

// Response bodies up to this size are finished on the HTTP engine's loop
// thread (the session's loop thread in the server).
inline constexpr std::size_t kInlineBodyLimit = 64 * 1024;

// Sends the request for `api` and answers `reply` with the tool result of
// the response body or with the error. `arguments` is the call's arguments
// object, if any. Where the answer is given: on the calling thread when the
// call fails before anything is sent; on the HTTP engine's loop thread for an
// outcome whose body is at most kInlineBodyLimit bytes; on a worker of `pool`
// for larger bodies, whose logging and rewriting would hold up every other
// exchange of the engine and, on a shared loop, the session.
void invoke_api(const Api& api, std::optional<json::Value> arguments, ThreadPool& pool,
                mcp::Responder reply);

}  // namespace veltrane
