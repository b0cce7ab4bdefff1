#include "http/internal/transfer.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>

#include "common/memory.h"
#include "common/text.h"
#include "http/internal/redirect_policy.h"
#include "http/url.h"

namespace veltrane::http {
namespace {

// Response headers that most heads stay within.
constexpr std::size_t kUsualHeaders = 12;

// Bodies up to this size never wait for "100 Continue" in curl.
constexpr std::size_t kNoExpectBytes = 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The status code of a status line ("HTTP/1.1 200 OK"); 0 when it has none.
int status_of(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view digits = line.substr(space + 1, 3);
  int status = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  return error == std::errc() && end == digits.data() + digits.size() ? status : 0;
}

const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [name](const Header& header) { return header.name == name; });
  return it == headers.end() ? nullptr : &*it;
}

}  // namespace

// ---- DeadlineList -------------------------------------------------------------

void DeadlineList::start(Transfer& transfer) {
  transfer.deadline_ = Clock::now() + transfer.settings_.read_timeout;
  append(transfer);
}

void DeadlineList::restart(Transfer& transfer) {
  transfer.deadline_ = Clock::now() + transfer.settings_.read_timeout;
  if (transfer.next_ == nullptr) return;  // last already
  remove(transfer);
  append(transfer);
}

void DeadlineList::append(Transfer& transfer) {
  transfer.list_ = this;
  transfer.prev_ = tail_;
  transfer.next_ = nullptr;
  (tail_ != nullptr ? tail_->next_ : head_) = &transfer;
  tail_ = &transfer;
}

void DeadlineList::remove(Transfer& transfer) {
  (transfer.prev_ != nullptr ? transfer.prev_->next_ : head_) = transfer.next_;
  (transfer.next_ != nullptr ? transfer.next_->prev_ : tail_) = transfer.prev_;
  transfer.prev_ = transfer.next_ = nullptr;
  transfer.list_ = nullptr;
}

// ---- Transfer -------------------------------------------------------------------

Transfer::Transfer(const CurlApi& api, Request request, std::function<void(Outcome)> done,
                   const ClientSettings& settings)
    : api_(api), request_(std::move(request)), done_(std::move(done)), settings_(settings) {}

Transfer::~Transfer() {
  // Only a path that lost the exchange gets here with `done` still set.
  complete(HttpError{ErrorKind::kInternal, {}, {}});
  if (CURL* easy = release_easy()) api_.easy_cleanup(easy);
}

std::optional<HttpError> Transfer::check() const {
  const char* fault = nullptr;
  if (!is_token(request_.method)) {
    fault = "invalid HTTP method";
  } else {
    for (const Header& header : request_.headers) {
      if (!is_valid_header_name(header.name)) {
        fault = "Invalid header name";
        break;
      }
      if (!is_valid_header_value(header.value)) {
        fault = "Invalid header value";
        break;
      }
      if (is_framing_or_routing_header(header.name)) {
        fault = "a header that frames or routes the request is the client's own";
        break;
      }
    }
  }
  if (fault == nullptr && request_.bound) {
    for (const Header& header : request_.bound->headers) {
      if (!is_valid_header_name(header.name) || !is_valid_header_value(header.value)) {
        fault = "Invalid bound header";
        break;
      }
    }
  }
  if (fault == nullptr) return std::nullopt;
  return HttpError{ErrorKind::kBuilder, request_.url, fault};
}

void Transfer::set_handle_options(const CurlApi& api, CURL* easy, const ClientSettings& settings) {
  auto set = [&](CURLoption option, auto value) { api.easy_setopt(easy, option, value); };
  set(CURLOPT_NOSIGNAL, 1L);
  // Responses are small as a rule: a 4 KiB receive buffer per transfer instead
  // of 16 KiB keeps the memory of many transfers in flight down.
  set(CURLOPT_BUFFERSIZE, 4096L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.ca_dir.empty()) set(CURLOPT_CAPATH, settings.ca_dir.c_str());
  // No proxy variable was set when the client was made: say so, which spares
  // curl looking them up in the environment for every exchange.
  // An empty no-proxy list too, or curl reads no_proxy and NO_PROXY from the
  // environment for every exchange, only to find that no proxy is used.
  if (!settings.proxy_from_environment) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "");
  }
  // curl sends it unless the header list names a user-agent, as it does
  // with its "Accept: */*".
  if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
}

