#include "invoke/internal/call_request.h"

#include <cstddef>
#include <unordered_map>
#include <utility>

#include "access/allowed_origins.h"
#include "access/header_arguments.h"
#include "common/log.h"
#include "common/text.h"
#include "http/origin.h"
#include "http/url.h"
#include "invoke/api_invoker.h"
#include "invoke/internal/form_body.h"
#include "invoke/path_params.h"

namespace veltrane::call_request {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_service";

http::HttpError builder_error(std::string url, const char* cause) {
  return http::HttpError{http::ErrorKind::kBuilder, std::move(url), cause};
}

// The stored URL parsed, from a cache of this thread's: the few URLs of a
// catalogue are called again and again, and parsing one (IDNA checks
// included) costs more than building the rest of a request. The reference
// holds until the next call on this thread.
const std::optional<http::Url>& parsed_stored_url(const std::string& stored) {
  constexpr std::size_t kCachedUrls = 256;
  thread_local std::unordered_map<std::string, std::optional<http::Url>> cache;
  if (auto it = cache.find(stored); it != cache.end()) return it->second;
  if (cache.size() >= kCachedUrls) cache.clear();
  return cache.emplace(stored, http::parse_url(stored)).first->second;
}

// `content_type`, then the header arguments: each replaces same-named
// headers that were there before the arguments (so names that differ only
// in case all reach the request). Names go out in lower case. Error: the
// fault's name.
std::optional<std::string> set_headers(CallRequest& call, std::string_view content_type) {
  std::vector<http::Header>& headers = call.headers;
  headers.push_back({"content-type", std::string(content_type)});
  for (const auto& [name, value] : call.params.header) {
    if (!http::is_valid_header_name(name)) return "Invalid header name";
    if (!value.is_string() || !http::is_valid_header_value(value.get_ref<const std::string&>())) {
      return "Invalid header value";
    }
  }
  for (const auto& [name, value] : call.params.header) {
    std::string lower = ascii_lower(name);
    std::erase_if(headers, [&](const http::Header& h) { return h.name == lower; });
  }
  for (const auto& [name, value] : call.params.header) {
    headers.push_back({ascii_lower(name), value.get_ref<const std::string&>()});
  }
  return std::nullopt;
}

// The URL's origin must be allowed; it picks the credentials entry, and the
// allowed origins go with the request for its redirects.
std::optional<Refusal> admit(const Api& api, const http::Url& url, CallRequest& call) {
  if (std::optional<std::string> refusal = allowed_origins::refusal(url)) {
    log_warn(kTarget, "call of " + api.name + " refused: " + *refusal);
    return Refusal{std::move(*refusal)};
  }
  call.login = credentials::for_url(url);
  call.allowed_origins = allowed_origins::list();
  return std::nullopt;
}

// The URL as shown and as sent: sent as shown, unless arguments go into the
// query or the stored query is empty ("?"), which is left out.
void set_url(CallRequest& call, const std::string& stored, std::optional<http::Url> url) {
  if (!url) {
    call.shown_url = stored;
    call.url = builder_error("", "relative URL without a base");
    return;
  }
  call.shown_url = url->serialize();
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    call.url = builder_error(call.shown_url, "URL scheme is not allowed");
    return;
  }
  const ParameterMap& query = call.params.query;
  if (query.empty() && (!url->query || !url->query->empty())) {
    call.url = call.shown_url;
    return;
  }
  std::string text = url->query.value_or("");
  for (const auto& [name, value] : query) {
    std::optional<std::string> value_text = scalar_text(value);
    if (!value_text) {
      call.url = builder_error("", "unsupported query value");
      return;
    }
    http::append_form_pair(text, name, *value_text);
  }
  if (url->fragment) {
    url->query = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    call.url = url->serialize();
    return;
  }
  // Without a fragment the query ends the text: the shown URL up to its
  // query, then the new one.
  const std::size_t query_at = call.shown_url.size() - (url->query ? url->query->size() + 1 : 0);
  std::string sent(call.shown_url, 0, query_at);
  if (!text.empty()) sent.append("?").append(text);
  call.url = std::move(sent);
}

