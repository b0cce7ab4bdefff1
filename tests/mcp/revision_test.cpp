#include "mcp/revision.h"

#include <gtest/gtest.h>

namespace veltrane::mcp {
namespace {

TEST(Revision, InitializeNegotiatesAHandshakeRevision) {
  struct Row {
    const char* requested;
    const char* served;
  };
  constexpr Row kRows[] = {
      {"2024-11-05", "2024-11-05"},
      {"2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"},
      // Later dates get the newest handshake revision, the stateless one too.
      {"2026-07-28", "2025-11-25"},
      {"2031-01-09", "2025-11-25"},
      // Older dates, dates between revisions, texts that name none.
      {"2024-10-07", "2024-11-05"},
      {"2025-05-01", "2024-11-05"},
      {"", "2024-11-05"},
      {"DRAFT-2026-v1", "2024-11-05"},
      {"2026-7-28", "2024-11-05"},
      {"2026-07-28 ", "2024-11-05"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.requested);
    EXPECT_EQ(negotiate(row.requested).name, row.served);
    EXPECT_EQ(negotiate(row.requested).era, Era::kHandshake);
  }
}

TEST(Revision, EachNameFindsItsRow) {
  for (const Revision& revision : kRevisions) EXPECT_EQ(find_revision(revision.name), &revision);
  EXPECT_EQ(find_revision("2025-01-01"), nullptr);
  EXPECT_EQ(kOldestRevision.name, "2024-11-05");
  EXPECT_EQ(kStatelessRevision.era, Era::kStateless);
}

}  // namespace
}  // namespace veltrane::mcp
