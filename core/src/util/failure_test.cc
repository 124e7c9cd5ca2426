/*
 * Checks that fail throws InternalFailure whose what() is exactly the given message.
 */
#include "util/failure.h"

#include <gtest/gtest.h>

namespace wisp {
namespace {

TEST(FailureTest, ThrowsWithMessage) {
  try {
    fail("store capacity must be >= 1");
    // Reached only if fail returned instead of throwing.
    FAIL() << "no throw";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "store capacity must be >= 1");
  }
}

}  // namespace
}  // namespace wisp
