// call_request: one call of a stored API as the HTTP request it sends, built
// once and in one pass down the layers, as one value: the method, the URL as
// sent and as the request log line shows it (masked), the headers, the body,
// and the credentials entry it carries, with the arguments by position and
// the secrets that the log line writes and masks. The log line (call_log.h) and the HTTP client
// both take their request from this value.
//
// Building applies the call's guards in this order, and a refusal stops the
// call with nothing logged or sent: a method that is no HTTP token ("invalid
// HTTP method") and a header argument that is no valid header ("Invalid
// header name", "Invalid header value"); a URL whose origin
// VELTRANE_ALLOWED_ORIGINS leaves out (allowed_origins.h, logged as one WARN
// line by the builder); then, as invalid arguments, a header argument that
// header_arguments.h refuses and a path argument that cannot fill its
// placeholder (path_params.h). A URL or a body that cannot be built (a
// stored URL that does not parse or is no http(s) URL, a query or form value
// without a text form) is no refusal: the request is logged, then fails with
// the HTTP client's "builder error" (CallRequest::builder_error).
//
// Pure but for the WARN line and the reads of the published credentials and
// allowed origins; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "access/credentials.h"
#include "http/client.h"
#include "http/secrets.h"
#include "json/json.h"
#include "record/api.h"
#include "record/parameters.h"

namespace veltrane::call_request {

struct CallRequest {
  std::string method;  // upper case, an HTTP token
  // The arguments by position, as the request line writes them.
  Parameters params;
  // The URL as the request line shows it, unmasked: the stored URL parsed
  // and normalised with its path filled, before the query arguments (the
  // stored text when it does not parse).
  std::string shown_url;
  // shown_url as the request line writes it: its password, the values of
  // the query parameters the entry binds and every form of a secret as "***".
  std::string logged_url;
  // The secrets the request line masks wherever they stand: the entry's
  // values and the URL's password (http/secrets.h); none when there are none.
  std::optional<http::Secrets> secrets;
  // The URL as sent (the query arguments appended), or why there is none.
  std::variant<std::string, http::HttpError> url;
  std::vector<http::Header> headers;  // content-type first, then the header arguments
  // The body as sent (empty when none is), or why there is none.
  std::variant<std::string, http::HttpError> body;
  // The credentials entry of the URL's origin; null when there is none.
  std::shared_ptr<const credentials::Login> login;
  // Where its redirects may lead (allowed_origins.h; null: anywhere).
  std::shared_ptr<const http::OriginList> allowed_origins;

  const http::OriginBound* bound() const { return login ? &login->bound : nullptr; }
  // The error that stops the call once it is logged: the URL's, else the
  // body's; null when the request can be sent.
  const http::HttpError* builder_error() const;
  // The request for the HTTP client (url, headers and body moved out), with
  // the entry's bound values unless its login sends them with a token.
  http::Request take_http_request();
};

// Why a call goes no further. `argument`: an invalid argument (-32602),
// else a failure of the call.
struct Refusal {
  std::string text;
  bool argument = false;
};

// The request of a call of `api` with `arguments` (an object, or nothing).
std::variant<CallRequest, Refusal> build(const Api& api,
                                         const std::optional<json::Value>& arguments);

}  // namespace veltrane::call_request
