#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace veltrane {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return make_error("odd");
  return n / 2;
}

TEST(Result, HoldsValueOrError) {
  auto good = half(4);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "odd");

  Result<void> done;
  EXPECT_TRUE(done);
  Result<void> failed = make_error("disk full");
  EXPECT_EQ(failed.error().message, "disk full");

  Result<std::unique_ptr<int>> moved = std::make_unique<int>(7);
  std::unique_ptr<int> owned = *std::move(moved);
  EXPECT_EQ(*owned, 7);
}

}  // namespace
}  // namespace veltrane
