/*
 * Gets bearer tokens from an OAuth2 token endpoint and puts them on outgoing requests, with one
 * more try when the origin answers 401. send() wraps a request in a Call, which asks the shared
 * Source for a token, sends the request with it and hands the outcome to `done`. The Source keeps
 * the current token under its mutex and queues callers while a single fetch runs; token_request()
 * builds that fetch and read_token() judges its answer. Bound headers are handed around as shared
 * pointers to const objects, and the address of such an object serves as the identity of its
 * token.
 */
#include "access/oauth2_token.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "http/url.h"
#include "json/json.h"

namespace veltrane::oauth2_token {
namespace {

constexpr std::string_view kTarget = "veltrane::credentials";

// A token is renewed this long before it expires.
constexpr std::chrono::seconds kRenewalMargin{30};
// The longest lifetime taken from an answer (about 68 years).
constexpr std::int64_t kLongestLifetime = INT32_MAX;

using Clock = std::chrono::steady_clock;

// localhost, [::1] or 127.0.0.0/8 (the URL parser writes IPv4 hosts as
// four dotted numbers).
bool is_loopback(const http::Url& url) {
  const std::string& host = url.host;
  if (host == "localhost" || host == "[::1]") return true;
  const bool dotted = std::all_of(host.begin(), host.end(),
                                  [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  return dotted && host.rfind("127.", 0) == 0;
}

// An `error` code as RFC 6749 §5.2 spells one (printable ASCII but `"` and
// `\`), short, and holding no secret of `settings`.
bool is_showable_error(std::string_view code, const Settings& settings) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, so
    // below 0x20, or above 0x7e.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  for (const std::string* secret : {&settings.client_secret, &settings.client_id}) {
    // An empty secret is skipped because find() of an empty string matches at position 0, which
    // would hide every code.
    if (!secret->empty() && code.find(*secret) != std::string_view::npos) return false;
  }
  return true;
}

// The member `key` of `object` when it is a string, else null.
const std::string* string_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// expires_in as a count of seconds: a non-negative number, or digits.
std::optional<std::chrono::seconds> lifetime_of(const json::Value& object) {
  auto it = object.find("expires_in");
  if (it == object.end()) return std::nullopt;
  // -1 stands for "no usable value", so a wrong type, a bad string and a negative number all end
  // in the same nullopt below.
  double seconds = -1;
  if (it->is_number()) {
    seconds = it->get<double>();
  } else if (const std::string* text = string_member(object, "expires_in");
             text != nullptr && !text->empty() && text->size() <= 12 &&
             std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most 12 digits reach this point, so std::stod can neither fail to parse nor go out of
    // range.
    seconds = std::stod(*text);
  }
  // Written as a negated comparison so that NaN is refused too.
  if (!(seconds >= 0)) return std::nullopt;
  // The cap is applied while the value is still a double, since converting one too large for int64
  // is undefined. It also keeps the later sum with the clock's time in range: 2147483647 s is
  // about 2.1e18 ns, and a signed 64-bit count holds about 9.2e18. A fraction is dropped, so
  // 3599.9 gives 3599 s.
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min(std::floor(seconds), double(kLongestLifetime))));
}

// The cause for a refusal of the token endpoint: its `error` code when it
// gives one that can be shown, else its status.
std::string refusal_cause(const http::Response& response, const Settings& settings) {
  // With status 401 and the body {"error":"invalid_client"} the cause reads "the token endpoint
  // answered invalid_client (status 401)". A body that is not a JSON object, or a code that may
  // not be shown, leaves "the token endpoint answered status 401".
  const std::string status = "status " + std::to_string(response.status);
  Result<json::Value> body = json::parse(response.body);
  if (body && body->is_object()) {
    const std::string* code = string_member(*body, "error");
    if (code != nullptr && is_showable_error(*code, settings)) {
      return "the token endpoint answered " + *code + " (" + status + ")";
    }
  }
  return "the token endpoint answered " + status;
}

// The token's header, in place of the one that `bound` has, or after its own.
std::shared_ptr<const http::OriginBound> with_bearer(const http::OriginBound& bound,
                                                     std::string_view token) {
  // Works on a copy, so the Source's own `bound` stays without a token and each fetch yields a new
  // object whose address after_rejection() can compare.
  auto out = std::make_shared<http::OriginBound>(bound);
  std::string value = "Bearer " + std::string(token);
  for (http::NameValue& header : out->headers) {
    if (iequals_ascii(header.name, "Authorization")) {
      header.value = std::move(value);
      return out;
    }
  }
  out->headers.push_back({"Authorization", std::move(value)});
  return out;
}

// One call of send(): its request, kept for one more try after a 401.
struct Call : std::enable_shared_from_this<Call> {
  Call(http::Client& c, std::shared_ptr<Source> s, http::Request r,
       std::function<void(http::Outcome)> d)
      : client(c), source(std::move(s)), request(std::move(r)), done(std::move(d)) {}

