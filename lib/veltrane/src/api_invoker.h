// The stored-API branch of a tool call: turns one call of a stored Api into one
// HTTP request through HTTP_CLIENT and the response body into a JSON value.
//
// Arguments are routed by the record's `requestParam` (extract_parameters);
// the method is upper-cased and must be an HTTP token; the stored URL is
// parsed and normalised and the "url" arguments appended as form-urlencoded
// query pairs; the "body" arguments go as one compact JSON object ({} when
// none) with content-type application/json; "header" arguments become
// headers, replacing same-named ones. Two INFO log lines (target
// veltrane::mcp_service) frame the exchange, header values masked.
// Failures are McpError -32603 with the HTTP client's error text.
// Thread-safe; never blocks on the network.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "api.h"
#include "common/thread_pool.h"
#include "json/json.h"
#include "mcp/session.h"

namespace veltrane {

// Argument name -> value, for one position.
using ParameterMap = std::map<std::string, json::Value>;

struct Parameters {
  ParameterMap query;
  ParameterMap body;
  ParameterMap header;
};

// Splits `arguments` (an object, or null when the call has none) by the
// record's requestParam descriptors. Never fails.
Parameters extract_parameters(const Api& api, const json::Value* arguments);

using InvokeOutcome = std::variant<json::Value, mcp::McpError>;

// Sends the request for `api` and calls `done` exactly once, on a worker of
// `pool` (never on the HTTP engine thread), with the parsed response body or
// the error. `arguments` is the call's arguments object, if any.
void invoke_api(Api api, std::optional<json::Value> arguments, ThreadPool& pool,
                std::function<void(InvokeOutcome)> done);

}  // namespace veltrane