bool Transfer::set_up(CURL* easy) {
  easy_ = easy;
  const OriginBound* bound = request_.bound.get();
  if (bound != nullptr && !bound->query.empty()) {
    hop_url_ = rebind_query(request_.url, *bound, /*append=*/true);
  }

  auto set = [&](CURLoption option, auto value) { api_.easy_setopt(easy, option, value); };
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_URL, current_url().c_str());
  set(CURLOPT_ERRORBUFFER, error_);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));

  // The method: HEAD in no-body mode, POST as curl's own, a GET without body
  // as curl's default; others by name.
  const std::string& method = request_.method;
  const bool send_body = sends_body();
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method != "POST" && !(method == "GET" && !send_body)) {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (send_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    set(CURLOPT_POSTFIELDS, request_.body.c_str());
  }
  return build_header_list();
}

bool Transfer::sends_body() const {
  const std::string& method = request_.method;
  if (get_now_ || method == "HEAD") return false;
  return !request_.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

bool Transfer::build_header_list() {
  curl_slist* list = nullptr;
  bool has_content_type = false;
  bool listed = true;
  auto append = [&](const char* line) {
    curl_slist* longer = api_.slist_append(list, line);
    listed = listed && longer != nullptr;
    if (longer != nullptr) list = longer;
  };
  // curl: "name;" sends an empty header, "name:" would remove it.
  std::string line;
  auto add = [&](const Header& header) {
    has_content_type = has_content_type || iequals_ascii(header.name, "content-type");
    line.assign(header.name);
    if (header.value.empty()) {
      line += ';';
    } else {
      line.append(": ").append(header.value);
    }
    append(line.c_str());
  };
  const OriginBound* bound = request_.bound.get();
  for (const Header& header : request_.headers) {
    if (bound != nullptr && bound->binds_header(header.name)) continue;
    if (!at_origin_ && is_origin_only_header(header.name)) continue;
    add(header);
  }
  if (bound != nullptr && at_origin_) {
    for (const Header& header : bound->headers) add(header);
  }
  // curl's own default stands where it is ours: "Accept: */*" unless an
  // accept header is given. It would make a body of more than kNoExpectBytes
  // wait for "100 Continue", which we never want; a smaller one it never
  // makes wait, so the header that stops it is left out then.
  if (sends_body() && request_.body.size() > kNoExpectBytes) append("Expect:");
  if (sends_body() && !has_content_type) append("Content-Type:");

  api_.easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
  if (headers_ != nullptr) api_.slist_free_all(headers_);
  headers_ = list;
  return listed;
}

CURL* Transfer::release_easy() {
  if (easy_ == nullptr) return nullptr;
  // What set_up() and the redirects set, back to curl's defaults (a GET
  // without body or headers of ours), and no pointer into this Transfer.
  auto set = [&](CURLoption option, auto value) { api_.easy_setopt(easy_, option, value); };
  set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  set(CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  set(CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  set(CURLOPT_HTTPGET, 1L);  // also ends the no-body mode of a HEAD
  set(CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  set(CURLOPT_PRIVATE, static_cast<void*>(nullptr));
  set(CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  set(CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  if (headers_ != nullptr) {
    api_.slist_free_all(headers_);
    headers_ = nullptr;
  }
  return std::exchange(easy_, nullptr);
}

// ---- curl's callbacks -------------------------------------------------------------

template <class Work>
size_t Transfer::guard(size_t length, Work&& work) noexcept {
  if (fault_) return CURL_WRITEFUNC_ERROR;
  try {
    work();
  } catch (const std::bad_alloc&) {
    fault(ErrorKind::kOutOfMemory, "memory allocation failed");
  } catch (...) {
    fault(ErrorKind::kInternal, "exception in a curl callback");
  }
  return fault_ ? CURL_WRITEFUNC_ERROR : length;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  size_t length = size * count;
  return transfer.guard(length, [&] { transfer.take_header_line(std::string_view(data, length)); });
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  size_t length = size * count;
  return transfer.guard(length, [&] { transfer.take_body(std::string_view(data, length)); });
}

void Transfer::fault(ErrorKind kind, const char* cause) noexcept {
  fault_ = kind;
  fault_cause_ = cause;
  std::string().swap(response_.body);
}

void Transfer::restart_deadline() {
  if (list_ != nullptr) list_->restart(*this);
}

void Transfer::take_header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (a redirect hop or after 1xx): start afresh, with room
    // for a usual head's headers.
    response_.headers.clear();
    response_.headers.reserve(kUsualHeaders);
    response_.body.clear();
    head_done_ = false;
    redirect_ = false;
    dropped_ = 0;
    status_seen_ = status_of(line);
    return;
  }
  if (head_done_) {  // trailers
    restart_deadline();
    return;
  }
  if (line.empty()) return end_of_head();
  auto& headers = response_.headers;
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().value += ' ';
    headers.back().value += trim(line);
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.push_back(
      {ascii_lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
}

// The empty line after a head. A 3xx with a location is followed: its body
// is read and dropped, and its end starts the wait for the rest of it and
// then for the next hop's head. A 1xx leaves the timeout running.
void Transfer::end_of_head() {
  const Header* location = find_header(response_.headers, "location");
  redirect_ = is_followed_redirect(status_seen_, location != nullptr ? &location->value : nullptr);
  if (redirect_) return restart_deadline();
  if (status_seen_ < 200) return;
  head_done_ = true;
  restart_deadline();

  // A body is on its way: refuse it now when it is declared too large,
  // otherwise make room for it in one piece.
  bool bodiless = request_.method == "HEAD" || status_seen_ == 204 || status_seen_ == 304;
  const Header* length = find_header(response_.headers, "content-length");
  if (bodiless || length == nullptr ||
      find_header(response_.headers, "transfer-encoding") != nullptr) {
    return;
  }
  const std::string& digits = length->value;
  unsigned long long declared = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), declared);
  if (error == std::errc::result_out_of_range ||
      (error == std::errc() && declared > settings_.max_body_bytes)) {
    fault(ErrorKind::kTooLarge, "Content-Length exceeds the limit");
  } else if (error == std::errc() && end == digits.data() + digits.size()) {
    reserve_large(response_.body, static_cast<size_t>(declared));
  }
}

void Transfer::take_body(std::string_view data) {
  if (redirect_) {
    // A redirect's body is read (so that its connection can serve the next
    // hop) and dropped, up to the same cap.
    dropped_ += data.size();
    if (dropped_ <= settings_.max_body_bytes) return restart_deadline();
    return fault(ErrorKind::kTooLarge, "the body exceeds the limit");
  }
  if (data.size() > settings_.max_body_bytes - response_.body.size()) {
    fault(ErrorKind::kTooLarge, "the body exceeds the limit");
    return;
  }
  restart_deadline();
  std::string& body = response_.body;
  if (data.size() > body.capacity() - body.size()) {
    // Doubling, but never past the cap: a body near it then holds at most
    // the cap, not twice as much.
    reserve_large(body, std::min(settings_.max_body_bytes,
                                 std::max(2 * body.capacity(), body.size() + data.size())));
  }
  body.append(data);
}

// ---- redirects --------------------------------------------------------------------

bool Transfer::next_hop(CURLcode code) noexcept {
  if (code != CURLE_OK || fault_ || !redirect_) return false;
  try {
    return follow_redirect();
  } catch (const std::bad_alloc&) {
    fault(ErrorKind::kOutOfMemory, "memory allocation failed");
  } catch (...) {
    fault(ErrorKind::kInternal, "exception while following a redirect");
  }
  return false;
}

bool Transfer::follow_redirect() {
  if (!redirect_policy_) redirect_policy_.emplace(request_);
  const Header* location = find_header(response_.headers, "location");
  RedirectDecision decision = redirect_policy_->next(
      hops_, current_url(), status_seen_, location != nullptr ? location->value : "", secrets());
  if (auto* refusal = std::get_if<RedirectRefusal>(&decision)) {
    redirect_error_ =
        HttpError{ErrorKind::kRedirect, shown(std::move(refusal->url)), refusal->cause};
    return false;
  }
  auto& hop = std::get<RedirectHop>(decision);
  if (hop.to_get && !get_now_) {
    get_now_ = true;
    api_.easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    api_.easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  }
  hop_url_ = std::move(hop.url);
  api_.easy_setopt(easy_, CURLOPT_URL, hop_url_.c_str());
  if (hop.at_request_origin != at_origin_) {
    at_origin_ = hop.at_request_origin;
    if (!build_header_list()) {
      fault(ErrorKind::kOutOfMemory, "cannot build the header list");
      return false;
    }
  }
  ++hops_;
  redirect_ = false;
  return true;
}

// ---- the outcome ------------------------------------------------------------------

std::string Transfer::shown(std::string url) const {
  const OriginBound* bound = request_.bound.get();
  if (bound == nullptr || bound->query.empty()) return url;
  return mask_bound_query(url, *bound);
}

Outcome Transfer::with_response(std::optional<HttpError> body_error) {
  long status = 0;
  api_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  api_.easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
  response_.status = status != 0 ? status : status_seen_;
  response_.url = shown(effective != nullptr ? effective : current_url());
  response_.body_error = std::move(body_error);
  return std::move(response_);
}

Outcome Transfer::classify(CURLcode code) {
  if (redirect_error_) return std::move(*redirect_error_);
  if (fault_) {
    HttpError error{*fault_, failed_url(), fault_cause_};
    if (head_done_) return with_response(std::move(error));
    return error;
  }
  if (code == CURLE_OK) return with_response(std::nullopt);
  std::string cause = error_[0] != '\0' ? std::string(error_) : api_.easy_strerror(code);
  if (head_done_) return with_response(HttpError{ErrorKind::kBody, "", std::move(cause)});
  ErrorKind kind = ErrorKind::kRequest;
  if (hops_ == 0 && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)) {
    kind = ErrorKind::kBuilder;
  }
  return HttpError{kind, failed_url(), std::move(cause)};
}

// `make()`, or the fault it threw as an error made without allocating.
template <class Make>
Outcome outcome_or_fault(Make&& make) noexcept {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    return HttpError{ErrorKind::kOutOfMemory, {}, {}};
  } catch (...) {
    return HttpError{ErrorKind::kInternal, {}, {}};
  }
}

Outcome Transfer::finished(CURLcode code) noexcept {
  return outcome_or_fault([&] { return classify(code); });
}

Outcome Transfer::timed_out() noexcept {
  return outcome_or_fault([&]() -> Outcome {
    std::string after = std::to_string(settings_.read_timeout.count()) + " ms";
    if (head_done_) {
      return with_response(
          HttpError{ErrorKind::kBody, "", "operation timed out after " + after + " without data"});
    }
    return HttpError{ErrorKind::kRequest, failed_url(), "no response head within " + after};
  });
}

Outcome Transfer::abandoned() noexcept {
  return outcome_or_fault([&]() -> Outcome {
    return HttpError{ErrorKind::kRequest, failed_url(), "client shut down"};
  });
}

const Secrets& Transfer::secrets() {
  if (!secrets_found_) {
    if (request_.bound) secrets_.add_bound(*request_.bound);
    secrets_.add_url_password(request_.url);
    secrets_found_ = true;
  }
  return secrets_;
}

void Transfer::hide_secrets(Outcome& outcome) {
  const Secrets& secrets = this->secrets();
  if (secrets.empty()) return;
  auto hide = [&secrets](HttpError& error) {
    secrets.mask(error.url);
    secrets.mask(error.cause);
  };
  if (auto* error = std::get_if<HttpError>(&outcome)) return hide(*error);
  auto& response = std::get<Response>(outcome);
  secrets.mask(response.url);
  for (Header& header : response.headers) {
    secrets.mask(header.name);
    secrets.mask(header.value);
  }
  if (response.body_error) hide(*response.body_error);
}

void Transfer::complete(Outcome outcome) noexcept {
  if (!done_) return;
  std::function<void(Outcome)> done = std::move(done_);
  done_ = nullptr;
  try {
    hide_secrets(outcome);
  } catch (...) {
    // Nothing of the outcome may show unmasked.
    outcome = HttpError{ErrorKind::kOutOfMemory, {}, {}};
  }
  try {
    done(std::move(outcome));
  } catch (...) {
    // A callback's failure must not take the engine down.
  }
}

}  // namespace veltrane::http
