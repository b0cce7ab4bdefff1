#include "import/servers.h"

#include "http/url.h"
#include "import/members.h"

namespace veltrane::openapi {
namespace {

// The first entry of `node`'s "servers", when it has one with a URL.
const json::Value* first_server(const json::Value& node) {
  auto servers = node.find("servers");
  if (servers == node.end() || !servers->is_array() || servers->empty()) return nullptr;
  const json::Value& first = (*servers)[0];
  if (!first.is_object() || !first.contains("url") || !first["url"].is_string()) return nullptr;
  return &first;
}

// The URL of a server object with each {variable} replaced by its default.
Result<std::string> with_defaults(const json::Value& server) {
  const std::string& url = server["url"].get_ref<const std::string&>();
  const json::Value* variables = server.contains("variables") ? &server["variables"] : nullptr;
  std::string out;
  for (size_t at = 0; at < url.size();) {
    const size_t open = url.find('{', at);
    if (open == std::string::npos) {
      out.append(url, at);
      break;
    }
    const size_t close = url.find('}', open);
    if (close == std::string::npos)
      return make_error("the server URL " + json::quoted(url) + " is malformed");
    out.append(url, at, open - at);
    const std::string name = url.substr(open + 1, close - open - 1);
    const json::Value* variable = nullptr;
    if (variables != nullptr && variables->is_object() && variables->contains(name)) {
      variable = &(*variables)[name];
    }
    const bool has_default =
        variable != nullptr && variable->is_object() && variable->contains("default") &&
        ((*variable)["default"].is_string() || !scalar_member(*variable, "default").empty());
    if (!has_default)
      return make_error("the server variable " + json::quoted(name) + " has no default");
    out += scalar_member(*variable, "default");
    at = close + 1;
  }
  return out;
}

// Swagger 2.0's server: scheme://host/basePath, or basePath alone when the
// document names no host.
std::string swagger2_server(const json::Value& document, const ServerSettings& settings) {
  std::string scheme;
  auto schemes = document.find("schemes");
  if (schemes != document.end() && schemes->is_array()) {
    for (const json::Value& listed : *schemes) {
      if (listed == "https") scheme = "https";
      if (scheme.empty() && listed.is_string()) scheme = listed.get<std::string>();
    }
  }
  if (scheme.empty() && settings.document_url) {
    if (auto fetched = http::parse_url(*settings.document_url)) scheme = fetched->scheme;
  }
  if (scheme.empty()) scheme = "https";
  std::string base_path = std::string(string_member(document, "basePath"));
  if (!base_path.starts_with('/')) base_path.insert(base_path.begin(), '/');
  const std::string host = std::string(string_member(document, "host"));
  return host.empty() ? base_path : scheme + "://" + host + base_path;
}

bool has_scheme(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> resolve_url(std::string_view reference, std::string_view base) {
  std::optional<http::Url> from = http::parse_url(base);
  if (!from) return std::nullopt;
  std::optional<http::Url> resolved = http::join_url(*from, reference);
  if (!resolved) return std::nullopt;
  // The base's user name and password never pass into a server URL.
  resolved->username.clear();
  resolved->password.clear();
  return resolved->serialize();
}

Result<void> check_server_url(std::string_view text) {
  std::optional<http::Url> url = http::parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return make_error("the server URL " + json::quoted(text) +
                      " is not an absolute http or https URL");
  }
  if (url->query || url->fragment) {
    return make_error("the server URL " + json::quoted(text) + " has a query or fragment");
  }
  return {};
}

Result<std::string> server_url(const json::Value& document, const json::Value& path_item,
                               const json::Value& operation, const ServerSettings& settings) {
  std::string url;
  if (settings.override_url) {
    url = *settings.override_url;
  } else if (settings.swagger2) {
    url = swagger2_server(document, settings);
  } else {
    const json::Value* server = first_server(operation);
    if (server == nullptr) server = first_server(path_item);
    if (server == nullptr) server = first_server(document);
    if (server == nullptr) {
      url.assign(1, '/');  // the format's default
    } else {
      auto expanded = with_defaults(*server);
      if (!expanded) return expanded;
      url = std::move(*expanded);
    }
  }
  if (!has_scheme(url)) {
    std::optional<std::string> resolved;
    if (settings.document_url) resolved = resolve_url(url, *settings.document_url);
    if (!resolved)
      return make_error("the server URL " + json::quoted(url) + " is relative: give --server");
    url = std::move(*resolved);
  }
  if (auto checked = check_server_url(url); !checked) return std::move(checked).error();
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace veltrane::openapi