// The request line's URL and secrets (call_log.h): the entry's values and
// the URL's password, masked by value in every form, the bound query values
// and the password also where they stand.
void mask_for_log(CallRequest& call) {
  const http::OriginBound* bound = call.bound();
  http::Secrets secrets;
  if (bound != nullptr) secrets.add_bound(*bound);
  secrets.add_url_password(call.shown_url);
  call.logged_url = bound == nullptr
                        ? http::mask_url_password(call.shown_url)
                        : http::mask_url_password(http::mask_bound_query(call.shown_url, *bound));
  if (secrets.empty()) return;
  secrets.mask(call.logged_url);
  call.secrets = std::move(secrets);
}

// A GET or HEAD sends a body only when an argument goes there: front ends
// such as CloudFront refuse a GET with a body, and servers that never read
// one take it for the start of the next request.
bool sends_body(std::string_view method, const ParameterMap& body) {
  return !body.empty() || (method != "GET" && method != "HEAD");
}

// The request body: nothing when none is sent (sends_body), else the body
// members as one compact JSON object (the members in name order, as the
// writer orders an object's), or as form pairs for a record with a "form"
// descriptor.
std::variant<std::string, http::HttpError> build_body(const CallRequest& call) {
  const Parameters& params = call.params;
  std::string body;
  if (!sends_body(call.method, params.body)) return body;
  if (params.form) {
    std::optional<std::string> form = form_body::encode(params.body);
    if (!form) return builder_error("", "unsupported form value");
    return std::move(*form);
  }
  body += '{';
  for (const auto& [name, value] : params.body) {
    if (body.size() > 1) body += ',';
    json::write_string(body, name);
    body += ':';
    json::write_compact(body, value);
  }
  body += '}';
  return body;
}

}  // namespace

const http::HttpError* CallRequest::builder_error() const {
  if (const auto* error = std::get_if<http::HttpError>(&url)) return error;
  return std::get_if<http::HttpError>(&body);
}

http::Request CallRequest::take_http_request() {
  http::Request request;
  request.method = method;
  request.url = std::get<std::string>(std::move(url));
  request.headers = std::move(headers);
  request.body = std::get<std::string>(std::move(body));
  request.allowed_origins = std::move(allowed_origins);
  if (login && !login->token) {
    request.bound = std::shared_ptr<const http::OriginBound>(login, &login->bound);
  }
  return request;
}

std::variant<CallRequest, Refusal> build(const Api& api,
                                         const std::optional<json::Value>& arguments) {
  CallRequest call;
  call.params = extract_parameters(api, arguments ? &*arguments : nullptr);
  // A non-ASCII letter never makes a token, so ASCII upper-casing decides
  // validity exactly as full Unicode upper-casing would.
  call.method = ascii_upper(api.method);
  if (!http::is_token(call.method)) return Refusal{"invalid HTTP method"};
  const std::string_view content_type =
      call.params.form ? form_body::kContentType : "application/json";
  if (std::optional<std::string> fault = set_headers(call, content_type)) return Refusal{*fault};

  std::optional<http::Url> url = parsed_stored_url(api.url);
  if (url) {
    if (std::optional<Refusal> refusal = admit(api, *url, call)) return std::move(*refusal);
  }
  if (std::optional<std::string> refusal =
          header_arguments::call_refusal(call.params.header, call.bound())) {
    return Refusal{std::move(*refusal), /*argument=*/true};
  }
  // Only the path is filled, after the origin has picked the credentials:
  // an argument never changes where the request goes.
  if (url && !call.params.path.empty()) {
    if (std::optional<std::string> fault = path_params::fill(url->path, call.params.path)) {
      return Refusal{std::move(*fault), /*argument=*/true};
    }
  }
  set_url(call, api.url, std::move(url));
  mask_for_log(call);
  call.body = build_body(call);
  return call;
}

}  // namespace veltrane::call_request
