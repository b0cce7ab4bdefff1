// call_log: the two INFO lines (target veltrane::mcp_service) that frame each
// call of a stored API.
//
//   call api, method: GET ,url:  <url>, header:{...}, query: {...}, body: {...}
//   call api res: Ok(Response { url: ..., status: ..., headers: {...} }) | Err(Error { ... })
//
// The request line's URL is the URL as the invoker built it before the
// query arguments (the stored URL parsed and normalised, its path's
// placeholders filled with the path arguments; the stored text when it does
// not parse), never a text that parsing would read otherwise.
// Maps are written in debug form ({"k": VALUE, ...}, values as Null,
// Bool(true), Number(2.5), String("a\"b"), Array [..], Object {..}); every
// header value is masked, and URL passwords are written as "***" (the
// outcome's debug forms mask them too). Query and body values are written
// as they are, but for credentials: a call that carries an entry of
// credentials.json (credentials.h) shows its headers after the header
// arguments, masked like them, and its query parameters after the query
// arguments as "name": "***", each in place of an argument of the same name;
// the URL shows their values as "***" too. Beyond that, every form of a
// secret of the call (http/secrets.h: a value of its credentials, the URL's
// password) is written as *** wherever it stands in the request line; the
// HTTP client masks the outcome's the same way (client.h). Control
// characters never reach the log as they are (log.h). Thread-safe; logging
// never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "http/origin.h"
#include "invoke/internal/call_request.h"
#include "json/json.h"
#include "record/parameters.h"

namespace veltrane::call_log {

// Text written in the request line in place of every header value and of
// every credential's value.
inline constexpr std::string_view kHeaderValueMask = "\"***\"";

// The line before the request is sent, from the request itself: its method,
// its shown URL (above), its arguments and the entry it carries, if any.
void log_request(const call_request::CallRequest& call);

// The line once the outcome is known.
void log_outcome(const http::Outcome& outcome);

// Debug form of one value: Null, Bool(true), Number(2.5), String("a\"b"),
// Array [..], Object {"k": ..}.
std::string debug_value(const json::Value& value);

// Debug form of a map: {"k": VALUE, ...}, "{}" when empty; with `masked`
// every value is written as kHeaderValueMask.
std::string debug_map(const ParameterMap& map, bool masked = false);

}  // namespace veltrane::call_log
