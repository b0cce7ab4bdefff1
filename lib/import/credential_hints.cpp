#include "import/credential_hints.h"

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "http/origin.h"
#include "http/url.h"
#include "import/members.h"
#include "import/references.h"

namespace veltrane::openapi {
namespace {

constexpr size_t kMaxVariablePrefix = 32;

// `text` in upper case, each run of other characters than letters and
// digits as one "_", none at either end.
std::string upper_snake(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (kept) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return ascii_upper(out);
}

// The document's security schemes by name.
const json::Value* schemes_of(const json::Value& document) {
  if (document.contains("securityDefinitions") && document["securityDefinitions"].is_object()) {
    return &document["securityDefinitions"];
  }
  if (!document.contains("components") || !document["components"].is_object()) return nullptr;
  const json::Value& components = document["components"];
  if (!components.contains("securitySchemes") || !components["securitySchemes"].is_object()) {
    return nullptr;
  }
  return &components["securitySchemes"];
}

// The client-credentials token URL of an OAuth 2 scheme, or "".
std::string token_url(const json::Value& scheme) {
  if (std::string(string_member(scheme, "flow")) == "application")
    return std::string(string_member(scheme, "tokenUrl"));  // Swagger 2.0
  if (!scheme.contains("flows") || !scheme["flows"].is_object()) return {};
  const json::Value& flows = scheme["flows"];
  return flows.contains("clientCredentials")
             ? std::string(string_member(flows["clientCredentials"], "tokenUrl"))
             : "";
}

std::string variable(const std::string& prefix, std::string_view kind) {
  return "${" + prefix + "_" + std::string(kind) + "}";
}

// The entries (or the reason there is none) of one scheme for `origin`.
std::vector<std::string> entries_of(const json::Value& scheme, const std::string& origin,
                                    const std::string& prefix) {
  const std::string type = std::string(string_member(scheme, "type"));
  const std::string in = std::string(string_member(scheme, "in"));
  const std::string http = ascii_lower(std::string(string_member(scheme, "scheme")));
  const std::string head = "{\"origin\": " + json::quoted(origin) + ", ";
  if (type == "apiKey" && (in == "header" || in == "query")) {
    return {head + (in == "header" ? "\"headers\"" : "\"query\"") + ": {" +
            json::quoted(std::string(string_member(scheme, "name"))) + ": " +
            json::quoted(variable(prefix, "KEY")) + "}}"};
  }
  if (type == "basic" || (type == "http" && http == "basic")) {
    return {head + "\"basic\": {\"username\": " + json::quoted(variable(prefix, "USERNAME")) +
            ", \"password\": " + json::quoted(variable(prefix, "PASSWORD")) + "}}"};
  }
  if ((type == "http" && http == "bearer") || type == "oauth2" || type == "openIdConnect") {
    std::vector<std::string> entries{head + "\"headers\": {\"Authorization\": " +
                                     json::quoted("Bearer " + variable(prefix, "TOKEN")) + "}}"};
    if (const std::string url = token_url(scheme); !url.empty()) {
      entries.push_back(head + "\"oauth2\": {\"tokenUrl\": " + json::quoted(url) +
                        ", \"clientId\": " + json::quoted(variable(prefix, "CLIENT_ID")) +
                        ", \"clientSecret\": " + json::quoted(variable(prefix, "CLIENT_SECRET")) +
                        "}}");
    }
    return entries;
  }
  return {};
}

// What a scheme is, for its lines: "apiKey in header", "http bearer"...
std::string kind_of(const json::Value& scheme) {
  std::string kind = std::string(string_member(scheme, "type"));
  if (const std::string in = std::string(string_member(scheme, "in")); !in.empty())
    kind += " in " + in;
  if (const std::string http = std::string(string_member(scheme, "scheme")); !http.empty())
    kind += " " + http;
  return kind;
}

bool may_use(const Record& record, const std::string& scheme) {
  return !record.security || std::find(record.security->begin(), record.security->end(), scheme) !=
                                 record.security->end();
}

// The names of the schemes that the records may use, in the document's order.
std::vector<std::string> schemes_in_use(const json::Value& schemes,
                                        const std::vector<Record>& records) {
  std::vector<std::string> names;
  const bool any_stated = std::any_of(records.begin(), records.end(),
                                      [](const Record& r) { return r.security.has_value(); });
  for (auto it = schemes.begin(); it != schemes.end(); ++it) {
    const std::string& name = it.key();
    const bool used = std::any_of(records.begin(), records.end(),
                                  [&](const Record& r) { return r.security && may_use(r, name); });
    if (used || !any_stated) names.push_back(name);
  }
  return names;
}

}  // namespace

std::string credential_hints(const json::Value& document, const std::vector<Record>& records) {
  const json::Value* schemes = schemes_of(document);
  if (schemes == nullptr || records.empty()) return {};
  const std::vector<std::string> names = schemes_in_use(*schemes, records);
  const json::Value info = document.contains("info") ? document["info"] : json::Value();
  std::string title =
      upper_snake(std::string(string_member(info, "title"))).substr(0, kMaxVariablePrefix);
  while (!title.empty() && title.back() == '_') title.pop_back();
  if (title.empty()) title = "API";
  const References refs(document);
  std::string out;
  for (const std::string& name : names) {
    auto followed = refs.follow((*schemes)[name]);
    if (!followed) continue;
    const json::Value& scheme = **followed;
    const std::string prefix = names.size() > 1 ? title + "_" + upper_snake(name) : title;
    std::vector<std::string> origins;
    for (const Record& record : records) {
      if (!may_use(record, name)) continue;
      std::optional<http::Url> url = http::parse_url(record.api.url);
      std::optional<http::Origin> origin = url ? http::origin_of(*url) : std::nullopt;
      if (origin && std::find(origins.begin(), origins.end(), origin->text()) == origins.end()) {
        origins.push_back(origin->text());
      }
    }
    const std::string label = "  " + name + " (" + kind_of(scheme) + "): ";
    for (const std::string& origin : origins) {
      std::vector<std::string> entries = entries_of(scheme, origin, prefix);
      if (entries.empty()) out += label + "credentials.json cannot send it\n";
      for (const std::string& entry : entries) out += label + entry + "\n";
      if (entries.empty()) break;
    }
  }
  return out;
}

}  // namespace veltrane::openapi
