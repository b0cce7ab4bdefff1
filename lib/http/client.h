// The HTTP client: requests, responses, error kinds, and HTTP_CLIENT, the
// process-wide HTTP/1.1 client over libcurl's multi interface (TLS through
// OpenSSL, certificates and host names verified).
//
// A client is an engine (engine.h) that runs every exchange on one EventLoop:
// the loop installed with Client::use_event_loop() (the MCP session's loop,
// so that a tools/call needs no thread switch), or else a loop of its own on
// an engine thread. send() returns at once, so no caller waits on the
// network.
// Limits: connect timeout 3 s (TLS included); read timeout 30 s from the
// start of the request (and of every redirect hop) to the final response
// head, 1xx interim responses and header lines not restarting it, then 30 s
// for every stall between pieces of the body; no overall limit; up to 10
// redirects, followed by the client itself (below); a response body of more
// than kMaxResponseBodyBytes (ClientSettings::max_body_bytes) is refused;
// connections capped by the descriptors the process may open (exchanges
// beyond the cap wait for a free connection, without failing).
// Redirects: any 3xx with a Location, http and https only; the Location is
// joined to the hop's URL by url.h join_url (the WHATWG rules every stored
// URL is read by), and that one reading is both what the origin rules check
// and what is sent. 307 and 308 keep the method and body, 301 and 302 turn a
// POST into a GET without body, 303 turns every method but HEAD into a GET
// without body. A hop to another origin than the request's leaves out the
// request's authorization and cookie headers and everything its OriginBound
// binds (origin.h); a hop back to the request's origin carries them again. A
// hop to another origin whose URL still holds a secret of the request
// (secrets.h: a bound value or the URL's password, in any form) is refused
// as kRedirect. A redirect's own body is read and dropped (more than
// kMaxResponseBodyBytes of it: kTooLarge).
// Secrets: every URL, error cause and response header of an outcome shows
// the request's secrets (secrets.h), in any of their forms, as "***".
// Every request carries the User-Agent of ClientSettings ("veltrane/VERSION"
// by default) unless one of its headers, or of its OriginBound's at that
// origin, is named user-agent: that one replaces it.
// Proxies from the environment as curl reads them; certificate authorities
// from SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's; HEAD sent
// in no-body mode.
// libcurl is loaded when the first client is created (not at program start),
// which keeps start-up fast.
// Thread-safe, with the release rules given at make_client().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/event_loop.h"
#include "common/result.h"
#include "http/origin.h"

namespace veltrane::http {

// The largest response body relayed: 8 MiB.
inline constexpr std::size_t kMaxResponseBodyBytes = 8 * 1024 * 1024;

enum class ErrorKind {
  kBuilder,      // "builder error"
  kRequest,      // "error sending request"
  kBody,         // "request or response body error"
  kDecode,       // "error decoding response body"
  kRedirect,     // "error following redirect"
  kTooLarge,     // "response body too large (more than 8388608 bytes)"
  kOutOfMemory,  // "out of memory while receiving the response"
  kInternal,     // "internal error while receiving the response"
  kLogin,        // "error getting an access token": the login that the
                 // request's credentials need failed (made by their owner,
                 // never by the client)
};

struct HttpError {
  ErrorKind kind;
  std::string url;    // the URL concerned, empty when none is known
  std::string cause;  // underlying cause, for the log only

  // The kind text, then " for url (URL)" when the URL is known, its password
  // written as "***"; for kLogin then ": " and the cause, which its maker
  // keeps free of secrets.
  std::string message() const;
  // Debug form for the outcome log line: Err(...) with kind, URL (password
  // masked) and cause; append_debug() appends it to `out`.
  std::string debug() const;
  void append_debug(std::string& out) const;
};

using Header = NameValue;

struct Request {
  std::string method;           // an HTTP token, sent as is
  std::string url;              // absolute http(s) URL, already normalised
  std::vector<Header> headers;  // sent in order; no accept -> "accept: */*",
                                // no user-agent -> ClientSettings::user_agent
  std::string body;             // sent when not empty (never for HEAD); POST, PUT
                                // and PATCH send it even when empty
  // Headers and query parameters for the origin of `url` alone, which must
  // be bound->origin (null: none). They replace request headers of the same
  // names (without regard to case) and query pairs of the same names, are
  // sent with every hop to that origin and with no other, and every URL in
  // the outcome shows their query values as "***" (and, as every text of
  // the outcome, every form of every bound value: see Secrets above).
  std::shared_ptr<const OriginBound> bound = nullptr;
  // The origins a redirect may lead to (null: any); a hop to another fails
  // with kRedirect, naming the URL it refused, and nothing is sent there.
  std::shared_ptr<const OriginList> allowed_origins = nullptr;
};
// Header names and values must pass is_valid_header_name/_value (url.h),
// no name may be is_framing_or_routing_header (url.h: the client frames and
// routes every request itself), and the method must be is_token; send()
// answers kBuilder otherwise, sending nothing. A
// header with an empty value is sent as "name:" with nothing after it. With a
// body and no content-type header none is sent (curl would invent one).

struct Response {
  long status = 0;
  std::string url;              // final URL after redirects
  std::vector<Header> headers;  // of the final response, in order, names lower case
  std::string body;             // the whole body
  // Set when the head arrived but the body did not arrive whole: a failed
  // read or a stall (kBody, `body` holds what came), a body over
  // kMaxResponseBodyBytes (kTooLarge) or a fault while receiving it
  // (kOutOfMemory, kInternal); `body` is empty in the last cases.
  std::optional<HttpError> body_error;

