#include "transforms/diff_compressor/diff_patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace wisp::diff {
namespace {

TEST(DiffPatternsTest, SectionHeaders) {
  const struct {
    std::string line;
    bool header;
    std::string path;  // as the noise step reads it
  } cases[] = {
      {"diff --git a/x.py b/x.py", true, "x.py"},
      {"diff --git a/a b/c b/d", true, "d"},  // greedy first group
      {"diff --git a/x b/ b/", true, " b/"},  // the last " b/" would leave group 2 empty
      {"diff --git a/x b/y\r", true, "y\r"},  // a carriage return stays in the path
      {"diff --git a/ b/y", false, ""},       // group 1 empty
      {"diff --git a/x b/", false, ""},       // group 2 empty
      {"diff --git x y", false, ""},          // no a/ and b/ prefixes
      {"diff --git  a/x b/x", false, ""},
      {"diff --combined m.c", true, "m.c"},
      {"diff --combined ", false, ""},
      {"diff --cc m.c", true, "m.c"},
      {"diff --cc  ", true, " "},
      {"Diff --git a/x b/x", false, ""},
      {" diff --git a/x b/x", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_section_header(c.line), c.header) << c.line;
    EXPECT_EQ(section_path(c.line), c.path) << c.line;
  }
  const auto git = match_git_header("diff --git a/a b/c b/d");
  ASSERT_TRUE(git);
  EXPECT_EQ(git->old_path, "a b/c");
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
