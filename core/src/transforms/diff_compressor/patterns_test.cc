#include "transforms/diff_compressor/patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wisp::diff {
namespace {

TEST(DiffPatternsTest, SectionHeaders) {
  const struct {
    std::string line;
    bool header;
    std::string path;   // as the noise step reads it
    std::string shown;  // as the noise note shows it; "" means the same as path
  } cases[] = {
      {"diff --git a/x.py b/x.py", true, "x.py", ""},
      {"diff --git a/a b/c b/d", true, "d", ""},  // greedy first group
      {"diff --git a/x b/ b/", true, " b/", ""},  // the last " b/" would leave group 2 empty
      {"diff --git a/x b/y\r", true, "y", ""},    // one trailing "\r" is no part of the path
      {"diff --git a/x b/y\r\r", true, "y\r", ""},
      // Every "diff --git " line opens a section; without the a/ b/ form the path is the
      // rest of the line.
      {"diff --git a/ b/y", true, "a/ b/y", ""},
      {"diff --git a/x b/", true, "a/x b/", ""},
      {"diff --git x y", true, "x y", ""},
      {"diff --git  a/x b/x", true, " a/x b/x", ""},
      {"diff --git ", true, "", ""},
      {"diff --git", false, "", ""},
      // Quoted names: the second one unquoted, "b/" dropped.
      {R"(diff --git "a/\303\251.txt" "b/\303\251.txt")", true, "\xC3\xA9.txt", ""},
      {R"(diff --git "a/\303\251" b/x)", true, "x", ""},
      {R"(diff --git a/x "b/sub/yarn\056lock")", true, "sub/yarn.lock", ""},
      {R"(diff --git "a/q\"t" "b/q\"t")", true, "q\"t", ""},
      {R"(diff --git "a/x y" "b/x y")", true, "x y", ""},
      {"diff --git \"a/\\303\\251\" \"b/\\303\\251\"\r", true, "\xC3\xA9", ""},
      {R"(diff --git "\303\251" "\303\251")", true, "\xC3\xA9", ""},  // no prefixes
      // Unquoted bytes that cannot stand in a one-line note are shown as written.
      {R"(diff --git "a/x\ny" "b/x\ny")", true, "x\ny", R"("b/x\ny")"},
      {R"(diff --git "a/\377" "b/\377")", true, "\xFF", R"("b/\377")"},
      // Ill-formed quoting: read as an unquoted header.
      {R"(diff --git "a/x" "b/\q")", true, R"("a/x" "b/\q")", ""},
      {R"(diff --git "a/x" "b/\400")", true, R"("a/x" "b/\400")", ""},
      {R"(diff --git "a/x" "b/y" z)", true, R"("a/x" "b/y" z)", ""},
      {R"(diff --git "a/x)", true, R"("a/x)", ""},
      {"diff --combined m.c", true, "m.c", ""},
      {"diff --combined ", false, "", ""},
      {"diff --cc m.c", true, "m.c", ""},
      {"diff --cc m.c\r", true, "m.c", ""},
      {"diff --cc  ", true, " ", ""},
      {R"(diff --cc "\303\274/yarn.lock")", true, "\xC3\xBC/yarn.lock", ""},
      {R"(diff --cc "a\tb")", true, "a\tb", R"("a\tb")"},
      {"Diff --git a/x b/x", false, "", ""},
      {" diff --git a/x b/x", false, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_section_header(strip_cr(c.line)), c.header) << c.line;
    const SectionPath path = section_path(c.line);
    EXPECT_EQ(path.path, c.path) << c.line;
    EXPECT_EQ(path.shown, c.shown.empty() ? c.path : c.shown) << c.line;
  }
  const auto git = match_git_header("diff --git a/a b/c b/d");
  ASSERT_TRUE(git);
  EXPECT_EQ(git->old_path, "a b/c");
}

TEST(DiffPatternsTest, UnquoteC) {
  const struct {
    std::string quoted;
    std::optional<std::string> bytes;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\\\"\a\b\t\n\v\f\r")", std::string("\\\"\a\b\t\n\v\f\r")},
      {R"("\000\101\377")", std::string("\0A\xFF", 3)},
      {R"("\303\251")", "\xC3\xA9"},
      {R"("\400")", std::nullopt},  // more than a byte
      {R"("\38")", std::nullopt},
      {R"("\30")", std::nullopt},
      {R"("\e")", std::nullopt},
      {R"("a"b")", std::nullopt},  // a quote before the end
      {R"("a\")", std::nullopt},   // the last quote is escaped
      {R"("a)", std::nullopt},
      {R"(a")", std::nullopt},
      {"\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote_c(c.quoted), c.bytes) << c.quoted;
}

