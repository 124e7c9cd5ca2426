/*
 * Checks siphash13 against fixed expected values, and checks the incremental SipHash13 against
 * siphash13 on random inputs that are fed in random-sized pieces.
 */
#include "util/siphash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace wisp {
namespace {

// Values of CPython's hash(bytes) under PYTHONHASHSEED=0, taken as unsigned 64-bit numbers.
TEST(SipHashTest, KnownValues) {
  EXPECT_EQ(siphash13("\xff"), 0x30406ea523c53defull);
  EXPECT_EQ(siphash13("abc\xff"), 0xef09e0f4895a251dull);
  EXPECT_EQ(siphash13("the quick brown fox\xff"), 0x1b7ee7c88779f20eull);
}

TEST(SipHashTest, StreamingEqualsOneShot) {
  // The fixed seed makes every run draw the same lengths, bytes and piece sizes, so a failure
  // reproduces.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 69. An empty input skips the inner loop, so only the final check
    // compares the hash of nothing.
    std::string bytes(rng() % 70, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    SipHash13 h;
    size_t pos = 0;
    while (pos < bytes.size()) {
      // Pieces are 0 to 10 bytes, clipped to what remains, so empty updates are exercised too.
      const size_t take = std::min<size_t>(rng() % 11, bytes.size() - pos);
      h.update(bytes.data() + pos, take);
      pos += take;
      EXPECT_EQ(h.finish(), siphash13(bytes.substr(0, pos)));  // finish leaves h usable
    }
    EXPECT_EQ(h.finish(), siphash13(bytes));
  }
}

}  // namespace
}  // namespace wisp