  // No one else holds the Call: the callbacks capture shared_from_this(), and the last one to go
  // destroys it. It must therefore be owned by a shared_ptr before start() runs.
  void start() {
    source->with_token(
        client, [self = shared_from_this()](Source::Got got) { self->on_token(std::move(got)); });
  }

  void on_token(Source::Got got) {
    if (auto* failed = std::get_if<http::HttpError>(&got)) return done(std::move(*failed));
    auto bound = std::get<std::shared_ptr<const http::OriginBound>>(std::move(got));
    // The request is kept for the one more try after a 401.
    http::Request sent;
    // The first try sends a copy because a 401 may call for the request again; the second try is
    // the last, so it can move the original out.
    if (retried) {
      sent = std::move(request);
    } else {
      sent = request;
    }
    sent.bound = bound;
    // Capturing `bound` keeps the used token's object alive until the outcome is handled, so no
    // newer token can be given the same address before after_rejection() compares them.
    client.send(std::move(sent), [self = shared_from_this(), bound](http::Outcome outcome) {
      self->on_outcome(std::move(outcome), bound);
    });
  }

  void on_outcome(http::Outcome outcome, const std::shared_ptr<const http::OriginBound>& used) {
    // Once `retried` is set, a second 401 falls through to `done` as an ordinary response, which
    // bounds the exchange to two sends.
    if (!retried && is_refusal(outcome, used->origin)) {
      retried = true;
      log_info(kTarget, "the OAuth2 token for " + used->origin.text() +
                            " was refused (status 401): getting another");
      source->after_rejection(client, used.get(), [self = shared_from_this()](Source::Got got) {
        self->on_token(std::move(got));
      });
      return;
    }
    done(std::move(outcome));
  }

  // A 401 from the token's own origin (not from where a redirect led).
  static bool is_refusal(const http::Outcome& outcome, const http::Origin& origin) {
    const auto* response = std::get_if<http::Response>(&outcome);
    if (response == nullptr || response->status != 401) return false;
    // The response's URL decides, not the request's: a 401 from another origin says nothing about
    // this token and goes to the caller unchanged. A URL that does not parse counts as no refusal.
    std::optional<http::Url> url = http::parse_url(response->url);
    return url && http::is_at(origin, *url);
  }

  http::Client& client;
  const std::shared_ptr<Source> source;
  http::Request request;
  const std::function<void(http::Outcome)> done;
  bool retried = false;
};

}  // namespace

Result<std::string> token_url(std::string_view text) {
  std::optional<http::Url> url = http::parse_url(text);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return make_error("not an absolute http or https URL");
  }
  if (!url->username.empty() || !url->password.empty()) {
    return make_error("a token URL has no user name or password");
  }
  if (url->fragment) return make_error("a token URL has no fragment");
  if (url->scheme == "http" && !is_loopback(*url)) {
    return make_error("must be https (http only at a loopback address)");
  }
  return url->serialize();
}

http::Request token_request(const Settings& settings) {
  http::Request request;
  request.method = "POST";
  request.url = settings.token_url;
  request.headers = {{"content-type", "application/x-www-form-urlencoded"},
                     {"accept", "application/json"}};
  http::append_form_pair(request.body, "grant_type", "client_credentials");
  if (!settings.scope.empty()) http::append_form_pair(request.body, "scope", settings.scope);
  if (!settings.audience.empty()) {
    http::append_form_pair(request.body, "audience", settings.audience);
  }
  std::optional<http::Url> url = http::parse_url(settings.token_url);
  std::optional<http::Origin> origin = url ? http::origin_of(*url) : std::nullopt;
  if (!origin) return request;  // never: token_url() checked it; the send fails
  if (settings.client_auth == ClientAuth::kPost) {
    http::append_form_pair(request.body, "client_id", settings.client_id);
    http::append_form_pair(request.body, "client_secret", settings.client_secret);
  } else {
    // "id:secret", each form-urlencoded: in the encoded pair "id=secret"
    // the only "=" is the one between them.
    std::string pair;
    http::append_form_pair(pair, settings.client_id, settings.client_secret);
    // Encoding turns "=" and ":" inside either part into escapes, so the first "=" is the
    // separator. The id "a=b" with the secret "c:d" gives "a%3Db=c%3Ad", and then "a%3Db:c%3Ad".
    pair[pair.find('=')] = ':';
    auto bound = std::make_shared<http::OriginBound>();
    bound->origin = *origin;
    bound->headers.push_back({"Authorization", "Basic " + base64(pair)});
    request.bound = std::move(bound);
  }
  request.allowed_origins = std::make_shared<const http::OriginList>(http::OriginList{*origin});
  return request;
}