TEST(DiffPatternsTest, FileAndBinaryLines) {
  const struct {
    std::string line;
    bool old_file, new_file, binary;
  } cases[] = {
      {"--- a/x", true, false, false},
      {"--- a/", false, false, false},
      {"--- /dev/null", true, false, false},
      {"--- /dev/null\r", false, false, false},
      {"--- a/x\r", true, false, false},
      {"--- b/x", false, false, false},
      {"+++ b/x", false, true, false},
      {"+++ /dev/null", false, true, false},
      {"+++ /dev/nullx", false, false, false},
      {"+++ a/x", false, false, false},
      {"Binary files a/x and b/x differ", false, false, true},
      {"Binary files differ", false, false, true},
      {"Binary files differ\r", false, false, true},
      {"Binary files x differ\r", false, false, true},
      {"Binary files  differ", false, false, false},
      {"Binary files xdiffer", false, false, false},
      {"Binary files x differ\r\r", false, false, false},
      {"Binary files x differ ", false, false, false},
      // Quoted names, with the tab git adds after a name that holds a space.
      {R"(--- "a/\303\251")", true, false, false},
      {"--- \"a/\\303\\251 x\"\t", true, false, false},
      {R"(+++ "b/\303\251")", false, true, false},
      {R"(+++ "a/\303\251")", false, false, false},
      {R"(--- "a/")", false, false, false},
      {R"(--- "a/\q")", false, false, false},
      {"--- \"a/x\"\t\t", false, false, false},
      {R"(--- "a/x" )", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_old_file_line(c.line), c.old_file) << c.line;
    EXPECT_EQ(is_new_file_line(c.line), c.new_file) << c.line;
    EXPECT_EQ(is_binary_files_line(c.line), c.binary) << c.line;
  }
}

TEST(DiffPatternsTest, HunkHeaders) {
  const struct {
    std::string line;
    bool header;
    uint64_t new_start;
  } cases[] = {
      {"@@ -1,3 +4,5 @@", true, 4},
      {"@@ -1 +7 @@ def f():", true, 7},
      {"@@ -0,0 +1 @@", true, 1},
      {"@@@ -1,2 -3,4 +5,6 @@@", true, 5},
      {"@@@@ -1 -2 -3 +9,1 @@@@ x", true, 9},
      {"@@@ -1 +2 @@@", false, 2},  // three-way needs two old ranges
      {"@@ -1 -2 +3 @@", false, 3},
      {"@@ -a +1 @@", false, 1},  // non-numeric position
      {"@@ -1, +1 @@", false, 1},
      {"@@ -1 +1@@", false, 1},
      {"@@@@@ -1 -1 -1 -1 +1 @@@@@", false, 1},
      {"@@ -\xD9\xA1 +\xD9\xA2 @@", true, 0},  // Arabic-Indic digits match \d, read as 0
      {"@@ -1 +18446744073709551615 @@", true, UINT64_MAX},
      {"@@ -1 +18446744073709551616 @@", true, 0},  // does not fit
      {"@@ -1,2 +3,4 @@ x +99", true, 3},
      {"no plus", false, 0},
      {"+ +12", false, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hunk_header(c.line), c.header) << c.line;
    EXPECT_EQ(hunk_new_start_line(c.line), c.new_start) << c.line;
  }
}

TEST(DiffPatternsTest, HunkCounts) {
  constexpr uint64_t kMax = UINT64_MAX;
  const struct {
    std::string line;
    size_t parents;
    std::vector<uint64_t> old_counts;
    uint64_t new_count;
  } cases[] = {
      {"@@ -1,3 +4,5 @@", 1, {3}, 5},
      {"@@ -1 +7 @@ def f():", 1, {1}, 1},  // a missing count is 1
      {"@@ -0,0 +1 @@", 1, {0}, 1},
      {"@@@ -1,2 -3,4 +5,6 @@@", 2, {2, 4}, 6},
      {"@@@@ -1 -2,0 -3,7 +9,1 @@@@ x", 3, {1, 0, 7}, 1},
      {"@@ -1,18446744073709551615 +1,18446744073709551616 @@", 1, {kMax}, kMax},
      {"@@ -1,99999999999999999999999 +1,0 @@", 1, {kMax}, 0},
      {"@@ -1,\xD9\xA1 +1,2 @@", 1, {kMax}, 2},  // an Arabic-Indic count: no bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto counts = parse_hunk_header(c.line);
    ASSERT_TRUE(counts) << c.line;
    EXPECT_EQ(counts->parents, c.parents) << c.line;
    for (size_t i = 0; i < c.parents; ++i) EXPECT_EQ(counts->old_counts[i], c.old_counts[i]);
    EXPECT_EQ(counts->new_count, c.new_count) << c.line;
  }
  EXPECT_FALSE(parse_hunk_header("@@ -1 +1@@"));
}

TEST(DiffPatternsTest, PriorityWords) {
  const struct {
    std::string text;
    unsigned mask;
  } cases[] = {
      {"", 0},
      {"an error here", 1},
      {"errors", 0},
      {"ERROR", 1},
      {"failed, failure, fail", 1},
      {"fails", 0},
      {"a_fix", 0},
      {"fix-up", 2},
      {"todo: auth", 6},
      {"\xC3\xA9note", 0},              // é is a word character: no boundary
      {"note\xCC\x81", 0},              // a combining mark continues the word
      {"\xC2\xA0note\xE3\x80\x80", 2},  // non-ASCII spaces are boundaries
      {"\xC5\xBF"
       "ecret",
       4},  // long s folds to s
      {"to\xE2\x84\xAA"
       "en",
       4},  // Kelvin sign folds to k
      {"crash\npanic\ntoken", 5},
      {"exceptionx exception", 1},
      {"\xFF"
       "fatal\xFF",
       1},  // ill-formed bytes are no word characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(priority_pattern_mask(c.text), c.mask) << c.text;
    EXPECT_EQ(has_priority_keyword(c.text), c.mask != 0) << c.text;
  }
}

}  // namespace
}  // namespace wisp::diff
