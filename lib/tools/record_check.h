// record_check: what `veltrane-catalogue check` finds in a stored record
// beyond what loading refuses: what can never work, and what works
// otherwise than the record reads.
//
// ERROR (no call of the record can succeed as it is stored): a method that
// is no HTTP token, a URL that does not parse or is not http or https, an
// origin that VELTRANE_ALLOWED_ORIGINS leaves out (the record is not listed
// either). WARN (the record works, but not wholly as written): a name that
// some hosts refuse (not ^[A-Za-z0-9_-]{1,64}$), requestParam that is no
// array or an entry that routes nothing (a position other than "url",
// "body", "header", "path", "form", compared exactly, or no name), routes
// to both "body" and "form" (add refuses that), a header entry that no
// argument may set (header_arguments.h: a server refuses the calls that
// pass it), a {NAME} placeholder that no "path" entry fills (sent as it
// stands) and a "path" entry whose {NAME} the path does not hold (it routes
// nothing), a schema listed as {"type":"object"}. Texts start with
// `api "NAME"` (its JSON literal); the origin's and the schema's are the
// WARN texts a server logs (mcp_tools::listing_warning).
//
// Pure functions (they read VELTRANE_ALLOWED_ORIGINS as
// allowed_origins::init() found it); thread-safe.
#pragma once

#include <string>
#include <vector>

#include "http/origin.h"
#include "record/api.h"

namespace veltrane::record_check {

enum class Level { kWarn, kError };

struct Finding {
  Level level;
  std::string text;
};

// The findings of `api`, in the order of the fields they concern; `bound`
// is what the credentials bind at its origin (null: nothing).
std::vector<Finding> findings(const Api& api, const http::OriginBound* bound);

// "ERROR " or "WARN ", then the text.
std::string line_of(const Finding& finding);

}  // namespace veltrane::record_check
