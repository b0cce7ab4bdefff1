#include "http/client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/text.h"
#include "http/internal/engine.h"
#include "http/url.h"

namespace veltrane::http {
namespace {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kBuilder: return "Builder";
    case ErrorKind::kRequest: return "Request";
    case ErrorKind::kBody: return "Body";
    case ErrorKind::kDecode: return "Decode";
    case ErrorKind::kRedirect: return "Redirect";
    case ErrorKind::kTooLarge: return "TooLarge";
    case ErrorKind::kOutOfMemory: return "OutOfMemory";
    case ErrorKind::kInternal: return "Internal";
    case ErrorKind::kLogin: return "Login";
  }
  return "Unknown";
}

EventLoop* g_event_loop = nullptr;          // set by Client::use_event_loop
std::atomic<bool> g_client_created{false};  // get() has made its one attempt

Result<std::shared_ptr<Client>> share(Result<std::unique_ptr<Engine>> made) {
  if (!made) return std::move(made).error();
  return std::shared_ptr<Client>(std::move(*made));
}

}  // namespace

std::string default_user_agent() { return "veltrane/" VELTRANE_VERSION; }

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kBuilder: return "builder error";
    case ErrorKind::kRequest: return "error sending request";
    case ErrorKind::kBody: return "request or response body error";
    case ErrorKind::kDecode: return "error decoding response body";
    case ErrorKind::kRedirect: return "error following redirect";
    case ErrorKind::kTooLarge: return "response body too large (more than 8388608 bytes)";
    case ErrorKind::kOutOfMemory: return "out of memory while receiving the response";
    case ErrorKind::kInternal: return "internal error while receiving the response";
    case ErrorKind::kLogin: return "error getting an access token";
  }
  return "error";
}

std::size_t connection_cap(std::uint64_t open_files) {
  constexpr std::uint64_t kMost = 16384;
  std::uint64_t usable = open_files > kReservedDescriptors ? open_files - kReservedDescriptors : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(usable / 4, 1, kMost));
}

std::string HttpError::message() const {
  std::string out(kind_text(kind));
  if (!url.empty()) out += " for url (" + mask_url_password(url) + ")";
  if (kind == ErrorKind::kLogin && !cause.empty()) out += ": " + cause;
  return out;
}

std::string HttpError::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

void HttpError::append_debug(std::string& out) const {
  out += "Err(Error { kind: ";
  out += kind_name(kind);
  if (!url.empty()) {
    out += ", url: ";
    std::string masked;
    append_debug_quoted(out, mask_url_password(url, masked));
  }
  if (!cause.empty()) {
    out += ", source: ";
    append_debug_quoted(out, cause);
  }
  out += " })";
}

std::string Response::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

void Response::append_debug(std::string& out) const {
  out += "Ok(Response { url: ";
  std::string masked;
  append_debug_quoted(out, mask_url_password(url, masked));
  out += ", status: ";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  out.append(digits, end);
  out += ", headers: {";
  bool first = true;
  for (const Header& header : headers) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, header.name);
    out += ": ";
    // Session cookies are credentials: never into the log.
    append_debug_quoted(out, iequals_ascii(header.name, "set-cookie")
                                 ? std::string_view("***")
                                 : std::string_view(header.value));
  }
  out += "} })";
}

ClientSettings settings_from_environment() {
  ClientSettings settings;
  // The variables OpenSSL and the curl tool read: a private certificate
  // authority can be trusted without changing the system's store.
  if (const char* file = std::getenv("SSL_CERT_FILE")) settings.ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR")) settings.ca_dir = dir;
  // The process's environment does not change while it runs.
  settings.proxy_from_environment = false;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    settings.proxy_from_environment = settings.proxy_from_environment || std::getenv(name);
  }
  return settings;
}

void Client::use_event_loop(EventLoop& loop) { g_event_loop = &loop; }

bool Client::created() { return g_client_created.load(std::memory_order_acquire); }

Result<Client*> Client::get() {
  static std::once_flag once;
  static Client* client = nullptr;
  static std::string error;
  std::call_once(once, [] {
    Result<std::unique_ptr<Engine>> made =
        Engine::create(settings_from_environment(), g_event_loop);
    if (made) {
      client = made->release();  // lives until the process ends
    } else {
      error = made.error().message;
    }
    g_client_created.store(true, std::memory_order_release);
  });
  if (client == nullptr) return make_error(error);
  return client;
}

Result<std::shared_ptr<Client>> make_client(const ClientSettings& settings) {
  return share(Engine::create(settings, nullptr));
}

Result<std::shared_ptr<Client>> make_client(const ClientSettings& settings, EventLoop& loop) {
  return share(Engine::create(settings, &loop));
}

}  // namespace veltrane::http
