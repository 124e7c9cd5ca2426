/*
 * Covers the UTF-8 helpers: decode on well-formed input and on each kind of ill-formed sequence,
 * append round-tripping every scalar, counting and validation across the eight-byte ASCII path,
 * floor_char_boundary on mixed and ill-formed text, and an exhaustive comparison of
 * decode_sequence with decode.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wisp::utf8 {
namespace {

struct DecodeCase {
  std::string bytes;
  char32_t scalar;
  size_t len;
};

TEST(Utf8Test, DecodeWellFormedAndIllFormed) {
  const std::vector<DecodeCase> cases = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real U+FFFD
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kReplacement, 1},              // stray continuation
      {"\xC0\xAF", kReplacement, 1},          // overlong
      {"\xC1\xBF", kReplacement, 1},          // overlong
      {"\xE0\x9F\xBF", kReplacement, 1},      // overlong three-byte
      {"\xED\xA0\x80", kReplacement, 1},      // encoded surrogate
      {"\xF0\x8F\xBF\xBF", kReplacement, 1},  // overlong four-byte
      {"\xF4\x90\x80\x80", kReplacement, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacement, 1},
      {"\xFF", kReplacement, 1},
      {"\xE2\x82", kReplacement, 1},  // truncated
      {"\xC3", kReplacement, 1},
      {"\xC3\x41", kReplacement, 1},
  };
  for (const auto& c : cases) {
    // 99 is not a valid length, so a decode that never sets len fails the check.
    size_t len = 99;
    EXPECT_EQ(decode(c.bytes.data(), c.bytes.size(), &len), c.scalar) << c.bytes;
    EXPECT_EQ(len, c.len) << c.bytes;
  }
}

TEST(Utf8Test, AppendRoundTripsEveryScalar) {
  std::string s;
  // Surrogates are skipped because append writes them as U+FFFD, so they cannot round-trip. They
  // are checked separately below.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    s.clear();
    append(s, c);
    size_t len;
    ASSERT_EQ(decode(s.data(), s.size(), &len), c);
    ASSERT_EQ(len, s.size());
  }
  s.clear();
  append(s, 0xD800);
  append(s, 0x110000);
  // Each rejected value appends the same three bytes of U+FFFD.
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Test, CountAndValidate) {
  EXPECT_EQ(count_scalars(""), 0u);
  // All 35 bytes are ASCII, so the count comes from four eight-byte words and a three-byte tail.
  EXPECT_EQ(count_scalars("plain ascii text, longer than eight"), 35u);
  // h, é, l, l, o, space, 😀 and ! make eight scalars from twelve bytes.
  EXPECT_EQ(count_scalars("h\xC3\xA9llo \xF0\x9F\x98\x80!"), 8u);
  // E2 fails as truncated and consumes one byte, then 82 is a stray byte.
  EXPECT_EQ(count_scalars("\xE2\x82"), 2u);  // each ill-formed byte counts once
  EXPECT_TRUE(is_valid(""));
  // Sixteen ASCII bytes fill two words, so the two-byte sequence is reached after the word loop.
  EXPECT_TRUE(is_valid("abcdefghijklmnop\xC3\xA9"));
  EXPECT_FALSE(is_valid("abcdefghijklmnop\xC3"));
  EXPECT_FALSE(is_valid("\xED\xA0\x80"));
}

TEST(Utf8Test, FloorCharBoundaryNeverCutsACharacter) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  // Each offset inside é, € or 😀 maps to that character's start. Offset 11 is the size and offset
  // 12 lies beyond it, and both give 11.
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
  for (size_t off = 0; off < std::size(expected); ++off) {
    EXPECT_EQ(floor_char_boundary(s, off), expected[off]) << off;
  }
  // Ill-formed bytes are characters of their own, as decode reads them.
  const std::string bad = "\x80\x80\xE2\x82z";
  // No lead byte here decodes across a later offset, so every offset is already a boundary.
  for (size_t off = 0; off <= bad.size(); ++off) EXPECT_EQ(floor_char_boundary(bad, off), off);
  // On empty text any offset gives 0.
  EXPECT_EQ(floor_char_boundary("", 5), 0u);
}

// The inline sequence decoder agrees with decode on every lead and second byte, with telling
// third and fourth bytes, at every number of bytes available.
TEST(Utf8Test, DecodeSequenceAgreesWithDecode) {
  // The tails sit on both sides of each range limit: the continuation range 80 to BF, the limits
  // 8F/90 and 9F/A0, and non-continuation bytes below and above.
  const unsigned char tails[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int b0 = 0x80; b0 < 0x100; ++b0) {
    for (int b1 = 0; b1 < 0x100; ++b1) {
      for (unsigned char b2 : tails) {
        for (unsigned char b3 : tails) {
          const unsigned char p[4] = {static_cast<unsigned char>(b0),
                                      static_cast<unsigned char>(b1), b2, b3};
          // avail from 1 to 4 covers every truncation of each sequence.
          for (size_t avail = 1; avail <= 4; ++avail) {
            size_t len = 0;
            const char32_t c = decode(reinterpret_cast<const char*>(p), avail, &len);
            char32_t cp = 0;
            const size_t k = decode_sequence(p, avail, &cp);
            // decode_sequence must return 0 exactly where decode reports an ill-formed byte, and
            // otherwise the same length.
            ASSERT_EQ(k, is_invalid(c, len) ? 0 : len) << b0 << " " << b1 << " " << avail;
            if (k != 0) ASSERT_EQ(cp, c) << b0 << " " << b1;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace wisp::utf8
