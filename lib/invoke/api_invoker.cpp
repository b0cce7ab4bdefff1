#include "invoke/api_invoker.h"

#include <memory>
#include <utility>

#include "access/credentials.h"
#include "access/oauth2_token.h"
#include "http/client.h"
#include "invoke/internal/call_log.h"
#include "invoke/internal/call_request.h"
#include "invoke/internal/response_result.h"
#include "mcp/tool_result.h"

namespace veltrane {
namespace {

mcp::McpError internal_error(std::string message) {
  return mcp::McpError{mcp::kInternalError, std::move(message), std::nullopt};
}

// Logs the outcome and answers the call with it, in the form of the
// revision the call is served under (response_result.h). The client's
// texts write URL passwords as "***". The body is rewritten into its
// compact form straight from the text, and each buffer is freed as soon as
// the next one is made, so a large body costs a few times its size at most.
void answer_outcome(http::Outcome& outcome, const mcp::Responder& reply) {
  call_log::log_outcome(outcome);
  if (auto* error = std::get_if<http::HttpError>(&outcome)) {
    reply.answer(mcp::call_failure(error->message(), reply.revision()));
    return;
  }
  auto& response = std::get<http::Response>(outcome);
  if (response.body_error) {
    reply.answer(mcp::call_failure(response.body_error->message(), reply.revision()));
    return;
  }
  reply.answer(response_result::answer(response, reply.revision()));
}

// Answers a large outcome on a worker of `pool`, so that the loop goes on
// serving the other exchanges, and a small one at once.
void answer_on(ThreadPool& pool, http::Outcome outcome, const mcp::Responder& reply) {
  const auto* response = std::get_if<http::Response>(&outcome);
  if (response == nullptr || response->body.size() <= kInlineBodyLimit) {
    return answer_outcome(outcome, reply);
  }
  auto shared = std::make_shared<http::Outcome>(std::move(outcome));
  pool.post([shared, reply] {
    try {
      answer_outcome(*shared, reply);
    } catch (...) {
      reply.answer_current_exception();
    }
  });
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
  std::variant<call_request::CallRequest, call_request::Refusal> built =
      call_request::build(api, arguments);
  if (auto* refusal = std::get_if<call_request::Refusal>(&built)) {
    reply.answer(refusal->argument ? mcp::argument_error(std::move(refusal->text), reply.revision())
                                   : mcp::call_failure(std::move(refusal->text), reply.revision()));
    return;
  }
  call_request::CallRequest& call = std::get<call_request::CallRequest>(built);
  call_log::log_request(call);

  Result<http::Client*> client = http::Client::get();
  if (!client) {
    reply.answer(internal_error(client.error().message));
    return;
  }
  if (const http::HttpError* error = call.builder_error()) {
    http::Outcome outcome = *error;
    answer_outcome(outcome, reply);
    return;
  }
  // A small outcome is answered on the engine's loop thread, which spares a
  // thread switch; a large body is rewritten on a worker.
  auto answer = [&pool, reply = std::move(reply)](http::Outcome outcome) {
    try {
      answer_on(pool, std::move(outcome), reply);
    } catch (...) {
      reply.answer_current_exception();
    }
  };
  std::shared_ptr<const credentials::Login> login = call.login;
  http::Request request = call.take_http_request();
  if (login && login->token) {
    // The token first, and one more try with a new one after a 401.
    return oauth2_token::send(**client, login->token, std::move(request), std::move(answer));
  }
  (*client)->send(std::move(request), std::move(answer));
}

}  // namespace veltrane
