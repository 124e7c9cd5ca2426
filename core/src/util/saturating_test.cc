/*
 * Checks the clamping of saturating_count at both ends, and that add and multiply stop at
 * kMaxCount instead of wrapping.
 */
#include "util/saturating.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wisp {
namespace {

TEST(SaturatingTest, CountFromDouble) {
  const struct {
    double value;
    uint64_t count;
  } kCases[] = {
      {std::nan(""), 0},
      {-1.5, 0},
      {-0.0, 0},
      {0.0, 0},
      {2.999, 2},
      {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
      {18446744073709551616.0, kMaxCount},
      {std::numeric_limits<double>::infinity(), kMaxCount},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(saturating_count(c.value), c.count);
  }
}

TEST(SaturatingTest, AddAndMultiply) {
  EXPECT_EQ(saturating_add(2, 3), 5u);
  EXPECT_EQ(saturating_add(kMaxCount - 1, 1), kMaxCount);
  EXPECT_EQ(saturating_add(kMaxCount, 1), kMaxCount);
  EXPECT_EQ(saturating_add(1, kMaxCount), kMaxCount);
  EXPECT_EQ(saturating_mul(0, kMaxCount), 0u);
  EXPECT_EQ(saturating_mul(kMaxCount, 0), 0u);
  EXPECT_EQ(saturating_mul(1u << 31, 1u << 31), uint64_t{1} << 62);
  EXPECT_EQ(saturating_mul(uint64_t{1} << 32, uint64_t{1} << 32), kMaxCount);
  // kMaxCount / 40 + 1 is 461168601842738791, and times 40 that exceeds 2^64 - 1 by 25, so it
  // saturates while one less fits.
  EXPECT_EQ(saturating_mul(kMaxCount / 40 + 1, 40), kMaxCount);
  EXPECT_EQ(saturating_mul(kMaxCount / 40, 40), kMaxCount / 40 * 40);
}

}  // namespace
}  // namespace wisp
