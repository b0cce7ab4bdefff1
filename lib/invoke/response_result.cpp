/*
 * Turns an HTTP response into the answer of an MCP tool call. For revisions without outcome
 * results the body must parse as JSON, and anything else becomes an internal error. For the others
 * the body is tried in a fixed order: JSON rewritten canonically, empty, image, UTF-8 text, and
 * last a note that describes the bytes. Statuses outside 2xx put a status line before what is
 * shown. The response is consumed on the way: JSON and text bodies are released once copied, so a
 * caller cannot count on the body afterwards.
 */
#include "invoke/internal/response_result.h"

#include <string_view>
#include <utility>

#include "common/text.h"
#include "json/json.h"
#include "mcp/tool_result.h"

namespace veltrane::response_result {
namespace {

struct Reason {
  long status;
  std::string_view phrase;
};

// The reason phrases of RFC 9110 and of the other registered statuses.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The media type of the response as it came, without its parameters;
// empty when it has none.
std::string_view media_type(const std::vector<http::Header>& headers) {
  // The first content-type header decides, even when its value is blank. The name is compared
  // exactly, so it must be in lower case here. The result views the header's value and keeps its
  // case: " Text/HTML ; charset=utf-8" gives "Text/HTML".
  for (const http::Header& header : headers) {
    if (header.name != "content-type") continue;
    std::string_view type = header.value;
    type = type.substr(0, type.find(';'));
    const size_t first = type.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return type.substr(first, type.find_last_not_of(" \t") + 1 - first);
  }
  return {};
}

bool is_image(std::string_view type) {
  constexpr std::string_view kImage = "image/";
  // A bare "image/" without a subtype does not count. Case is ignored because answer() asks before
  // it has lowered the type.
  return type.size() > kImage.size() && iequals_ascii(type.substr(0, kImage.size()), kImage);
}

// Whether a body of media type `type` is text; one without a type may be.
bool is_textual(std::string_view type) {
  // Compared case-sensitively, so the caller passes the type in lower case.
  constexpr std::string_view kApplicationText[] = {
      "json",    "xml",    "javascript", "ecmascript", "x-www-form-urlencoded",
      "yaml",    "x-yaml", "toml",       "x-ndjson",   "ndjson",
      "graphql", "sql"};
  constexpr std::string_view kTextSuffixes[] = {"+json", "+xml", "+yaml"};
  if (type.empty() || type.starts_with("text/")) return true;
  constexpr std::string_view kApplication = "application/";
  if (!type.starts_with(kApplication)) return false;
  const std::string_view subtype = type.substr(kApplication.size());
  for (std::string_view known : kApplicationText) {
    if (subtype == known) return true;
  }
  // Structured suffixes cover types the list lacks: "application/problem+json" has the subtype
  // "problem+json" and passes by "+json".
  for (std::string_view suffix : kTextSuffixes) {
    if (subtype.ends_with(suffix)) return true;
  }
  return false;
}

// The 2024-11-05 form: the body must be JSON.
mcp::Answer json_body(http::Response& response, const mcp::Revision& revision) {
  std::string compact;
  // An empty body fails here too, as JSON text needs a value. The status plays no part in this
  // form.
  if (Result<void> rewritten = json::write_canonical(compact, response.body); !rewritten) {
    return mcp::McpError{
        mcp::kInternalError,
        http::HttpError{http::ErrorKind::kDecode, "", rewritten.error().message}.message(),
        std::nullopt};
  }
  // Swapping with a temporary gives the buffer back, where clear() would keep its capacity, so a
  // large body is not held while the result is built.
  std::string().swap(response.body);
  return mcp::call_result(compact, revision);
}

// What a non-JSON body says about itself when it cannot be shown.
std::string binary_note(std::string_view type, size_t size) {
  std::string note = "the response body is binary (";
  note += type.empty() ? "no media type" : type;
  note += ", ";
  note += std::to_string(size);
  note += " bytes) and is not shown";
  return note;
}

}  // namespace

// A status absent from the table yields the number alone: 404 gives "HTTP 404 Not Found", 299
// gives "HTTP 299".
std::string status_line(long status) {
  std::string line = "HTTP " + std::to_string(status);
  for (const Reason& reason : kReasons) {
    if (reason.status != status) continue;
    line += ' ';
    line += reason.phrase;
    break;
  }
  return line;
}

mcp::Answer answer(http::Response& response, const mcp::Revision& revision) {
  if (!revision.outcome_results) return json_body(response, revision);
  const bool success = response.status >= 200 && response.status < 300;
  const std::string_view type = media_type(response.headers);
  std::string compact;
  // JSON is recognised by parsing, whatever non-image type is declared, so a text/plain body of 42
  // takes this path. A failed rewrite leaves compact empty, which later steps read as "not JSON".
  if (!response.body.empty() && !is_image(type) && json::write_canonical(compact, response.body)) {
    std::string().swap(response.body);
    if (success) return mcp::call_result(compact, revision);
  }
  // What the text of every status but 2xx opens with, before the body.
  const std::string status = status_line(response.status);
  const std::string opening = success ? std::string() : status + "\n";
  mcp::ToolResult result(revision);
  // Must precede the empty-body test: the JSON body was released above and would otherwise pass
  // for an empty one.
  if (!compact.empty()) {
    // Quoting the JSON as a string escapes its quotes, so its plain size would be too small:
    // {"a":1} has 7 bytes but takes 11 quoted.
    result.reserve(json::quoted_size(compact) + opening.size());
    result.text({opening, compact});
    return result.finish(true);
  }
  if (response.body.empty()) {
    result.text({status});
    return result.finish(!success);
  }
  const std::string lower_type = ascii_lower(type);
  if (is_image(type)) {
    if (!success) result.text({status});
    result.image(response.body, lower_type);
    return result.finish(!success);
  }
  // Text that is not valid UTF-8 cannot go into a JSON string and falls through to the note.
  if (is_textual(lower_type) && json::is_valid_utf8(response.body)) {
    result.reserve(json::quoted_size(response.body) + opening.size());
    result.text({opening, response.body});
    std::string().swap(response.body);
    return result.finish(!success);
  }
  // Here finish() gets true even for a 2xx status, since the content could not be delivered; the
  // status line tells the two cases apart.
  result.text({status, "\n", binary_note(lower_type, response.body.size())});
  return result.finish(true);
}

}  // namespace veltrane::response_result
