// oauth2_token: the access token of one OAuth2 login of credentials.json
// (credentials.h), got with the client-credentials grant of RFC 6749 §4.4
// and sent as "Authorization: Bearer TOKEN" with the requests to the
// login's origin.
//
// The token request: a POST to the token URL (https, or http at a loopback
// address) through the process's HTTP client, with accept application/json
// and the form-urlencoded body grant_type=client_credentials, then scope and
// audience when given. The client authenticates with HTTP Basic, its id and
// secret each form-urlencoded first (RFC 6749 §2.3.1; the default), or with
// client_id and client_secret in the body ("post"). The request goes to the
// token URL's origin alone: a redirect elsewhere fails, so neither the Basic
// header nor a body holding the secret ever leaves it.
// The answer: status 2xx and a JSON object with access_token (a string that
// a header can hold) and, optionally, token_type (Bearer, in any case) and
// expires_in (seconds, a number or a string of digits).
//
// A Source is the token of one entry, shared by every call to its origin:
// one fetch at a time (calls that need the token meanwhile wait for that
// fetch), the token used until 30 s before expires_in (without it, until
// the origin refuses it), and fetched again after a 401 from the origin
// (send(): at most once per call). A failed fetch fails the calls that
// waited for it with ErrorKind::kLogin, "error getting an access token for
// url (TOKEN_URL): CAUSE"; CAUSE names the token endpoint's `error` code or
// its status, never a secret or the token.
//
// Threads: a Source is thread-safe. Its callbacks run on the HTTP client's
// loop thread, or on the calling thread when the token is at hand; none runs
// under its lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "http/client.h"
#include "http/origin.h"

namespace veltrane::oauth2_token {

enum class ClientAuth { kBasic, kPost };

struct Settings {
  std::string token_url;  // normalised (token_url() below)
  std::string client_id;
  std::string client_secret;
  std::string scope;     // empty: not sent
  std::string audience;  // empty: not sent
  ClientAuth client_auth = ClientAuth::kBasic;
  bool operator==(const Settings&) const = default;
};

// `text` as a token URL, normalised: an absolute https URL, or http at a
// loopback address (127.0.0.0/8, [::1], localhost), with no user name,
// password or fragment. Error: why not, showing nothing of the URL.
Result<std::string> token_url(std::string_view text);

// The token request of `settings` (see above).
http::Request token_request(const Settings& settings);

struct Token {
  std::string access_token;
  std::optional<std::chrono::seconds> expires_in;
};

// The token in the token endpoint's answer `response`. Error: the CAUSE of
// the message above (no secret of `settings`, no token).
Result<Token> read_token(const http::Response& response, const Settings& settings);

class Source : public std::enable_shared_from_this<Source> {
 public:
  // The bound headers and query parameters with a token in the Authorization
  // header, or why there is no token.
  using Got = std::variant<std::shared_ptr<const http::OriginBound>, http::HttpError>;
  using Ready = std::function<void(Got)>;

  // `bound` is what requests to the origin carry besides the token; its
  // Authorization header, when it has one, is where the token goes.
  Source(Settings settings, http::OriginBound bound);

  const Settings& settings() const { return settings_; }
  const http::OriginBound& bound() const { return bound_; }

  // Calls `ready` with a token valid now: at once when one is at hand, else
  // once a fetch through `client` has ended (that of another call, or one
  // started now).
  void with_token(http::Client& client, Ready ready);

  // As with_token, after the origin answered 401 to the request carrying
  // `rejected`: that token is dropped first, unless another has replaced it.
  void after_rejection(http::Client& client, const http::OriginBound* rejected, Ready ready);

 private:
  void fetch(http::Client& client);
  void on_fetched(http::Outcome outcome);
  // The request's failure, or the token's bound headers and its renewal.
  Got got_of(const http::Outcome& outcome, std::chrono::steady_clock::time_point& renew_at) const;

  const Settings settings_;
  const http::OriginBound bound_;

  std::mutex mutex_;                                  // guards the rest
  std::shared_ptr<const http::OriginBound> current_;  // with the token; null: none
  std::chrono::steady_clock::time_point renew_at_;    // current_ is used before it
  bool fetching_ = false;
  std::vector<Ready> waiting_;  // for the fetch under way
};

// Sends `request` (whose `bound` it sets) with a token of `source` through
// `client`, and once more with a new token when the origin answers 401;
// `done` gets the outcome, or the kLogin failure of the fetch.
void send(http::Client& client, std::shared_ptr<Source> source, http::Request request,
          std::function<void(http::Outcome)> done);

}  // namespace veltrane::oauth2_token
