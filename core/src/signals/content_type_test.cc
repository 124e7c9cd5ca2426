/*
 * Runs every row of a table of texts through is_unified_diff and detect_content_type and checks
 * both against the expected verdict. The rows cover file and hunk headers and their order, CRLF
 * line ends, non-ASCII and 64-bit-edge numbers in hunk headers, and how far a hunk body reaches by
 * its announced lengths.
 */
#include "signals/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace wisp {
namespace {

TEST(ContentTypeTest, Table) {
  // Each row pairs a name, shown on failure, with a text and whether it should count as a diff.
  const struct {
    const char* name;
    std::string text;
    bool diff;
  } cases[] = {
      {"empty", "", false},
      {"white space", " \n\t\n", false},
      {"prose", "Just some words.\nAnother line - with a dash.\n", false},
      {"minimal", "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n", true},
      {"header on the last line", "--- a\n+++ b\n@@ -1,3 +1,3 @@", true},
      {"header on the last line with newline", "--- a\n+++ b\n@@ -1,3 +1,3 @@\n", true},
      {"body shorter than announced", "--- a\n+++ b\n@@ -1,10 +1,12 @@\n x\n", true},
      {"headers without a hunk", "--- a\n+++ b\n", false},
      {"hunk without file headers", "@@ -1 +1 @@\n-x\n+y\n", false},
      {"hunk after a source header only", "--- a\n@@ -1 +1 @@\n-x\n", false},
      {"+++ twice", "--- a\n+++ b\n+++ c\n@@ -1 +1 @@\n-x\n+y\n", false},
      {"+++ first", "+++ b\n--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n", false},
      {"several files",
       "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"
       "diff --git a/y b/y\n--- a/y\n+++ b/y\n@@ -5 +5,2 @@ func\n q\n+r\n",
       true},
      {"second section without hunk", "--- a\n+++ b\n@@ -1 +1 @@\n x\n--- c\n+++ d\n", true},
      {"@@@ only", "@@@ -1,2 -1,2 +1,3 @@@\n  x\n", false},
      {"@@@ combined diff", "--- a\n+++ b\n@@@ -1,2 -1,2 +1,3 @@@\n  x\n", false},
      {"CRLF", "--- a\r\n+++ b\r\n@@ -1 +1 @@\r\n-x\r\n+y\r\n", true},
      {"CR in a name", "--- \r\n+++ \r\n@@ -1 +1 @@\r\n", false},  // names are empty
      {"tab after prefix", "---\tx\n--- a\n+++\tb\n+++ b\n@@ -1 +1 @@\n", true},
      {"non-ASCII digit in header", "--- a\n+++ b\n@@ -\xD9\xA1 +1 @@\n-x\n+y\n", false},
      {"non-ASCII digit in length", "--- a\n+++ b\n@@ -1,\xD9\xA1 +1 @@\n-x\n+y\n", false},
      {"non-ASCII digit, not a header", "--- a\n+++ b\n@@ -\xD9\xA1x +1 @@\n@@ -1 +1 @@\n", true},
      {"overflowing number", "--- a\n+++ b\n@@ -18446744073709551616 +1 @@\n-x\n+y\n", false},
      {"largest number", "--- a\n+++ b\n@@ -18446744073709551615 +1 @@\n-x\n+y\n", true},
      // The hunk must not end early when start + length would overflow: the "+++" line is
      // still part of the body (five source lines announced).
      {"start near the maximum", "--- a\n+++ b\n@@ -18446744073709551615,5 +1 @@\n x\n+++ c\n",
       true},
      {"huge length swallows the rest",
       "--- a\n+++ b\n@@ -1,18446744073709551615 +1,18446744073709551615 @@\n x\n+++ c\n+++ d\n",
       true},
      {"lengths of zero consume one line", "--- a\n+++ b\n@@ -1,0 +1,0 @@\n+++ c\n", true},
      {"body consumed, then +++ again", "--- a\n+++ b\n@@ -1 +1 @@\n x\n+++ c\n", false},
      {"no-newline marker moves nothing",
       "--- a\n+++ b\n@@ -1 +1 @@\n-x\n\\ No newline\n+y\n\\ No newline\n+++ c\n", false},
      {"empty body line is context", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n\n\n+++ c\n", false},
      {"comma without digits", "--- a\n+++ b\n@@ -1, +1 @@\n", false},
      {"missing space", "--- a\n+++ b\n@@ -1 +1@@\n", false},
      {"section header text", "--- a\n+++ b\n@@ -1 +1 @@def f():\n x\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In "lengths of zero consume one line" the body loop counts a line before it tests both
    // lengths, so "+++ c" is taken as body and the result stays true. In "body consumed, then +++
    // again" the -1 +1 hunk ends after " x", so "+++ c" is read as a header while the section is
    // open, and the text is rejected.
    EXPECT_EQ(is_unified_diff(c.text), c.diff) << c.name;
    const DetectionResult r = detect_content_type(c.text);
    // The detected type must agree with is_unified_diff on every row; the empty row checks the
    // path where detect_content_type skips parsing.
    EXPECT_EQ(r.content_type, c.diff ? ContentType::kDiff : ContentType::kText) << c.name;
    // Confidence and metadata stay at their defaults whatever the text.
    EXPECT_EQ(r.confidence, 1.0);
    EXPECT_TRUE(r.metadata.empty());
  }
  // The name mapping depends on no row, so it is checked once, after the loop.
  EXPECT_EQ(content_type_name(ContentType::kDiff), "diff");
  EXPECT_EQ(content_type_name(ContentType::kText), "text");
}

}  // namespace
}  // namespace wisp