Result<Token> read_token(const http::Response& response, const Settings& settings) {
  // The status is judged before body_error, so a refusal whose body broke off is still reported by
  // its status.
  if (response.status < 200 || response.status > 299) {
    return make_error(refusal_cause(response, settings));
  }
  if (response.body_error) return make_error("the token endpoint's answer did not arrive whole");
  Result<json::Value> body = json::parse(response.body);
  if (!body || !body->is_object()) {
    return make_error("the token endpoint's answer is no JSON object");
  }
  const std::string* token = string_member(*body, "access_token");
  if (token == nullptr || token->empty() || !http::is_valid_header_value(*token)) {
    return make_error("the token endpoint's answer holds no access_token that a header can carry");
  }
  // A token_type that is missing or not a string is accepted; only a string naming another type is
  // refused.
  if (const std::string* type = string_member(*body, "token_type");
      type != nullptr && !iequals_ascii(*type, "bearer")) {
    return make_error("the token endpoint's answer holds a token_type other than Bearer");
  }
  return Token{*token, lifetime_of(*body)};
}

Source::Source(Settings settings, http::OriginBound bound)
    : settings_(std::move(settings)), bound_(std::move(bound)) {}

void Source::with_token(http::Client& client, Ready ready) {
  {
    std::unique_lock lock(mutex_);
    if (current_ != nullptr && Clock::now() < renew_at_) {
      std::shared_ptr<const http::OriginBound> token = current_;
      // Unlocked before the callback, which may call back into this Source; the mutex is not
      // recursive.
      lock.unlock();
      return ready(std::move(token));
    }
    waiting_.push_back(std::move(ready));
    // The caller is queued first, so it is served by the running fetch or by the one started
    // below. The fetch starts outside the lock because on_fetched(), which takes the lock, can run
    // on this same thread when sending throws.
    if (fetching_) return;
    fetching_ = true;
  }
  fetch(client);
}

void Source::after_rejection(http::Client& client, const http::OriginBound* rejected, Ready ready) {
  {
    std::lock_guard lock(mutex_);
    // When calls A and B are both refused with token 1, A drops it and token 2 is fetched. B still
    // names token 1, so token 2 stays and B gets it without another fetch.
    if (current_.get() == rejected) current_.reset();
  }
  with_token(client, std::move(ready));
}

void Source::fetch(http::Client& client) {
  try {
    client.send(token_request(settings_), [self = shared_from_this()](http::Outcome outcome) {
      self->on_fetched(std::move(outcome));
    });
  } catch (...) {
    // An exception has to end the fetch as a failure: otherwise `fetching_` would stay true and
    // the queued callers would wait forever.
    on_fetched(http::HttpError{http::ErrorKind::kOutOfMemory, {}, {}});
  }
}

Source::Got Source::got_of(const http::Outcome& outcome, Clock::time_point& renew_at) const {
  std::string cause;
  if (const auto* failed = std::get_if<http::HttpError>(&outcome)) {
    cause = std::string(http::kind_text(failed->kind));
  } else {
    Result<Token> token = read_token(std::get<http::Response>(outcome), settings_);
    if (token) {
      // With expires_in 3600 the token is reused for 3570 s. With 10 the renewal time is already
      // 20 s past, so the waiting calls still get this token but the next with_token() fetches
      // anew. Without expires_in, only a rejection ends its use.
      renew_at = token->expires_in ? Clock::now() + *token->expires_in - kRenewalMargin
                                   : Clock::time_point::max();
      return with_bearer(bound_, token->access_token);
    }
    cause = token.error().message;
  }
  return http::HttpError{http::ErrorKind::kLogin, settings_.token_url, std::move(cause)};
}

void Source::on_fetched(http::Outcome outcome) {
  Clock::time_point renew_at;
  Got got = got_of(outcome, renew_at);
  std::vector<Ready> ready;
  {
    std::lock_guard lock(mutex_);
    // Clearing the flag, storing the token and taking the queue happen under one lock, so a caller
    // arriving later finds the new token or starts its own fetch, and none is left in a queue that
    // nobody serves. After a failure nothing is stored, and the next call tries again.
    fetching_ = false;
    if (const auto* token = std::get_if<std::shared_ptr<const http::OriginBound>>(&got)) {
      current_ = *token;
      renew_at_ = renew_at;
    }
    ready.swap(waiting_);
  }
  if (std::holds_alternative<std::shared_ptr<const http::OriginBound>>(got)) {
    log_info(kTarget, "OAuth2 token for " + bound_.origin.text() + " received from " +
                          http::mask_url_password(settings_.token_url));
  }
  // Runs without the lock, as a waiter may ask this Source for a token again; each one gets its
  // own copy of the result.
  for (Ready& waiter : ready) waiter(got);
}

void send(http::Client& client, std::shared_ptr<Source> source, http::Request request,
          std::function<void(http::Outcome)> done) {
  std::make_shared<Call>(client, std::move(source), std::move(request), std::move(done))->start();
}

}  // namespace veltrane::oauth2_token
