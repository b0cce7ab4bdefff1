#include "import/tool_names.h"

#include "common/text.h"

namespace veltrane::openapi {
namespace {

constexpr size_t kMaxName = 64;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// `text` with each run of other characters as one "_", and without "_" at
// either end.
std::string sanitized(std::string_view text) {
  std::string out;
  for (char c : text) {
    const char kept = is_name_char(c) ? c : '_';
    if (kept == '_' && (out.empty() || out.back() == '_')) continue;
    out += kept;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace

bool is_name_prefix(std::string_view prefix) {
  if (prefix.size() > kMaxNamePrefix) return false;
  for (char c : prefix) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::string ToolNames::name_for(std::string_view operation_id, std::string_view method,
                                std::string_view path) {
  std::string base = sanitized(operation_id);
  if (base.empty()) base = sanitized(ascii_lower(method) + "_" + std::string(path));
  base = (prefix_ + base).substr(0, kMaxName);
  std::string name = base;
  for (int n = 2; !given_.insert(name).second; ++n) {
    std::string suffix(1, '_');
    suffix += std::to_string(n);
    name = base.substr(0, kMaxName - suffix.size()) + suffix;
  }
  return name;
}

}  // namespace veltrane::openapi
