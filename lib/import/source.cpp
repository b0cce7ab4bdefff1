#include "import/source.h"

#include <future>
#include <utility>

#include "common/fd_io.h"
#include "common/text.h"
#include "http/client.h"
#include "http/url.h"
#include "import/yaml.h"

namespace veltrane::importer {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text at `url`, fetched once; the URL it came from after redirects.
Result<Source> fetch(const std::string& url) {
  if (!http::parse_url(url)) return make_error("not a URL");
  http::ClientSettings settings = http::settings_from_environment();
  settings.max_body_bytes = kMaxDocumentBytes;
  auto client = http::make_client(settings);
  if (!client) return std::move(client).error();
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back(
      {"accept", "application/json, application/yaml, text/yaml;q=0.9, */*;q=0.8"});
  std::promise<http::Outcome> promise;
  std::future<http::Outcome> outcome = promise.get_future();
  (*client)->send(std::move(request),
                  [&promise](http::Outcome done) { promise.set_value(std::move(done)); });
  http::Outcome got = outcome.get();
  client->reset();  // joins the engine's thread
  auto fault = [](const http::HttpError& error) {
    if (error.kind == http::ErrorKind::kTooLarge) {
      return make_error("larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
    }
    return make_error(error.message() + (error.cause.empty() ? "" : ": " + error.cause));
  };
  if (auto* error = std::get_if<http::HttpError>(&got)) return fault(*error);
  http::Response& response = std::get<http::Response>(got);
  if (response.body_error) return fault(*response.body_error);
  if (response.status < 200 || response.status > 299) {
    return make_error("HTTP " + std::to_string(response.status));
  }
  return Source{std::move(response.body), std::move(response.url)};
}

}  // namespace

bool is_url(std::string_view argument) {
  const std::string head = ascii_lower(argument.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

Result<Source> read_source(const std::string& argument) {
  if (is_url(argument)) return fetch(argument);
  auto text = read_whole_file(argument, kMaxDocumentBytes);
  if (!text) return std::move(text).error();
  return Source{std::move(*text), std::nullopt};
}

Result<json::Value> parse_document(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
    return json::parse(text);
  }
  return yaml::parse(text);
}

}  // namespace veltrane::importer
