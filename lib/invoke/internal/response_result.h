// response_result: the answer to a tools/call of a stored API whose request
// got a response, in the form of the revision the call is served under
// (mcp/revision.h).
//
// Revisions before outcome results (2024-11-05, 2025-03-26): the body must
// be one JSON value, whatever the status; it is answered as its compact
// text (mcp::call_result), and anything else is error -32603 "error
// decoding response body".
//
// Revisions with outcome results say what happened. A 2xx response with a
// JSON body is answered as the JSON value (mcp::call_result: the
// compact text, structuredContent where the revision takes it), isError
// false. Every other status is isError true, with a text that begins with
// the status line ("HTTP 404 Not Found", the standard reason phrase) and a
// line feed, then the body. A body that is not JSON: of an image/* media
// type, an image item (base64, with the media type); of a textual media type
// (text/*, JSON, XML, YAML, JavaScript, form data, or none given) and valid
// UTF-8, its text as it came; any other, isError true with a text naming its
// media type and size. An empty body (204, a HEAD, any status): the status
// line alone. The body is freed as soon as its rewrite is made.
//
// Pure functions; thread-safe.
#pragma once

#include <string>

#include "http/client.h"
#include "mcp/reply.h"
#include "mcp/revision.h"

namespace veltrane::response_result {

// The answer to a call whose request got `response` (head and whole body).
mcp::Answer answer(http::Response& response, const mcp::Revision& revision);

// "HTTP 404 Not Found"; "HTTP 599" for a status without a standard reason
// phrase.
std::string status_line(long status);

}  // namespace veltrane::response_result
