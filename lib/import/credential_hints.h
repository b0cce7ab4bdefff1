// credential_hints: the credentials.json entries that an API description's
// security schemes call for, as lines of text for the import's report.
// Nothing here writes credentials.json: the user adds the entries.
//
// The schemes are the document's (OpenAPI 3's components.securitySchemes,
// Swagger 2.0's securityDefinitions) that the imported records may use: the
// ones their security requirements name, or every scheme when no record
// states any. Each gets one line per origin of the records that may use it:
//   an API key in a header    {"origin": O, "headers": {"NAME": "${P_KEY}"}}
//   an API key in the query   {"origin": O, "query": {"NAME": "${P_KEY}"}}
//   HTTP bearer, OAuth 2 and OpenID Connect
//                             {"origin": O, "headers": {"Authorization": "Bearer ${P_TOKEN}"}}
//   HTTP basic                {"origin": O, "basic": {"username": "${P_USERNAME}",
//                                                    "password": "${P_PASSWORD}"}}
// and an OAuth 2 scheme with a client-credentials flow also
//   {"origin": O, "oauth2": {"tokenUrl": U, "clientId": "${P_CLIENT_ID}",
//                            "clientSecret": "${P_CLIENT_SECRET}"}}.
// A scheme that credentials.json cannot carry (an API key in a cookie, HTTP
// digest, mutual TLS) gets a line that says so. P is the API's title in
// upper case (letters and digits, "_" between words), followed by the
// scheme's name when the records use more than one.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "import/openapi.h"
#include "json/json.h"

namespace veltrane::openapi {

// The lines, each ending in "\n"; empty when no scheme applies.
std::string credential_hints(const json::Value& document, const std::vector<Record>& records);

}  // namespace veltrane::openapi
