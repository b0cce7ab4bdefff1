#include "http/internal/redirect_policy.h"

#include <utility>

#include "common/text.h"
#include "http/url.h"

namespace veltrane::http {

bool is_followed_redirect(int status, const std::string* location) {
  return status >= 300 && status < 400 && location != nullptr && !location->empty();
}

bool is_origin_only_header(std::string_view name) {
  return iequals_ascii(name, "authorization") || iequals_ascii(name, "cookie");
}

bool turns_into_get(int status, std::string_view method) {
  return ((status == 301 || status == 302) && method == "POST") ||
         (status == 303 && method != "HEAD");
}

RedirectPolicy::RedirectPolicy(const Request& request) : request_(request) {
  if (std::optional<Url> requested = parse_url(request.url)) origin_ = origin_of(*requested);
}

RedirectDecision RedirectPolicy::next(int hops, const std::string& hop_url, int status,
                                      std::string_view location, const Secrets& secrets) const {
  if (hops >= kMaxRedirects) return RedirectRefusal{hop_url, "Maximum (10) redirects followed"};
  std::optional<Url> base = parse_url(hop_url);
  std::optional<Url> target = base ? join_url(*base, location) : std::nullopt;
  if (!target) return RedirectRefusal{hop_url, "the redirect location is no URL"};

  const bool at_origin = origin_ && is_at(*origin_, *target);
  const OriginBound* bound = request_.bound.get();
  std::string next = target->serialize();
  if (bound != nullptr && !bound->query.empty()) next = rebind_query(next, *bound, at_origin);
  if (!origin_of(*target)) {
    return RedirectRefusal{std::move(next), "redirect to a scheme other than http(s)"};
  }
  if (request_.allowed_origins && !is_at_one_of(*request_.allowed_origins, *target)) {
    return RedirectRefusal{std::move(next), "redirect to an origin that is not allowed"};
  }
  // A location that hands a secret on (an SSO front end's "?return_to=" of
  // the whole request URL, say) is not followed to another origin.
  if (!at_origin && secrets.found_in(next, /*ignore_case=*/true)) {
    return RedirectRefusal{std::move(next), "redirect to another origin would carry a secret"};
  }
  return RedirectHop{std::move(next), at_origin, turns_into_get(status, request_.method)};
}

}  // namespace veltrane::http
