// allowed_origins: the guard that the environment variable
// VELTRANE_ALLOWED_ORIGINS sets up, a list of origins separated by spaces
// ("https://api.github.com http://127.0.0.1:8080", origin.h) that stored
// APIs may reach. When it is set:
// - add_or_update_api refuses a record whose URL has another origin;
// - a call of a stored record with another origin (a hand-written file, say)
//   is refused before anything is logged or sent;
// - a redirect to another origin fails as a redirect error (the HTTP client
//   checks every hop, client.h).
// - tools/list leaves out the records of other origins (mcp_tools.h).
// An entry may end with one "/" ("https://api.github.com/", as a browser
// shows it), which names the same origin. An entry that is no origin gets
// one WARN and is left out; a variable that names no origin at all (empty,
// say) gets one WARN and refuses every origin. Without the variable nothing
// is checked.
//
// init() reads the variable once, at start-up, before the session runs; the
// rest only reads what it found. Thread-safe after init().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/origin.h"
#include "http/url.h"

namespace veltrane::allowed_origins {

// The origins that `value` lists, and a WARN text for each entry that is no
// origin (and one when none is).
struct Parsed {
  http::OriginList origins;
  std::vector<std::string> warnings;
};
Parsed parse(std::string_view value);

// Reads VELTRANE_ALLOWED_ORIGINS and logs the WARNs of its parse.
void init();

// The WARN texts of the parse that init() made (none without the variable).
const std::vector<std::string>& warnings();

// The allowed origins; null when the variable is not set.
const std::shared_ptr<const http::OriginList>& list();

// The refusal for a record whose URL is `url`: "origin ORIGIN is not in
// VELTRANE_ALLOWED_ORIGINS"; nothing when it may be reached, and always
// nothing without the variable. A URL that is not http or https has no
// origin, and nothing is sent to it anyway: nothing.
std::optional<std::string> refusal(const http::Url& url);

// The same for the `url` of a record being added, where a URL that does not
// parse, or is not http or https, is refused too.
std::optional<std::string> refusal_to_store(std::string_view url);

}  // namespace veltrane::allowed_origins