  // Debug form for the outcome log line: Ok(...) with URL (password masked),
  // status, headers (set-cookie values masked); append_debug() appends it to
  // `out`.
  std::string debug() const;
  void append_debug(std::string& out) const;
};

using Outcome = std::variant<Response, HttpError>;

class Client {
 public:
  // The process-wide client, created on the first call (exactly once, even
  // when first calls race). Error when libcurl cannot be loaded or set up.
  static Result<Client*> get();

  // Makes get() create the process-wide client on `loop` rather than on an
  // engine thread of its own. Call before the first get() (later calls have
  // no effect on a client that exists); `loop` must outlive the process's
  // use of the client, and someone must run it.
  static void use_event_loop(EventLoop& loop);

  // True once get() has made its one attempt (libcurl loaded and the client
  // set up, or failed): from then on get() returns at once.
  static bool created();

  // Starts one exchange; never blocks on the network and never throws.
  // `done` runs exactly once with the response (head and whole body) or the
  // failure: on the engine's loop thread and never inside send(), save when
  // send() cannot allocate the exchange (kOutOfMemory, run at once). Keep it
  // short, since the loop serves every other exchange (and, on a shared
  // loop, its other work). A `done` that throws has its exception dropped.
  virtual void send(Request request, std::function<void(Outcome)> done) noexcept = 0;

 protected:
  virtual ~Client() = default;
};

// The kind text of an error kind ("builder error", ...).
std::string_view kind_text(ErrorKind kind);

// "veltrane/VERSION": the User-Agent of every client unless its settings say
// otherwise.
std::string default_user_agent();

// Timeouts and limits of a client; the defaults are those of Client::get().
struct ClientSettings {
  std::chrono::milliseconds connect_timeout{3000};
  // For the final response head, from the start of the exchange (and of
  // every redirect hop), then for every wait between pieces of the body.
  std::chrono::milliseconds read_timeout{30000};
  // Connections open at once, in use or idle, at most; 0: connection_cap()
  // of the soft limit on open files in force when the client is made.
  // Exchanges beyond it wait, in order, for one to finish; their timeouts
  // start only when they leave the queue.
  std::size_t max_connections = 0;
  // Certificate authorities to trust, as PEM files in a file or a hashed
  // directory; empty: the system's (those libcurl was built with).
  // Client::get() takes them from SSL_CERT_FILE and SSL_CERT_DIR.
  std::string ca_file;
  std::string ca_dir;
  // False when no proxy variable (http_proxy, https_proxy, all_proxy,
  // no_proxy, in either case) was set when Client::get() made the client:
  // exchanges then go direct without curl looking the variables up again.
  bool proxy_from_environment = true;
  // Sent as User-Agent by every request that names none (above); empty:
  // none is sent.
  std::string user_agent = default_user_agent();
  // The largest response body taken (and redirect body read); a larger one
  // fails with kTooLarge, whose kind text names the default cap.
  std::size_t max_body_bytes = kMaxResponseBodyBytes;
};

// The settings Client::get() makes its client with: the defaults, the
// certificate authorities of SSL_CERT_FILE and SSL_CERT_DIR, and whether a
// proxy variable is set, as the environment has them now.
ClientSettings settings_from_environment();

// Descriptors that the connection cap leaves to the rest of the process:
// standard streams, the event loop, the log, the catalogue's files.
inline constexpr std::uint64_t kReservedDescriptors = 64;

// The connection cap for a limit of `open_files` descriptors: what is left
// after kReservedDescriptors, over 4 (an exchange can hold its socket, a
// second one while connecting to a host of two addresses, and a resolver's
// descriptors), between 1 and 16,384.
std::size_t connection_cap(std::uint64_t open_files);

// A client of its own, with its own engine thread (tests use it with short
// timeouts). Releasing the last reference stops the engine and joins it; any
// exchange still in flight then completes with kRequest. Do not release it
// from inside a `done` callback. Error when libcurl cannot be loaded.
Result<std::shared_ptr<Client>> make_client(const ClientSettings& settings);

// A client of its own on `loop`, which the caller runs. Release it on the
// loop's thread, or while the loop does not run (before run() or after it
// returned): exchanges in flight, queued or refused then complete with their
// outcome at once on the releasing thread, and tasks the engine left posted
// on the loop do nothing when they run. Send nothing after the release.
Result<std::shared_ptr<Client>> make_client(const ClientSettings& settings, EventLoop& loop);

}  // namespace veltrane::http
