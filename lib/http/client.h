// HTTP_CLIENT: the process-wide HTTP/1.1 client, over libcurl's multi
// interface (TLS through OpenSSL, certificates and host names verified).
//
// One engine owns one CURLM whose connection cache all exchanges share. It
// runs curl's socket interface on an EventLoop: the loop installed with
// Client::use_event_loop() (the MCP session's loop, so that a tools/call
// needs no thread switch), or else a loop of its own on an engine thread.
// send() returns at once, so no caller waits on the network; on the loop's
// thread it starts the exchange directly, from any other thread it hands the
// request over through a locked queue and a posted task.
// Connect timeout 3 s (TLS included); read timeout 30 s for the response head
// (from the start) and for every stall between pieces of the body; no overall
// limit; up to 10 redirects; proxies from the environment as curl reads them;
// HEAD sent in no-body mode. libcurl is loaded when the client is first
// created (not at program start), which keeps start-up fast.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/event_loop.h"
#include "common/result.h"

namespace veltrane::http {

enum class ErrorKind {
  kBuilder,   // "builder error"
  kRequest,   // "error sending request"
  kBody,      // "request or response body error"
  kDecode,    // "error decoding response body"
  kRedirect,  // "error following redirect"
};

struct HttpError {
  ErrorKind kind;
  std::string url;    // the URL concerned, empty when none is known
  std::string cause;  // underlying cause, for the log only

  // The kind text, then " for url (URL)" when the URL is known.
  std::string message() const;
  // Debug form for the outcome log line: Err(...) with kind, URL and cause.
  std::string debug() const;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;            // an HTTP token, sent as is
  std::string url;               // absolute http(s) URL, already normalised
  std::vector<Header> headers;   // sent in order; no accept -> "accept: */*"
  std::string body;              // sent with every method (not for HEAD)
};
// Header names and values must pass is_valid_header_name/_value (url.h) and
// the method is_token; send() answers kBuilder otherwise, sending nothing. A
// header with an empty value is sent as "name:" with nothing after it. With a
// body and no content-type header none is sent (curl would invent one).

struct Response {
  long status = 0;
  std::string url;               // final URL after redirects
  std::vector<Header> headers;   // of the final response, in order, names lower case
  std::string body;              // the whole body
  // Set when the head arrived but reading the body failed.
  std::optional<HttpError> body_error;

  // Debug form for the outcome log line: Ok(...) with URL, status, headers.
  std::string debug() const;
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

  // Starts one exchange. Never blocks on the network. `done` runs exactly
  // once, on the engine's loop thread and never inside send(), with the
  // response (head and whole body) or the failure: keep it short, since the
  // loop serves every other exchange (and, on a shared loop, its other work).
  virtual void send(Request request, std::function<void(Outcome)> done) = 0;

 protected:
  virtual ~Client() = default;
};

// The kind text of an error kind ("builder error", ...).
std::string_view kind_text(ErrorKind kind);

// Timeouts of a client; the defaults are those of Client::get().
struct ClientSettings {
  std::chrono::milliseconds connect_timeout{3000};
  // For the response head, from the start of the exchange (and of every
  // redirect hop), then for every wait between pieces of the body.
  std::chrono::milliseconds read_timeout{30000};
};

// A client of its own, with its own engine thread (tests use it with short
// timeouts). Releasing the last reference stops the engine and joins it; any
// exchange still in flight then completes with kRequest. Do not release it
// from inside a `done` callback. Error when libcurl cannot be loaded.
Result<std::shared_ptr<Client>> make_client(const ClientSettings& settings);

// A client of its own on `loop`, which the caller runs. Release it on the
// loop's thread or while the loop does not run (exchanges in flight then
// complete with kRequest), and send nothing after that.
Result<std::shared_ptr<Client>> make_client(const ClientSettings& settings, EventLoop& loop);

}  // namespace veltrane::http
