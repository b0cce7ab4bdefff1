#include "invoke/api_invoker.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access/allowed_origins.h"
#include "access/credentials.h"
#include "access/header_arguments.h"
#include "access/oauth2_token.h"
#include "common/log.h"
#include "common/text.h"
#include "http/client.h"
#include "http/url.h"
#include "invoke/internal/call_log.h"
#include "invoke/internal/form_body.h"
#include "invoke/internal/response_result.h"
#include "invoke/path_params.h"
#include "mcp/tool_result.h"

namespace veltrane {
namespace {

constexpr std::string_view kTarget = "veltrane::mcp_service";

mcp::McpError internal_error(std::string message) {
  return mcp::McpError{mcp::kInternalError, std::move(message), std::nullopt};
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

// The URL of a call: as the request line shows it (`url`, the stored URL
// parsed and normalised with its path filled, or the stored text when it
// does not parse) and as it is sent (with the query map appended), or the
// error that stops the call. Errors are the client's "builder error" forms.
struct CallUrl {
  std::string shown;
  std::variant<std::string, http::HttpError> sent;
};

CallUrl build_url(const std::string& stored, std::optional<http::Url> url,
                  const ParameterMap& query) {
  if (!url) {
    return {stored, http::HttpError{http::ErrorKind::kBuilder, "", "relative URL without a base"}};
  }
  std::string shown = url->serialize();
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return {shown, http::HttpError{http::ErrorKind::kBuilder, shown, "URL scheme is not allowed"}};
  }
  // Sent as shown, unless arguments go into the query or the stored query
  // is empty ("?"), which is left out.
  if (query.empty() && (!url->query || !url->query->empty())) return {shown, shown};
  std::string text = url->query.value_or("");
  for (const auto& [name, value] : query) {
    std::optional<std::string> value_text = scalar_text(value);
    if (!value_text) {
      return {std::move(shown),
              http::HttpError{http::ErrorKind::kBuilder, "", "unsupported query value"}};
    }
    http::append_form_pair(text, name, *value_text);
  }
  if (text.empty()) {
    url->query.reset();
  } else {
    url->query = std::move(text);
  }
  return {std::move(shown), url->serialize()};
}

// `content_type`, then the header arguments: each replaces
// same-named headers that were there before the arguments (so names that
// differ only in case all reach the request). Names go out in lower case.
// Error: the fault's name.
std::variant<std::vector<http::Header>, std::string> build_headers(const ParameterMap& header_args,
                                                                   std::string_view content_type) {
  std::vector<http::Header> headers{{"content-type", std::string(content_type)}};
  std::vector<http::Header> added;
  for (const auto& [name, value] : header_args) {
    if (!http::is_valid_header_name(name)) return std::string("Invalid header name");
    if (!value.is_string() || !http::is_valid_header_value(value.get_ref<const std::string&>())) {
      return std::string("Invalid header value");
    }
    added.push_back({ascii_lower(name), value.get_ref<const std::string&>()});
  }
  for (const auto& header : added) {
    std::erase_if(headers, [&](const http::Header& h) { return h.name == header.name; });
  }
  for (auto& header : added) headers.push_back(std::move(header));
  return headers;
}

// Logs the outcome and answers the call with it, in the form of the
// revision the call is served under (response_result.h). The client's
// texts write URL passwords as "***". The body is rewritten into its
// compact form straight from the text, and each buffer is freed as soon as
// the next one is made, so a large body costs a few times its size at most.
void answer_outcome(http::Outcome& outcome, const mcp::Responder& reply) {
  if (auto* error = std::get_if<http::HttpError>(&outcome)) {
    call_log::log_outcome(outcome);
    reply.answer(mcp::call_failure(error->message(), reply.revision()));
    return;
  }
  call_log::log_outcome(outcome);
  auto& response = std::get<http::Response>(outcome);
  if (response.body_error) {
    reply.answer(mcp::call_failure(response.body_error->message(), reply.revision()));
    return;
  }
  reply.answer(response_result::answer(response, reply.revision()));
}

// A GET or HEAD sends a body only when an argument goes there: front ends
// such as CloudFront refuse a GET with a body, and servers that never read
// one take it for the start of the next request.
bool sends_body(std::string_view method, const ParameterMap& body) {
  return !body.empty() || (method != "GET" && method != "HEAD");
}

// The request body: nothing when none is sent (sends_body), else the body
// members (moved out of `params`) as one compact JSON object, or as form
// pairs for a record with a "form" descriptor. Error: the client's "builder
// error" form.
std::variant<std::string, http::HttpError> build_body(std::string_view method, Parameters& params) {
  std::string body;
  if (!sends_body(method, params.body)) return body;
  if (params.form) {
    std::optional<std::string> form = form_body::encode(params.body);
    if (!form) return http::HttpError{http::ErrorKind::kBuilder, "", "unsupported form value"};
    return std::move(*form);
  }
  json::Value object = json::Value::object();
  for (auto& [name, value] : params.body) object[name] = std::move(value);
  json::write_compact(body, object);
  return body;
}

}  // namespace

Parameters extract_parameters(const Api& api, const json::Value* arguments) {
  Parameters params;
  const bool has_arguments = arguments != nullptr && arguments->is_object();
  for_each_descriptor(
      api.request_param, [&](std::string_view name, std::string_view position, size_t) {
        const Position where = position_of(position);
        params.form = params.form || where == Position::kForm;
        const std::string key(name);
        const json::Value* arg = nullptr;
        if (has_arguments) {
          if (auto it = arguments->find(key); it != arguments->end()) arg = &*it;
        }
        if (where == Position::kPath) {
          params.path[key] = arg != nullptr ? std::optional<json::Value>(*arg) : std::nullopt;
          return;
        }
        if (arg == nullptr) return;
        switch (where) {
          case Position::kHeader: params.header[key] = *arg; break;
          case Position::kQuery: params.query[key] = *arg; break;
          case Position::kBody:
          case Position::kForm: params.body[key] = *arg; break;
          default: break;
        }
      });
  return params;
}

void invoke_api(const Api& api, std::optional<json::Value> arguments, ThreadPool& pool,
                mcp::Responder reply) {
  Parameters params = extract_parameters(api, arguments ? &*arguments : nullptr);

  // A non-ASCII letter never makes a token, so ASCII upper-casing decides
  // validity exactly as full Unicode upper-casing would.
  std::string method = ascii_upper(api.method);
  if (!http::is_token(method)) {
    reply.answer(mcp::call_failure("invalid HTTP method", reply.revision()));
    return;
  }
  auto headers =
      build_headers(params.header, params.form ? form_body::kContentType : "application/json");
  if (auto* fault = std::get_if<std::string>(&headers)) {
    reply.answer(mcp::call_failure(std::move(*fault), reply.revision()));
    return;
  }

  // The stored URL's origin picks the credentials and must pass the
  // allowed-origins guard.
  std::optional<http::Url> stored = parsed_stored_url(api.url);
  std::shared_ptr<const credentials::Login> login;
  if (stored) {
    if (std::optional<std::string> refusal = allowed_origins::refusal(*stored)) {
      log_warn(kTarget, "call of " + api.name + " refused: " + *refusal);
      reply.answer(mcp::call_failure(std::move(*refusal), reply.revision()));
      return;
    }
    login = credentials::for_url(*stored);
  }
  const http::OriginBound* bound = login ? &login->bound : nullptr;
  if (std::optional<std::string> refusal = header_arguments::call_refusal(params.header, bound)) {
    reply.answer(mcp::argument_error(std::move(*refusal), reply.revision()));
    return;
  }
  // Only the path is filled, after the origin has picked the credentials:
  // an argument never changes where the request goes.
  if (stored && !params.path.empty()) {
    if (std::optional<std::string> fault = path_params::fill(stored->path, params.path)) {
      reply.answer(mcp::argument_error(std::move(*fault), reply.revision()));
      return;
    }
  }

  CallUrl url = build_url(api.url, std::move(stored), params.query);
  call_log::log_request(method, url.shown, params, bound);

  Result<http::Client*> client = http::Client::get();
  if (!client) {
    reply.answer(internal_error(client.error().message));
    return;
  }

  auto body = build_body(method, params);
  for (auto* error :
       {std::get_if<http::HttpError>(&url.sent), std::get_if<http::HttpError>(&body)}) {
    if (error == nullptr) continue;
    http::Outcome outcome = std::move(*error);
    answer_outcome(outcome, reply);
    return;
  }

  http::Request request;
  request.method = std::move(method);
  request.url = std::get<std::string>(std::move(url.sent));
  request.headers = std::get<std::vector<http::Header>>(std::move(headers));
  request.body = std::get<std::string>(std::move(body));
  request.allowed_origins = allowed_origins::list();

  // A small outcome is answered on the engine's loop thread, which spares a
  // thread switch; a large body is rewritten on a worker so that the loop
  // goes on serving the other exchanges.
  auto answer = [&pool, reply = std::move(reply)](http::Outcome outcome) {
    const auto* response = std::get_if<http::Response>(&outcome);
    try {
      if (response == nullptr || response->body.size() <= kInlineBodyLimit) {
        answer_outcome(outcome, reply);
        return;
      }
      auto shared = std::make_shared<http::Outcome>(std::move(outcome));
      pool.post([shared, reply] {
        try {
          answer_outcome(*shared, reply);
        } catch (...) {
          reply.answer_current_exception();
        }
      });
    } catch (...) {
      reply.answer_current_exception();
    }
  };
  if (login && login->token) {
    // The token first, and one more try with a new one after a 401.
    return oauth2_token::send(**client, login->token, std::move(request), std::move(answer));
  }
  if (login) request.bound = std::shared_ptr<const http::OriginBound>(login, &login->bound);
  (*client)->send(std::move(request), std::move(answer));
}

}  // namespace veltrane
