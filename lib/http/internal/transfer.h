// One HTTP exchange on a curl easy handle: checks the request and sets the
// handle up for it, takes in the response head and body through curl's
// header and body callbacks, keeps the exchange's read deadline, and turns
// the end of the exchange into its Outcome.
//
// The callbacks never let an exception reach libcurl: a fault inside them
// (an allocation failure included), or a body over the client's cap,
// ClientSettings::max_body_bytes (refused as soon as Content-Length says
// so, or as soon as more arrives),
// stops the transfer and frees the body at once; the outcome then names the
// fault. The read deadline runs from the start of the exchange (and of each
// redirect hop) to the final response head, untouched by 1xx responses and
// header lines, then restarts with every piece of the body.
//
// Redirects are followed here, not by curl (whose following would send every
// header to any host): when a hop ends in a redirect, next_hop() asks the
// request's RedirectPolicy (redirect_policy.h, client.h's rules) and sets
// the same easy handle up for the hop it gives, which keeps curl's
// connection cache in use, and the engine hands it back to curl.
//
// A Transfer belongs to one engine and is used on its loop thread only.
// `done` runs exactly once: through complete(), or with kInternal when the
// Transfer is destroyed without having completed.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/internal/curl_api.h"
#include "http/internal/redirect_policy.h"
#include "http/secrets.h"

namespace veltrane::http {

using Clock = std::chrono::steady_clock;

class Transfer;

// The exchanges on a multi handle, nearest read deadline first. Every
// exchange of one engine has the same read timeout and a deadline only ever
// moves to now + that timeout, so appending on every restart keeps the
// order: adding, restarting, removing and finding the next deadline are all
// O(1). Intrusive: the links live in the Transfers, which the list does not
// own.
class DeadlineList {
 public:
  // Appends `transfer` (not listed yet) with its deadline now + its timeout.
  void start(Transfer& transfer);
  // Gives a listed `transfer` the deadline now + its timeout.
  void restart(Transfer& transfer);
  void remove(Transfer& transfer);
  Transfer* first() const { return head_; }

 private:
  void append(Transfer& transfer);

  Transfer* head_ = nullptr;
  Transfer* tail_ = nullptr;
};

class Transfer {
 public:
  Transfer(const CurlApi& api, Request request, std::function<void(Outcome)> done,
           const ClientSettings& settings);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const Request& request() const { return request_; }
  CURL* easy() const { return easy_; }
  Clock::time_point deadline() const { return deadline_; }

  // A kBuilder error when the method is no token or a header is invalid:
  // nothing is sent. Checked before set_up().
  std::optional<HttpError> check() const;
  // Sets the options that are the same for every exchange of an engine with
  // `settings` on a fresh handle `easy`; they stay through release_easy().
  static void set_handle_options(const CurlApi& api, CURL* easy, const ClientSettings& settings);
  // Sets `easy` (fresh with set_handle_options(), or given back by an
  // earlier release_easy()) up for this exchange; the Transfer holds it
  // until release_easy(). False when curl cannot build the header list.
  bool set_up(CURL* easy);
  // Hands the easy handle back (null when none) with what this exchange set
  // on it undone (the handle options stay), and frees the header list.
  CURL* release_easy();

  // Once curl reports the current hop done with `code`: true when it ended
  // in a redirect that is followed, with the handle (taken off the multi
  // handle by the caller) set up for the next hop. False when the exchange
  // is over: finished() then gives its outcome (a refused redirect too).
  bool next_hop(CURLcode code) noexcept;
  // The outcome once curl reports the exchange done with `code`.
  Outcome finished(CURLcode code) noexcept;
  // The outcome when the read deadline passed: a request error before the
  // final head, a response with a body error after it.
  Outcome timed_out() noexcept;
  // The outcome when the engine shuts down with the exchange unanswered.
  Outcome abandoned() noexcept;

  // Runs `done` with `outcome`, once, its secrets masked (hide_secrets);
  // later calls do nothing. An exception from `done` is dropped.
  void complete(Outcome outcome) noexcept;

 private:
  friend class DeadlineList;

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  // Runs one callback's work: its answer to curl (`length`, or stop after a
  // fault, which frees the body).
  template <class Work>
  size_t guard(size_t length, Work&& work) noexcept;
  void take_header_line(std::string_view line);
  void take_body(std::string_view data);
  void end_of_head();
  void fault(ErrorKind kind, const char* cause) noexcept;
  void restart_deadline();

  // Whether the current hop sends the body (a redirect may have turned the
  // method into GET).
  bool sends_body() const;
  // Builds the header list for the current hop and sets it on the handle.
  // False when curl cannot allocate it.
  bool build_header_list();
  bool follow_redirect();
  // The URL of the current hop, as sent.
  const std::string& current_url() const { return hop_url_.empty() ? request_.url : hop_url_; }
  // `url` as an outcome shows it: the values of bound query parameters masked.
  std::string shown(std::string url) const;
  // The bound values and the request URL's password (secrets.h), gathered
  // at the first call.
  const Secrets& secrets();
  // Every form of a secret in the outcome's texts (its URLs, error causes,
  // response header names and values) written as "***".
  void hide_secrets(Outcome& outcome);

  Outcome classify(CURLcode code);
  Outcome with_response(std::optional<HttpError> body_error);
  // The URL an error names: the current hop's, as shown().
  std::string failed_url() const { return shown(current_url()); }

  const CurlApi& api_;
  const Request request_;
  std::function<void(Outcome)> done_;
  const ClientSettings& settings_;  // the engine's, which outlives its transfers
  Secrets secrets_;                 // see secrets()
  bool secrets_found_ = false;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};

  Response response_;
  int status_seen_ = 0;             // status of the last status line received
  bool head_done_ = false;          // the head of the final (non-1xx) response is complete
  std::optional<ErrorKind> fault_;  // set by a callback that stopped the transfer
  const char* fault_cause_ = "";

  std::string hop_url_;    // the current hop's URL when it is not request_.url
  int hops_ = 0;           // redirects followed
  bool redirect_ = false;  // the current response is a redirect to follow
  size_t dropped_ = 0;     // bytes of its body read and dropped
  bool get_now_ = false;   // a redirect turned the method into GET
  bool at_origin_ = true;  // the current hop goes to the request's origin
  std::optional<RedirectPolicy> redirect_policy_;  // made at the first redirect
  std::optional<HttpError> redirect_error_;        // a redirect not followed

  Clock::time_point deadline_;
  DeadlineList* list_ = nullptr;  // set while listed
  Transfer* prev_ = nullptr;
  Transfer* next_ = nullptr;
};

}  // namespace veltrane::http
