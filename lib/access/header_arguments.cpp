/*
 * Judges header names, never values, in two steps: the ban on framing and routing headers, then a
 * clash with the headers bound to the origin. The checks of a call and of a stored record both go
 * through refusal(), so one name under the same credentials gets the same verdict and text from
 * either.
 */
#include "access/header_arguments.h"

#include "http/url.h"
#include "json/json.h"

namespace veltrane::header_arguments {
namespace {

std::string refused(std::string_view name, std::string_view reason) {
  std::string text = "header ";
  json::write_string(text, name);
  text += " cannot be set by an argument: ";
  text += reason;
  return text;
}

}  // namespace

std::optional<std::string> refusal(std::string_view name, const http::OriginBound* bound) {
  if (http::is_framing_or_routing_header(name, /*underscore_as_dash=*/true)) {
    return refused(name, "the client frames and routes every request");
  }
  // Comes after the framing check, which therefore holds for requests without credentials too.
  if (bound == nullptr) return std::nullopt;
  for (const http::NameValue& header : bound->headers) {
    if (!http::same_header_name(name, header.name)) continue;
    std::string reason = "the credentials of this origin set ";
    json::write_string(reason, header.name);
    return refused(name, reason);
  }
  return std::nullopt;
}

std::optional<std::string> call_refusal(const ParameterMap& headers,
                                        const http::OriginBound* bound) {
  for (const auto& [name, value] : headers) {
    if (std::optional<std::string> refusal_text = refusal(name, bound)) return refusal_text;
  }
  return std::nullopt;
}

std::optional<std::string> record_refusal(const Api& api, const http::OriginBound* bound) {
  std::optional<std::string> first;
  for_each_descriptor(api.request_param,
                      [&](std::string_view name, std::string_view position, size_t) {
                        // The callback returns nothing, so it cannot end the walk; testing `first`
                        // keeps a later descriptor from replacing the earliest refusal, or
                        // clearing it when its own header is allowed.
                        if (!first && position_of(position) == Position::kHeader) {
                          first = refusal(name, bound);
                        }
                      });
  return first;
}

}  // namespace veltrane::header_arguments
