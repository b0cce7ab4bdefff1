/*
 * Replaces {NAME} placeholders in a percent-encoded URL path, where the braces stand as %7B and
 * %7D. One pass finds the placeholders as byte ranges with decoded names; the filler then copies
 * the text between them and the encoded arguments into a new string. The caller's path is replaced
 * only after every check has passed, so an error leaves it untouched.
 */
#include "invoke/path_params.h"

#include <utility>

#include "http/url.h"

namespace veltrane::path_params {
namespace {

// Where "%7" and `letter` (upper case; its lower case matches too) first
// stand in `path` from `from`; npos when nowhere.
size_t find_brace(std::string_view path, size_t from, char letter) {
  for (size_t at = path.find("%7", from); at != std::string_view::npos;
       at = path.find("%7", at + 1)) {
    // Setting bit 0x20 folds the case: 'B' (0x42) and 'b' (0x62) both become 0x62.
    if (at + 2 < path.size() && (path[at + 2] | 0x20) == (letter | 0x20)) return at;
  }
  return std::string_view::npos;
}

// Whether the segment of `path` around [begin, end) reads as "." or "..".
bool makes_dot_segment(std::string_view path, size_t begin, size_t end) {
  const size_t slash = path.rfind('/', begin);
  const size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t to = std::min(path.find('/', end), path.size());
  // Decoded first, so that a dot written as %2E counts as well.
  const std::string segment = http::percent_decode(path.substr(from, to - from));
  return segment == "." || segment == "..";
}

}  // namespace

std::vector<Placeholder> placeholders(std::string_view path) {
  std::vector<Placeholder> found;
  size_t at = find_brace(path, 0, 'B');
  while (at != std::string_view::npos) {
    const size_t name_begin = at + 3;
    const size_t close = find_brace(path, name_begin, 'D');
    if (close == std::string_view::npos) break;
    const size_t reopen = find_brace(path, name_begin, 'B');
    const std::string_view name = path.substr(name_begin, close - name_begin);
    // A second opening before the close restarts the scan there: %7Ba%7Bid%7D yields only "id".
    // When there is none, `reopen` is npos, the largest value, and the comparison is false.
    if (reopen < close || name.empty() || name.find('/') != std::string_view::npos) {
      at = reopen < close ? reopen : find_brace(path, close + 3, 'B');
      continue;
    }
    found.push_back({at, close + 3, http::percent_decode(name)});
    at = find_brace(path, close + 3, 'B');
  }
  return found;
}

std::optional<std::string> fill(std::string& path, const PathArguments& arguments) {
  struct Filled {
    size_t begin;
    size_t end;
    const std::string* name;
  };
  std::vector<Filled> filled;
  std::string out;
  size_t copied = 0;
  for (const Placeholder& placeholder : placeholders(path)) {
    auto argument = arguments.find(placeholder.name);
    // A placeholder that no argument entry names stays in the path as it is; an entry without a
    // value is an error.
    if (argument == arguments.end()) continue;
    const std::string& name = argument->first;
    if (!argument->second) return "missing path parameter: " + name;
    std::optional<std::string> text = scalar_text(*argument->second);
    if (!text) return "path parameter " + name + " must be a string, number or boolean";
    if (text->empty()) return "path parameter " + name + " is empty";
    out.append(path, copied, placeholder.begin - copied);
    const size_t begin = out.size();
    http::append_path_segment(out, *text);
    filled.push_back({begin, out.size(), &name});
    copied = placeholder.end;
  }
  if (filled.empty()) return std::nullopt;
  out.append(path, copied);
  // Checked once all are filled, since neighbours share a segment: {a}{b} with "." and "x" ends as
  // ".x", which is fine, though it reads as "." halfway.
  for (const Filled& f : filled) {
    if (makes_dot_segment(out, f.begin, f.end)) {
      return "path parameter " + *f.name + " makes a \".\" or \"..\" segment";
    }
  }
  path = std::move(out);
  return std::nullopt;
}

}  // namespace veltrane::path_params
