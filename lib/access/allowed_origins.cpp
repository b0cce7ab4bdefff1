#include "access/allowed_origins.h"

#include <cstdlib>

#include "common/log.h"

namespace veltrane::allowed_origins {
namespace {

constexpr std::string_view kTarget = "veltrane::allowed_origins";
constexpr std::string_view kVariable = "VELTRANE_ALLOWED_ORIGINS";

// Set by init() only, before other threads read them.
std::shared_ptr<const http::OriginList> g_list;
std::vector<std::string> g_warnings;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Parsed parse(std::string_view value) {
  Parsed parsed;
  size_t at = 0;
  while (at < value.size()) {
    if (is_space(value[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < value.size() && !is_space(value[end])) ++end;
    std::string_view entry = value.substr(at, end - at);
    at = end;
    Result<http::Origin> origin = http::parse_origin(entry);
    // One "/" after the host and port, as browsers show an origin, is taken away.
    if (!origin && entry.ends_with('/')) {
      if (Result<http::Origin> bare = http::parse_origin(entry.substr(0, entry.size() - 1))) {
        origin = std::move(bare);
      }
    }
    if (!origin) {
      parsed.warnings.push_back(std::string(kVariable) + ": `" + std::string(entry) +
                                "` is left out: " + origin.error().message);
    } else {
      parsed.origins.push_back(std::move(*origin));
    }
  }
  if (parsed.origins.empty()) {
    parsed.warnings.emplace_back(kVariable).append(" names no origin: every stored API is refused");
  }
  return parsed;
}

void init() {
  const char* value = std::getenv(std::string(kVariable).c_str());
  if (value == nullptr) return;
  Parsed parsed = parse(value);
  for (const std::string& warning : parsed.warnings) log_warn(kTarget, warning);
  g_list = std::make_shared<const http::OriginList>(std::move(parsed.origins));
  g_warnings = std::move(parsed.warnings);
}

const std::vector<std::string>& warnings() { return g_warnings; }

const std::shared_ptr<const http::OriginList>& list() { return g_list; }

std::optional<std::string> refusal(const http::Url& url) {
  if (!g_list || http::is_at_one_of(*g_list, url)) return std::nullopt;
  std::optional<http::Origin> origin = http::origin_of(url);
  if (!origin) return std::nullopt;
  return "origin " + origin->text() + " is not in " + std::string(kVariable);
}

std::optional<std::string> refusal_to_store(std::string_view url) {
  if (!g_list) return std::nullopt;
  std::optional<http::Url> parsed = http::parse_url(url);
  if (!parsed || !http::origin_of(*parsed)) {
    return "the url is no http or https URL, which " + std::string(kVariable) + " requires";
  }
  return refusal(*parsed);
}

}  // namespace veltrane::allowed_origins
