#include "util/seeded_hash.h"

#include <gtest/gtest.h>

namespace wisp {
namespace {

TEST(SeededHashTest, SipHash13MatchesCPythonZeroKey) {
  // CPython's bytes hash under PYTHONHASHSEED=0 is SipHash-1-3 with a zero key.
  EXPECT_EQ(siphash13_keyed(0, 0, "a"), 4644417185603328019ULL);
  EXPECT_EQ(siphash13_keyed(0, 0, "abcdefgh"), 4574395652268504554ULL);
  EXPECT_EQ(siphash13_keyed(0, 0, "hello world, sip"), 9205561944928621252ULL);
}

TEST(SeededHashTest, StableWithinTheProcess) {
  EXPECT_EQ(seeded_hash("key"), seeded_hash(std::string("key")));
  EXPECT_NE(seeded_hash("key"), seeded_hash("kez"));
}

}  // namespace
}  // namespace wisp
