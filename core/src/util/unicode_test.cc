#include "util/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace wisp::unicode {
namespace {

TEST(UnicodeTest, Properties) {
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_TRUE(is_white_space(0xA0));
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space(0x180E));
  EXPECT_FALSE(is_white_space(0x1C));
  EXPECT_TRUE(is_alphabetic(0x24B6));  // circled A
  EXPECT_TRUE(is_uppercase(0x24B6));
  EXPECT_EQ(general_category(0x24B6), GeneralCategory::So);
  EXPECT_TRUE(is_join_control(0x200D));
  EXPECT_TRUE(is_word_char(0x200C));
  EXPECT_TRUE(is_word_char(0x0301));   // combining mark
  EXPECT_TRUE(is_word_char(0x0663));   // Arabic-Indic digit three
  EXPECT_TRUE(is_word_char(0x203F));   // undertie, Pc
  EXPECT_FALSE(is_word_char(0x00B2));  // superscript two is No
  EXPECT_TRUE(is_decimal_digit(0xFF10));
  EXPECT_FALSE(is_decimal_digit(0x00B2));
  EXPECT_EQ(general_category(0x110000), GeneralCategory::Cn);
  EXPECT_EQ(general_category(0xD800), GeneralCategory::Cs);
  EXPECT_EQ(general_category(0x1E030), GeneralCategory::Lm);  // new in 15.0
  EXPECT_EQ(category_name(GeneralCategory::Zs), "Zs");
}

TEST(UnicodeTest, CaseFolding) {
  EXPECT_EQ(simple_case_fold(U'K'), U'k');
  EXPECT_EQ(simple_case_fold(0x212A), U'k');   // Kelvin sign
  EXPECT_EQ(simple_case_fold(0x1E9E), 0xDF);   // capital sharp s folds simply to sharp s
  EXPECT_EQ(simple_case_fold(0x03C2), 0x03C3);  // final sigma folds to sigma
  EXPECT_EQ(simple_case_fold(0x0130), 0x0130);  // only a full (F) or Turkic (T) folding
}

struct LowerCase {
  std::string in;
  std::string out;
};

TEST(UnicodeTest, ToLower) {
  const LowerCase cases[] = {
      {"", ""},
      {"Hello WORLD 123_", "hello world 123_"},
      {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + combining dot above
      {"\xE2\x84\xAA", "k"},                     // Kelvin sign
      {"\xCE\xA3", "\xCF\x83"},                  // lone capital sigma: medial form
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ -> ος
      {"\xCE\x9F\xCE\xA3\xCE\x9F", "\xCE\xBF\xCF\x83\xCE\xBF"},  // ΟΣΟ -> οσο
      {"\xCE\x9F\xCE\xA3 x", "\xCE\xBF\xCF\x82 x"},              // word end
      {"\xCE\x9F'\xCE\xA3'.", "\xCE\xBF'\xCF\x82'."},            // ignorables around it
      {"\xCE\x9F\xCE\xA3'a", "\xCE\xBF\xCF\x83'a"},               // cased after ignorables
      {"1\xCE\xA3", "1\xCF\x83"},                                // digits are not cased
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},
      {"A\x80\xCE\xA3", "a\x80\xCF\x83"},  // ill-formed bytes are kept and break the context
      {"\xC3\x80\xFF\xE2\x82", "\xC3\xA0\xFF\xE2\x82"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret capital long i
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(UnicodeTest, ToLowerAsciiAtEveryAlignment) {
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  for (size_t shift = 0; shift < 9; ++shift) {
    const std::string text = std::string(shift, 'Q') + all + "\xC3\x89" + all;
    std::string want;
    for (char c : text) want.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    want.replace(want.find("\xC3\x89"), 2, "\xC3\xA9");
    EXPECT_EQ(to_lower(text), want) << shift;
  }
}

TEST(UnicodeTest, FinalSigmaFollowsUnicodeDefinition) {
  // U+02B0 (modifier small h) is both Cased and Case_Ignorable: it satisfies the cased
  // condition on either side.
  EXPECT_EQ(to_lower("\xCA\xB0\xCE\xA3"), "\xCA\xB0\xCF\x82");
  EXPECT_EQ(to_lower("a\xCE\xA3\xCA\xB0"), "a\xCF\x83\xCA\xB0");
}

TEST(UnicodeTest, ToLowerIsLinearOnSigmaRuns) {
  // Many sigmas between long runs of case-ignorable characters: each side is scanned once.
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "\xCE\xA3'''''''''''''''''''''''''''''''''''''''''''''";
  const std::string lower = to_lower(s);
  EXPECT_EQ(lower.size(), s.size());
}

}  // namespace
TEST(UnicodeTest, Strip) {
  const struct {
    std::string_view text, left, right;
  } kCases[] = {
      {"", "", ""},
      {" \t\n", "", ""},
      {"  a b  ", "a b  ", "  a b"},
      {"\u3000x\u00a0", "x\u00a0", "\u3000x"},
      {"\u2028\u0085x\u205f\u1680", "x\u205f\u1680", "\u2028\u0085x"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // ZERO WIDTH SPACE is not White_Space
      // Ill-formed bytes are not white space, whatever white space is next to them.
      {" \x80 ", "\x80 ", " \x80"},
      {"\xe3\x80 ", "\xe3\x80 ", "\xe3\x80"},
      {"\xe3\x80\x80\x80 ", "\x80 ", "\xe3\x80\x80\x80"},
      {"\xf0\x80\x80\x80", "\xf0\x80\x80\x80", "\xf0\x80\x80\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(lstrip(c.text), c.left);
    EXPECT_EQ(rstrip(c.text), c.right);
    EXPECT_EQ(strip(c.text), rstrip(c.left));
  }
}

}  // namespace wisp::unicode
