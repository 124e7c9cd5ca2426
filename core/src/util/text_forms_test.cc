/*
 * Checks the quoted form with a table of inputs against their expected output: named escapes, hex
 * escapes for C0, DEL and C1 controls, and non-control UTF-8 left unchanged. It then checks that
 * appending keeps existing content.
 */
#include "util/text_forms.h"

#include <gtest/gtest.h>

#include <string>

namespace wisp {
namespace {

TEST(QuotedTextTest, EscapesTable) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"min-tokens", "\"min-tokens\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x80\xc2\x9f", "\"\\u{80}\\u{9f}\""},
      {"\xc2\xa0\xc3\xa9", "\"\xc2\xa0\xc3\xa9\""},                          // U+00A0, U+00E9 stay
      {"\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\xe2\x80\xa8\xf0\x9f\x98\x80\""},  // not controls
      {"Min-Tokens", "\"Min-Tokens\""},
  };
  // PrintToString shows control bytes in the failing input as escapes.
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.in), c.out) << ::testing::PrintToString(c.in);
}

// append_quoted must leave the text already in out in front of the quote.
TEST(QuotedTextTest, AppendsAfterExistingText) {
  std::string out = "model: ";
  append_quoted(out, "a\tb");
  EXPECT_EQ(out, "model: \"a\\tb\"");
}

}  // namespace
}  // namespace wisp
