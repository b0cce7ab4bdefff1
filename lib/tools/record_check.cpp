/*
 * Judges one stored record field by field and gathers what it finds as a list of levelled texts. A
 * single Report lives for one call of findings(), and the helpers add to it in turn, so the order
 * of the calls is the order of the findings. No finding ends the run; one record can yield
 * several. The routing check also collects the argument names routed to the path, which the
 * placeholder check then compares with the url, so it has to run first.
 */
#include "tools/record_check.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "access/header_arguments.h"
#include "common/text.h"
#include "http/url.h"
#include "invoke/path_params.h"
#include "json/json.h"
#include "record/parameters.h"
#include "tools/mcp_tools.h"

namespace veltrane::record_check {
namespace {

// What hosts accept as a tool name: Claude and OpenAI take
// ^[A-Za-z0-9_-]{1,64}$, and Copilot refuses a dot.
bool is_portable_name(std::string_view name) {
  // The empty name needs its own test, since all_of holds for an empty range. The limit of 64
  // counts bytes.
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Quotes inside the text come out escaped, so a name a"b is shown as "a\"b" and its end stays
// clear.
std::string json_literal(std::string_view text) { return json::to_compact(json::Value(text)); }

// Findings about one record, each text opened by `api "NAME": `.
class Report {
 public:
  explicit Report(const Api& api) : opening_("api " + json_literal(api.name) + ": ") {}

  void add(Level level, std::string_view text) {
    found_.push_back({level, opening_ + std::string(text)});
  }
  // For a text that already opens with the record's name; add() would put the opening there twice.
  void add_whole(Level level, std::string text) { found_.push_back({level, std::move(text)}); }
  std::vector<Finding> take() { return std::move(found_); }

 private:
  std::string opening_;
  std::vector<Finding> found_;
};

// The requestParam entries that route nothing or route where no argument
// may go, and the "path" ones.
void check_descriptors(const Api& api, const http::OriginBound* bound, Report& report,
                       std::set<std::string>& path_names) {
  // Returning here leaves path_names empty, so each placeholder in the url is reported as unfilled
  // as well.
  if (api.request_param && !api.request_param->is_null() && !api.request_param->is_array()) {
    report.add(Level::kWarn, "requestParam is no array: no argument is sent");
    return;
  }
  for_each_descriptor(api.request_param, [&](std::string_view name, std::string_view position,
                                             size_t index) {
    const std::string entry = "requestParam entry " + std::to_string(index) + " routes nothing: ";
    const Position where = position_of(position);
    // The first matching branch wins, so an entry gives at most one finding here, and a "path"
    // entry without a name never counts as filling a placeholder.
    if (name.empty()) {
      report.add(Level::kWarn, entry + "it names no argument");
    } else if (position.empty()) {
      report.add(Level::kWarn, entry + "it has no position");
    } else if (where == Position::kNone) {
      report.add(Level::kWarn, entry + "position " + json_literal(position) + " is none of " +
                                   std::string(kPositionNames));
    } else if (where == Position::kPath) {
      path_names.emplace(name);
    }
  });
  if (routes_body_and_form(api.request_param)) {
    report.add(Level::kWarn, R"(requestParam routes to both "body" and "form", which add refuses; )"
                             R"(the body goes as form pairs)");
  }
  if (std::optional<std::string> refusal = header_arguments::record_refusal(api, bound)) {
    report.add(Level::kWarn, *refusal + "; a server refuses its calls that pass it");
  }
}

// The placeholders that no "path" entry fills, and back.
void check_placeholders(const http::Url& url, const std::set<std::string>& path_names,
                        Report& report) {
  std::set<std::string> held;
  for (const path_params::Placeholder& placeholder : path_params::placeholders(url.path)) {
    // The insert has to stand first: it must run for filled names too, because the loop below
    // reads held. With /a/{id}/b/{id} and a "path" entry uid, id is reported once, then uid as
    // routing nothing.
    if (!held.insert(placeholder.name).second || path_names.count(placeholder.name) != 0) {
      continue;
    }
    report.add(Level::kWarn, "the url's path holds {" + placeholder.name +
                                 R"(}, which no "path" entry of requestParam names: )"
                                 "it is sent as it stands");
  }
  for (const std::string& name : path_names) {
    if (held.count(name) != 0) continue;
    report.add(Level::kWarn, R"(the "path" entry )" + json_literal(name) +
                                 " routes nothing: the url's path holds no {" + name + "}");
  }
}

}  // namespace

std::vector<Finding> findings(const Api& api, const http::OriginBound* bound) {
  Report report(api);
  if (!is_portable_name(api.name)) {
    report.add(Level::kWarn,
               "some hosts refuse the name: Claude and OpenAI take ^[A-Za-z0-9_-]{1,64}$, "
               "Copilot no dot");
  }
  // The method is tested in upper case but quoted as stored.
  if (!http::is_token(ascii_upper(api.method))) {
    report.add(Level::kError, "method " + json_literal(api.method) +
                                  " is no HTTP token: every call "
                                  "is refused");
  }
  std::optional<http::Url> url = http::parse_url(api.url);
  if (!url) {
    report.add(Level::kError,
               "url " + json_literal(api.url) + " is no absolute URL: every call fails");
  } else if ((url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    report.add(Level::kError,
               "url " + json_literal(api.url) + " is no http or https URL: every call fails");
  }
  std::set<std::string> path_names;
  check_descriptors(api, bound, report, path_names);
  // A url that parsed but has another scheme is still compared; without a parsed url there is no
  // path to compare.
  if (url) check_placeholders(*url, path_names, report);
  if (std::optional<std::string> warning = mcp_tools::listing_warning(api)) {
    // Left out of the list (its origin is refused), or listed with another schema.
    report.add_whole(mcp_tools::is_listed(api) ? Level::kWarn : Level::kError, std::move(*warning));
  }
  return report.take();
}

std::string line_of(const Finding& finding) {
  // The parentheses matter: + binds tighter than ?:, so without them an error would lose its text.
  return (finding.level == Level::kError ? "ERROR " : "WARN ") + finding.text;
}

}  // namespace veltrane::record_check
