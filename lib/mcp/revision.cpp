#include "mcp/revision.h"

namespace veltrane::mcp {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DD, digits and dashes only (not checked as a calendar date).
bool is_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

const Revision* find_revision(std::string_view name) {
  for (const Revision& revision : kRevisions) {
    if (revision.name == name) return &revision;
  }
  return nullptr;
}

const Revision& negotiate(std::string_view requested) {
  if (const Revision* named = find_revision(requested); named && named->era == Era::kHandshake) {
    return *named;
  }
  if (is_date(requested) && requested > kNewestHandshakeRevision.name) {
    return kNewestHandshakeRevision;
  }
  return kOldestRevision;
}

}  // namespace veltrane::mcp
