#include "util/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace wisp {
namespace {

TEST(AsciiTest, EveryByte) {
  const std::string_view digits = "0123456789";
  const std::string_view hex = "0123456789abcdefABCDEF";
  const std::string_view word = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
  const std::string_view upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    const char ch = static_cast<char>(b);
    EXPECT_EQ(is_ascii_digit(c), digits.find(ch) != std::string_view::npos) << b;
    EXPECT_EQ(is_ascii_hex_digit(c), hex.find(ch) != std::string_view::npos) << b;
    EXPECT_EQ(is_ascii_word_byte(c), word.find(ch) != std::string_view::npos) << b;
    const bool is_upper = upper.find(ch) != std::string_view::npos;
    EXPECT_EQ(ascii_lower(c), is_upper ? b + 32 : b) << b;
  }
}

TEST(AsciiTest, AppendLower) {
  std::string out = "Kept: ";
  append_ascii_lower(out, "AbZ@[`{ \xc3\x89\xc3\xa9 09_");
  EXPECT_EQ(out, "Kept: abz@[`{ \xc3\x89\xc3\xa9 09_");
}

TEST(AsciiTest, Text) {
  EXPECT_TRUE(is_ascii_text(""));
  EXPECT_TRUE(is_ascii_text(std::string("a\0\x7f", 3)));
  EXPECT_FALSE(is_ascii_text("caf\xc3\xa9"));
  EXPECT_FALSE(is_ascii_text("\x80"));
}

}  // namespace
}  // namespace wisp
