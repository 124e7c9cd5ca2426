/*
 * Checks same_text and same_bytes against plain string comparison, across every size branch and
 * each allowed inline bound.
 */
#include "util/short_equal.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace wisp {
namespace {

TEST(ShortEqualTest, ShortAndLongTexts) {
  // Lengths sit on both sides of the branch edges at 8, 16 and 32 bytes, plus the empty and
  // one-byte cases.
  const char* texts[] = {"",
                         "a",
                         "abcdefg",
                         "abcdefgh",
                         "abcdefghijklmnop",
                         "abcdefghijklmnopq",
                         "abcdefghijklmnopqrstuvwxyz012345",
                         "abcdefghijklmnopqrstuvwxyz0123456"};
  for (const char* a : texts) {
    for (const char* b : texts) {
      EXPECT_EQ(same_text(a, b), std::string_view(a) == std::string_view(b)) << a << " " << b;
    }
  }
  // Each pair differs at one end only: the last of 16 bytes, then the first of 12.
  EXPECT_FALSE(same_text("abcdefghijklmnoX", "abcdefghijklmnop"));
  EXPECT_FALSE(same_text("Xbcdefghijkl", "abcdefghijkl"));
}

// One byte changed at every place of every length up to past the longest inline compare, for
// every length class (whole words, overlapping ends, memcmp) and every inline bound.
TEST(ShortEqualTest, OneByteChangedAnywhere) {
  // Going to 80 bytes crosses the memcmp cutoff at 64, and the earlier ones for same_bytes<16> and
  // <32>.
  for (size_t len = 1; len <= 80; ++len) {
    const std::string a(len, 'q');
    const std::string copy = a;
    EXPECT_TRUE(same_bytes(a.data(), copy.data(), len)) << len;
    EXPECT_TRUE(same_bytes<32>(a.data(), copy.data(), len)) << len;
    EXPECT_TRUE(same_bytes<16>(a.data(), copy.data(), len)) << len;
    for (size_t at = 0; at < len; ++at) {
      std::string b = a;
      b[at] = 'r';
      EXPECT_FALSE(same_text(a, b)) << len << " " << at;
      EXPECT_FALSE(same_bytes(a.data(), b.data(), len)) << len << " " << at;
      EXPECT_FALSE(same_bytes<32>(a.data(), b.data(), len)) << len << " " << at;
      EXPECT_FALSE(same_bytes<16>(a.data(), b.data(), len)) << len << " " << at;
      EXPECT_TRUE(same_text(b, std::string(b)));
    }
  }
  // A zero length compares equal, whatever the pointers hold.
  EXPECT_TRUE(same_bytes("x", "y", 0));
}

}  // namespace
}  // namespace wisp
