// The redirect rules of client.h as one decision of their own: whether a
// response is a redirect to follow, and for a followed one where the next
// hop goes, with which method, and whether it carries what is bound to the
// request's origin, or why it is refused. Transfer (transfer.h) asks it at
// the end of each redirect and does what it says on its curl handle.
//
// The Location is joined to the hop's URL by url.h join_url, the reading
// every stored URL gets, so what is checked here is what is sent. A hop is
// refused, naming the URL it would have gone to, after kMaxRedirects hops,
// for a Location that is no URL, a scheme other than http(s), an origin
// outside the request's allowed origins, and a hop to another origin whose
// URL holds a secret of the request (secrets.h, in any form, a host name
// compared without case).
//
// Pure decisions over the request and the secrets passed in; a
// RedirectPolicy holds a reference to its request, which must outlive it.
// Thread-compatible; throws only std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/client.h"
#include "http/origin.h"
#include "http/secrets.h"

namespace veltrane::http {

// Redirects followed at most; one more fails the exchange.
inline constexpr int kMaxRedirects = 10;

// Whether a response head of `status` with this Location value (null: none)
// is a redirect to follow: any 3xx with a Location that is not empty.
bool is_followed_redirect(int status, const std::string* location);

// Whether the request header `name` goes to the request's origin alone
// (authorization and cookie, in any case).
bool is_origin_only_header(std::string_view name);

// Whether a `status` redirect of a `method` request turns it into a GET
// without body: 301 and 302 a POST, 303 every method but HEAD.
bool turns_into_get(int status, std::string_view method);

// A hop to follow.
struct RedirectHop {
  std::string url;         // as sent: the bound query pairs in it for the request's origin alone
  bool at_request_origin;  // carries the origin-only headers and the bound values
  bool to_get;             // turns_into_get for this status and the request's method
};

// A hop not followed: the URL it would have gone to (unmasked) and why.
struct RedirectRefusal {
  std::string url;
  const char* cause;
};

using RedirectDecision = std::variant<RedirectHop, RedirectRefusal>;

class RedirectPolicy {
 public:
  explicit RedirectPolicy(const Request& request);

  // The hop after a `status` redirect with `location` from the hop at
  // `hop_url` (as sent), `hops` redirects having been followed before it.
  // `secrets` are the request's (its bound values and its URL's password).
  RedirectDecision next(int hops, const std::string& hop_url, int status, std::string_view location,
                        const Secrets& secrets) const;

 private:
  const Request& request_;
  std::optional<Origin> origin_;  // of the request's URL
};

}  // namespace veltrane::http
