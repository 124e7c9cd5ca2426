/*
 * Exercises the unified-diff compressor end to end and through its parts: the line reader and
 * counter, the parser's file sections and hunk bounds, hunk trimming, scoring, hunk and file
 * selection, noise elision, the pass-through gates and the retrieval line. Tests build diffs as
 * text, mostly with `file_diff`. They run `compress` under `no_gate`, so short inputs are still
 * compressed and no retrieval line appears, and then compare the exact output and counters. Hunk
 * bodies are LineSpans that view caller-owned strings, so `hunk_of` writes into storage that must
 * outlive the hunk.
 */
#include "transforms/diff_compressor/diff_compressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ccr/persist.h"
#include "testing/test_text.h"
#include "transforms/diff_compressor/parser.h"
#include "transforms/diff_compressor/patterns.h"
#include "transforms/diff_compressor/rendering.h"
#include "transforms/diff_compressor/scores.h"
#include "transforms/diff_compressor/selection.h"
#include "util/lines.h"

namespace wisp {
namespace {

using diff::DiffFileSection;
using diff::DiffHunk;
using testing::join_lines;

// The lines of a span, or of trimmed runs, one by one.
std::vector<std::string_view> lines_of(const diff::LineSpan& span) {
  std::vector<std::string_view> out;
  std::string_view line;
  for (diff::LineReader reader(span); reader.next(&line);) out.push_back(line);
  return out;
}
std::vector<std::string_view> lines_of(const std::vector<diff::LineSpan>& runs) {
  std::vector<std::string_view> out;
  for (const diff::LineSpan& run : runs) {
    // Every trimmed run must be non-empty and hold exactly as many lines as its count announces.
    EXPECT_GT(run.count, 0u);
    const auto lines = lines_of(run);
    EXPECT_EQ(lines.size(), run.count);
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

// A hunk whose lines are `lines`, viewing `*storage`.
DiffHunk hunk_of(const std::vector<std::string>& lines, std::string* storage) {
  *storage = join_lines(lines);
  DiffHunk hunk;
  // The span counts the joined lines; the hunk's added, removed and context counters stay at zero.
  hunk.body = {*storage, lines.size()};
  return hunk;
}

DiffCompressorConfig no_gate() {
  DiffCompressorConfig c;
  // Zero lets any input past the line-count gate.
  c.min_lines_for_ccr = 0;
  c.enable_ccr = false;  // the retrieval step has tests of its own
  return c;
}

// A git file section whose hunks each add `changes[i]` lines, with the new start lines 10,
// 20, ... and headers that announce those counts.
std::string file_diff(const std::string& path, const std::vector<int>& changes,
                      const std::string& word = "") {
  // Header lines are diff --git, an index line, --- and +++; rendering drops the index line, which
  // several tests count on for their line totals.
  std::string out = "diff --git a/" + path + " b/" + path + "\nindex 1..2 100644\n--- a/" + path +
                    "\n+++ b/" + path + "\n";
  for (size_t h = 0; h < changes.size(); ++h) {
    const std::string start = std::to_string(10 * (h + 1));
    // Old count 0 and new count changes[h]: h = 1 with 4 changes gives "@@ -20,0 +20,4 @@".
    out.append("@@ -").append(start).append(",0 +").append(start).append(",");
    out.append(std::to_string(changes[h])).append(" @@\n");
    // Every added line reads "+line <h><word>", so `word` lets a test plant a context word in
    // every hunk.
    for (int i = 0; i < changes[h]; ++i) out += "+line " + std::to_string(h) + word + "\n";
  }
  return out;
}

TEST(DiffCompressorTest, LineReaderSplitsAsSplitLines) {
  // Line feeds on both sides of the 64-byte blocks, runs of them, lines longer than a block.
  std::vector<std::string> texts = {"", "\n", "\n\n", "a", "a\r\n", std::string(64, '\n')};
  // A fixed linear congruential generator drives the text, so every run sees the same inputs.
  uint32_t state = 7;
  for (size_t length : {63, 64, 65, 127, 128, 129, 300}) {
    for (int round = 0; round < 20; ++round) {
      std::string text;
      for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        // Every fourth round draws from 200 values, giving rare line feeds and long lines; the
        // other rounds draw from 8, giving dense feeds and runs of them.
        const uint32_t r = (state >> 16) % (round % 4 == 0 ? 200 : 8);
        text.push_back(r == 0 ? '\n' : static_cast<char>('a' + r % 26));
      }
      texts.push_back(text);
    }
  }
  for (const std::string& text : texts) {
    std::vector<std::string_view> lines;
    std::string_view line;
    for (diff::LineReader reader(text); reader.next(&line);) lines.push_back(line);
    // The reader must agree with split_lines on every text, including the empty one and one ending
    // in a line feed.
    EXPECT_EQ(lines, split_lines(text)) << text;
    // A LineSpan given the same count must yield the same lines.
    EXPECT_EQ(lines_of(diff::LineSpan{text, lines.size()}), lines);
  }
  // An empty span of count 0 yields no line.
  EXPECT_TRUE(lines_of(diff::LineSpan{"", 0}).empty());
}

TEST(DiffCompressorTest, LineCount) {
  const struct {
    std::string_view text;
    size_t limit;
    size_t lines;
  } cases[] = {{"", SIZE_MAX, 1}, {"a\nb", SIZE_MAX, 2}, {"a\r\nb\n", SIZE_MAX, 3},
               {"\n\n\n", 2, 2},  {"\n\n\n", 4, 4},      {"\n\n\n", 9, 4},
               {"x", 0, 0}};
  // count_lines stops at the limit: "\n\n\n" has four lines, so limit 2 gives 2 and limit 9 still
  // gives 4; limit 0 gives 0 even for "x"; the empty text is one line, and "\r" ends no line.
  for (const auto& c : cases) {
    EXPECT_EQ(diff::count_lines(c.text, c.limit), c.lines) << c.text << " " << c.limit;
  }
  // parse_diff counts every line, preamble included: four line feeds make five lines.
  EXPECT_EQ(diff::parse_diff("a\ndiff --git a/x b/x\n@@ -1 +1 @@\n+y\n").line_count, 5u);
}

TEST(DiffCompressorTest, PassthroughGates) {
  const std::string small = file_diff("x", {47});  // 4 header lines, 1 hunk header, 47 + ""
  ASSERT_EQ(diff::count_lines(small), 53u);
  // These are 49 "+x" lines without a trailing feed; dropping six bytes below removes two of them,
  // so that case has 2 header lines + 47 = 49 lines, one under the default 50.
  const std::string text49 = join_lines(std::vector<std::string>(49, "+x"));
  struct Case {
    const char* name;
    std::string text;
    DiffCompressorConfig config;
    uint64_t lines;
  } cases[] = {
      {"below min_lines_for_ccr", "diff --git a/x b/x\n@@ -1 +1 @@\n" + text49.substr(6),
       DiffCompressorConfig{}, 49},
      {"empty text is one line", "", no_gate(), 1},
      {"no file header", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", no_gate(), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each gated input comes back byte for byte, with its line count on both sides and every
    // counter at zero.
    const DiffCompressionResult r = compress(c.config, c.text, "");
    EXPECT_EQ(r.compressed, c.text) << c.name;
    EXPECT_EQ(r.original_line_count, c.lines) << c.name;
    EXPECT_EQ(r.compressed_line_count, c.lines) << c.name;
    EXPECT_EQ(r.files_affected + r.additions + r.deletions + r.hunks_kept + r.hunks_removed, 0u);
    // Pass-through never yields a key, even under the default config, where retrieval is on.
    EXPECT_FALSE(r.cache_key) << c.name;
  }
}

TEST(DiffCompressorTest, RendersHeadersAndSummary) {
  const std::string input =
      "Commit message\n"
      "\n"
      "diff --git a/old.py b/new.py\n"
      "similarity index 90%\n"
      "rename from old.py\n"
      "rename to new.py\n"
      "index 1234567..89abcde 100755\n"
      "--- a/old.py\n"
      "+++ b/new.py\n"
      "@@ -1,3 +1,5 @@ def f():\n"
      " a\n"
      "-b\n"
      "+c\n"
      "+d\n"
      "+e\n"
      "\\ No newline at end of file";
  // The preamble and the rename lines stay, the index line goes, and a summary line is appended.
  const DiffCompressionResult r = compress(no_gate(), input, "");
  EXPECT_EQ(r.compressed,
            "Commit message\n"
            "\n"
            "diff --git a/old.py b/new.py\n"
            "similarity index 90%\n"
            "rename from old.py\n"
            "rename to new.py\n"
            "--- a/old.py\n"
            "+++ b/new.py\n"
            "@@ -1,3 +1,5 @@ def f():\n"
            " a\n"
            "-b\n"
            "+c\n"
            "+d\n"
            "+e\n"
            "\\ No newline at end of file\n"
            "[1 files changed, +3 -1 lines]");
  // Sixteen lines both ways, because the summary line takes the place of the dropped index line.
  EXPECT_EQ(r.original_line_count, 16u);
  EXPECT_EQ(r.compressed_line_count, 16u);
  EXPECT_EQ(r.files_affected, 1u);
  EXPECT_EQ(r.additions, 3u);
  EXPECT_EQ(r.deletions, 1u);
  EXPECT_EQ(r.hunks_kept, 1u);
  EXPECT_EQ(r.hunks_removed, 0u);
  EXPECT_FALSE(r.cache_key);
}

TEST(DiffCompressorTest, ModesBinaryAndNewFiles) {
  const std::string input =
      "diff --git a/run.sh b/run.sh\n"
      "new file mode 100755\n"
      "--- /dev/null\n"
      "+++ b/run.sh\n"
      "@@ -0,0 +1 @@\n"
      "+echo\n"
      "diff --git a/img.png b/img.png\n"
      "old mode 100644\n"
      "new mode 100755\n"
      "Binary files a/img.png and b/img.png differ\n"
      "--- a/img.png\n"
      "+++ b/img.png\n"
      "@@ -1 +1 @@\n"
      "-x\n"
      "+y\n"
      "diff --cc both.c\n"
      "new file mode 100644\n"
      "deleted file mode 100644\n"
      "@@@ -1,1 -1,1 +1,1 @@@\n"
      "- a\n"
      " +b";
  // New files keep their own mode; a binary section renders none of its hunks; a combined
  // hunk's change against the second parent (" +b") counts.
  const DiffCompressionResult r = compress(no_gate(), input, "");
  // The binary section renders as a fixed note; the combined section keeps "new file mode" and
  // loses "deleted file mode".
  EXPECT_EQ(r.compressed,
            "diff --git a/run.sh b/run.sh\n"
            "new file mode 100755\n"
            "--- /dev/null\n"
            "+++ b/run.sh\n"
            "@@ -0,0 +1 @@\n"
            "+echo\n"
            "diff --git a/img.png b/img.png\n"
            "old mode 100644\n"
            "new mode 100755\n"
            "Binary files differ\n"
            "diff --cc both.c\n"
            "new file mode 100644\n"
            "@@@ -1,1 -1,1 +1,1 @@@\n"
            "- a\n"
            " +b\n"
            "[3 files changed, +3 -2 lines, 1 hunks omitted]");
  // The hunks of run.sh and both.c are kept; the binary section's hunk is removed, yet its "+y"
  // and "-x" still count in +3 -2.
  EXPECT_EQ(r.hunks_kept, 2u);
  EXPECT_EQ(r.hunks_removed, 1u);
}

TEST(DiffCompressorTest, ParserEdgeCases) {
  // Lines inside a hunk's announced length belong to it whatever they read like; past it,
  // only "\" lines do, and the rest is read as header lines or dropped. One trailing "\r"
  // keeps no line from matching a pattern, and stays in the line.
  const std::string input =
      "diff --git a/x b/x\n"
      "--- a/x\n"
      "+++ b/x\n"
      "@@ -1,3 +1,3 @@\n"
      "--- a/evil\n"
      "+++ b/good\n"
      " ctx\n"
      "\n"
      "\\ No newline at end of file\n"
      "-past the end\n"
      "@@ -a +b @@\n"
      "+++ /dev/null\r\n"
      "diff --git a/y b/y\r\n"
      "--- /dev/null\r\n"
      "+++ b/y\r\n"
      "@@ -1,2 +1 @@\r\n"
      "+z\r\n"
      "\r\n"
      "-w\r";
  diff::ParsedDiff parsed = diff::parse_diff(input);
  ASSERT_EQ(parsed.sections.size(), 2u);
  const DiffFileSection& x = parsed.sections[0];
  EXPECT_EQ(x.old_file_line, "--- a/x");
  // Past x's hunk, the malformed "@@ -a +b @@" line starts no hunk, and the stray "+++
  // /dev/null\r" becomes x's new file line.
  EXPECT_EQ(x.new_file_line, "+++ /dev/null\r");
  ASSERT_EQ(x.hunks.size(), 1u);
  const std::vector<std::string_view> x_lines = {"--- a/evil", "+++ b/good", " ctx", "",
                                                 "\\ No newline at end of file"};
  EXPECT_EQ(lines_of(x.hunks[0].body), x_lines);
  // Inside the announced length, "--- a/evil" is a removal and "+++ b/good" an addition; " ctx"
  // and the empty line are the two context lines, and "-past the end" falls outside.
  EXPECT_EQ(x.hunks[0].removed_lines, 1u);
  EXPECT_EQ(x.hunks[0].added_lines, 1u);
  EXPECT_EQ(x.hunks[0].context_lines, 2u);
  const DiffFileSection& y = parsed.sections[1];
  EXPECT_EQ(y.old_file_line, "--- /dev/null\r");
  EXPECT_EQ(y.new_file_line, "+++ b/y\r");
  ASSERT_EQ(y.hunks.size(), 1u);
  // CRLF lines keep their "\r", and a lone "\r" is a context line.
  EXPECT_EQ(lines_of(y.hunks[0].body), (std::vector<std::string_view>{"+z\r", "\r", "-w\r"}));
  EXPECT_EQ(y.hunks[0].context_lines, 1u);
  // section_path reads the path from a header that ends in "\r" without that byte.
  EXPECT_EQ(diff::section_path(y.header).path, "y");
}

TEST(DiffCompressorTest, HunkBounds) {
  const struct {
    const char* name;
    std::string header;
    std::vector<std::string> lines;  // what follows the header
    size_t taken;                    // how many of them the hunk takes
    size_t added, removed;
  } cases[] = {
      {"header-like changes",
       "@@ -1,2 +1,2 @@",
       {"--- drop table t;", "+++i;", " keep", "+past"},
       3,
       1,
       1},
      {"missing counts are 1", "@@ -1 +1 @@", {"-a", "+b", "+c"}, 2, 1, 1},
      {"backslash lines follow the last line",
       "@@ -1 +1 @@",
       {"-a", "\\ No newline at end of file", "+b", "\\ No newline at end of file", "+c"},
       4,
       1,
       1},
      {"short hunk ends at a foreign line", "@@ -1,5 +1,5 @@", {" a", "-b", "index 1..2"}, 2, 0, 1},
      {"empty hunk", "@@ -0,0 +0,0 @@", {"+a"}, 0, 0, 0},
      {"empty lines are context", "@@ -1,2 +1,2 @@", {"", " x", "+y"}, 2, 0, 0},
      {"CRLF blank line", "@@ -1,2 +1,2 @@\r", {"\r", " x\r", "+y\r"}, 2, 0, 0},
      {"unbounded count",
       "@@ -1,99999999999999999999 +1 @@",
       {"-a", "+b", " c", "--- a/x"},
       4,
       1,
       2},
      // Combined hunks: a parent's lines are the removed lines with "-" in its column and the
      // kept lines with " " in it.
      {"second parent's removal at the end",
       "@@@ -1,4 -1,4 +1,3 @@@",
       {"  a", "  b", "  c", "- X", " -Y", " -past"},
       5,
       0,
       2},
      {"changes on both sides",
       "@@@ -1,10 -1,10 +1,10 @@@",
       {"  1", "- 2", "+ two", "  3", "  4", " -5", " +five", "  6", "  7", "- eight-main",
        " -eight-side", "++eight-both", "  9", "  10", "++past"},
       14,
       3,
       4},
      {"three parents", "@@@@ -1 -1 -1 +1 @@@@", {"--- x", "+++y", "   z"}, 2, 1, 1},
  };
  for (const auto& c : cases) {
    // The header and the lines are joined without a trailing line feed.
    std::string input = "diff --git a/f b/f\n" + c.header;
    for (const std::string& line : c.lines) input += "\n" + line;
    const diff::ParsedDiff parsed = diff::parse_diff(input);
    ASSERT_EQ(parsed.sections.size(), 1u) << c.name;
    ASSERT_EQ(parsed.sections[0].hunks.size(), 1u) << c.name;
    const DiffHunk& hunk = parsed.sections[0].hunks[0];
    // In "changes on both sides", each parent fills its 10 lines with 2 removals marked in its
    // column and 8 kept lines blank there, and the new side fills its 10 with the non-removed
    // lines, so "++past", the 15th line, is left out.
    const std::vector<std::string_view> taken(c.lines.begin(), c.lines.begin() + c.taken);
    EXPECT_EQ(lines_of(hunk.body), taken) << c.name;
    // In "unbounded count", an old count too large for 64 bits lets the hunk take every line to
    // the end, so "--- a/x" is the second removal.
    EXPECT_EQ(hunk.added_lines, c.added) << c.name;
    EXPECT_EQ(hunk.removed_lines, c.removed) << c.name;
  }
}

TEST(DiffCompressorTest, HunkLimit) {
  DiffCompressorConfig config = no_gate();
  config.max_hunks_per_file = 3;
  // Five hunks; the context word lifts hunk 3 over the larger hunk 1.
  std::string input = file_diff("f.c", {1, 4, 1, 1, 1});
  // Plants "widget" in the only line of hunk 3, where the context "Widget" matches it regardless
  // of case.
  input.replace(input.find("+line 3"), 7, "+line 3 widget");
  const DiffCompressionResult r = compress(config, input, "Widget");
  EXPECT_EQ(r.compressed,
            "diff --git a/f.c b/f.c\n--- a/f.c\n+++ b/f.c\n"
            "@@ -10,0 +10,1 @@\n+line 0\n"
            "@@ -40,0 +40,1 @@\n+line 3 widget\n"
            "@@ -50,0 +50,1 @@\n+line 4\n"
            "[1 files changed, +8 -0 lines, 2 hunks omitted]");
  EXPECT_EQ(r.hunks_kept, 3u);
  EXPECT_EQ(r.hunks_removed, 2u);
  // Additions count every hunk of a rendered file, omitted ones too: 1+4+1+1+1 = 8.
  EXPECT_EQ(r.additions, 8u);

  const struct {
    size_t limit;
    size_t hunks;
    size_t kept;
  } limits[] = {{1, 3, 2}, {0, 1, 1}, {0, 2, 2}, {5, 5, 5}, {5, 6, 5}, {SIZE_MAX, 4, 4}};
  // The first and last hunks are kept whatever the limit: limit 1 with 3 hunks keeps 2, and limit
  // 0 keeps 1 of 1 and 2 of 2.
  for (const auto& c : limits) {
    SCOPED_TRACE(::testing::Message() << "max_hunks_per_file " << c.limit << ", hunks " << c.hunks);
    DiffCompressorConfig cfg = no_gate();
    cfg.max_hunks_per_file = c.limit;
    const DiffCompressionResult q = compress(cfg, file_diff("g", std::vector<int>(c.hunks, 1)), "");
    EXPECT_EQ(q.hunks_kept, c.kept) << c.limit << " " << c.hunks;
    EXPECT_EQ(q.hunks_removed, c.hunks - c.kept);
  }
}

TEST(DiffCompressorTest, HunkSelectionOrder) {
  DiffFileSection section;
  const char* headers[] = {"@@ -5 +0,0 @@", "@@ -6 +0,0 @@", "@@ -7 +0,0 @@", "@@ -8 +0,0 @@",
                           "@@ -9 +0,0 @@"};
  const double scores[] = {0.1, 0.2, 0.5, 0.5, 0.0};
  for (int i = 0; i < 5; ++i) {
    DiffHunk& hunk = section.hunks.emplace_back();
    hunk.header = headers[i];
    hunk.score = scores[i];
  }
  // Same new start everywhere: first, chosen by score (equal scores: earlier first), last.
  EXPECT_EQ(diff::select_hunks(section, 4), (std::vector<size_t>{0, 2, 3, 4}));
  // With room for three, only the earlier of the two 0.5 scores (index 2) joins the first and last
  // hunks.
  EXPECT_EQ(diff::select_hunks(section, 3), (std::vector<size_t>{0, 2, 4}));
  section.hunks[3].header = "@@ -1 +1 @@";
  EXPECT_EQ(diff::select_hunks(section, 4), (std::vector<size_t>{0, 2, 4, 3}));
}

TEST(DiffCompressorTest, FileLimit) {
  std::string input;
  for (int f = 0; f < 21; ++f) {
    // File 5 and file 9 share the fewest changes; the later one is dropped.
    const int changes = (f == 5 || f == 9) ? 1 : 2 + f;
    input += file_diff(std::string("f").append(std::to_string(f)), {changes});
  }
  DiffCompressorConfig config = no_gate();
  const DiffCompressionResult r = compress(config, input, "");
  // The default max_files of 20 drops one of the 21 files.
  EXPECT_EQ(r.files_affected, 20u);
  EXPECT_EQ(r.compressed.find("f9 "), std::string::npos);
  // Files render by change count, largest first: f20, with 22 additions, leads, and f0, with 2,
  // comes before f5, with 1.
  EXPECT_LT(r.compressed.find("a/f20 "), r.compressed.find("a/f0 "));
  EXPECT_LT(r.compressed.find("a/f0 "), r.compressed.find("a/f5 "));
  EXPECT_EQ(r.hunks_removed, 0u);
  uint64_t additions = 0;
  // The expected additions leave out f9, whose lines belong to no rendered file.
  for (int f = 0; f < 21; ++f) additions += (f == 5 || f == 9) ? (f == 5 ? 1 : 0) : 2 + f;
  EXPECT_EQ(r.additions, additions);
  // The dropped file is named in the summary, and stays retrievable whatever the line ratio
  // (unless retrieval is off).
  const std::string summary =
      "\n[20 files changed, +" + std::to_string(additions) + " -0 lines, 1 files omitted]";
  EXPECT_TRUE(r.compressed.ends_with(summary)) << r.compressed;
  // no_gate turns retrieval off, so the omitted file adds no key here.
  EXPECT_FALSE(r.cache_key);
  config.enable_ccr = true;
  // A ratio of 0 makes the line threshold 0, so only the omitted file can force the key.
  config.min_compression_ratio_for_ccr = 0.0;
  const DiffCompressionResult keyed = compress(config, input, "");
  ASSERT_TRUE(keyed.cache_key);
  EXPECT_EQ(*keyed.cache_key, ccr_key(input));
  EXPECT_EQ(keyed.compressed, r.compressed + "\n[" + std::to_string(keyed.original_line_count) +
                                  " lines compressed to " +
                                  std::to_string(keyed.compressed_line_count) +
                                  ". Retrieve full diff: hash=" + ccr_key(input) + "]");

  config.max_files = 0;
  // With max_files 0, only the preamble and the summary render, two lines, and the 21 omitted
  // files still force a key.
  const DiffCompressionResult none = compress(config, "intro\n" + input, "");
  EXPECT_TRUE(
      none.compressed.starts_with("intro\n[0 files changed, +0 -0 lines, 21 files omitted]\n["))
      << none.compressed;
  EXPECT_EQ(none.compressed_line_count, 2u);
  EXPECT_TRUE(none.cache_key);
  EXPECT_EQ(none.hunks_removed, 0u);  // hunks of dropped files are not counted
}

TEST(DiffCompressorTest, TrimHunk) {
  using Lines = std::vector<std::string_view>;
  std::string storage;
  const std::vector<std::string> lines = {" c0", "+a",  " c1",           " c2", " c3",
                                          " c4", " c5", " c6",           " c7", " c8",
                                          " c9", "-b",  "\\ No newline", " c10"};
  const DiffHunk hunk = hunk_of(lines, &storage);
  const Lines all(lines.begin(), lines.end());
  const struct {
    size_t context;
    Lines kept;
  } cases[] = {
      {0, {"+a", "-b", "\\ No newline"}},
      {2, {" c0", "+a", " c1", " c2", " c8", " c9", "-b", "\\ No newline", " c10"}},
      {4,
       {" c0", "+a", " c1", " c2", " c3", " c4", " c6", " c7", " c8", " c9", "-b", "\\ No newline",
        " c10"}},
      {5, all},  // the two windows touch
      {SIZE_MAX, all},
  };
  // Context 2 keeps c0..c2 around "+a" and c8..c10 around "-b"; context 4 drops only c5; at 5 the
  // two windows meet and nothing is dropped. At context 0 the backslash line still stays with the
  // change before it.
  for (const auto& c : cases)
    EXPECT_EQ(lines_of(diff::trim_hunk(hunk, c.context)), c.kept) << c.context;

  const struct {
    const char* name;
    std::vector<std::string> lines;
    size_t parents;
    size_t context;
    Lines kept;
  } shapes[] = {
      {"context only", {" a", "", " b", "\\ x"}, 1, 2, {" a", ""}},
      {"context only, all", {" a", "", " b", "\\ x"}, 1, SIZE_MAX, {" a", "", " b", "\\ x"}},
      {"context only, none", {" a", "", " b", "\\ x"}, 1, 0, {}},
      {"one empty line", {""}, 1, 1, {""}},
      {"\"+++\" is a change like any other", {" a", " b", " c", "+++ x"}, 1, 1, {" c", "+++ x"}},
      {"any marker column counts",
       {"  a", "  b", " -c", "  d", "\\ x", "  e", "+ f", "  g"},
       2,
       0,
       {" -c", "\\ x", "+ f"}},
      {"backslash lines around the windows",
       {"\\ p", " a", "+b", " c", " d", "\\ q", " e", "-f", "\\ r"},
       1,
       0,
       {"\\ p", "+b", "\\ q", "-f", "\\ r"}},
  };
  // A hunk without any change keeps only its first `context` lines, so at 2 " b" and the trailing
  // backslash line both go.
  for (const auto& c : shapes) {
    DiffHunk h = hunk_of(c.lines, &storage);
    // `parents` sets how many marker columns a line has, so " -c" counts as a change in a
    // two-parent hunk.
    h.parents = c.parents;
    EXPECT_EQ(lines_of(diff::trim_hunk(h, c.context)), c.kept) << c.name;
  }
  // A default hunk trims to no runs.
  EXPECT_TRUE(diff::trim_hunk(DiffHunk{}, 3).empty());

  // Parsed hunks of change lines only stay whole, whatever the context.
  const std::string parsed_text =
      "diff --git a/n b/n\n--- /dev/null\n+++ b/n\n@@ -0,0 +1,3 @@\n+x\n+\n+y\n\\ No newline at "
      "end of file";
  const diff::ParsedDiff parsed = diff::parse_diff(parsed_text);
  ASSERT_EQ(parsed.sections.size(), 1u);
  ASSERT_EQ(parsed.sections[0].hunks.size(), 1u);
  // The bare "+" line is still a change, so even context 0 keeps all four lines.
  EXPECT_EQ(lines_of(diff::trim_hunk(parsed.sections[0].hunks[0], 0)),
            (Lines{"+x", "+", "+y", "\\ No newline at end of file"}));
}

TEST(DiffCompressorTest, NoiseHunks) {
  DiffCompressorConfig config = no_gate();
  config.drop_noise_hunks = true;
  const std::string input =
      "diff --git a/sub/Cargo.lock b/sub/Cargo.lock\n"
      "--- a/sub/Cargo.lock\n"
      "+++ b/sub/Cargo.lock\n"
      "@@ -1 +1 @@\n"
      "+real change\n"
      "-gone\n"
      "@@ -9 +9 @@\n"
      " context only\n"
      "diff --git a/src/a.py b/src/a.py\n"
      "--- a/src/a.py\n"
      "+++ b/src/a.py\n"
      "@@ -1,2 +1,2 @@\n"
      "+\t \xE3\x80\x80\n"
      "-\n"
      " x\n"
      "@@ -5,0 +6 @@\n"
      "+code\n"
      "@@ -9 +9 @@\n"
      " only context\n"
      "@@ -20,0 +21 @@\n"
      "+++ \n"
      "diff --git a/cargo.lock b/cargo.lock\n"
      "@@ -1 +1 @@\n"
      "+x\n"
      "diff --git a/Cargo.lock.bak b/Cargo.lock.bak\n"
      "@@ -1 +1 @@\n"
      "+y";
  const DiffCompressionResult r = compress(config, input, "");
  // sub/Cargo.lock is treated as a lock file, so both its hunks, even the context-only one, become
  // a single note counting +1/-1. In src/a.py only the first hunk, a whitespace change, is
  // summarised. The names cargo.lock and Cargo.lock.bak are kept as ordinary files.
  EXPECT_EQ(r.compressed,
            "diff --git a/sub/Cargo.lock b/sub/Cargo.lock\n"
            "--- a/sub/Cargo.lock\n"
            "+++ b/sub/Cargo.lock\n"
            "[noise hunk elided: sub/Cargo.lock (+1/-1)]\n"
            "diff --git a/src/a.py b/src/a.py\n"
            "--- a/src/a.py\n"
            "+++ b/src/a.py\n"
            "@@ -5,0 +6 @@\n"
            "+code\n"
            "@@ -9 +9 @@\n"
            " only context\n"
            "@@ -20,0 +21 @@\n"
            "+++ \n"
            "[noise hunk elided: src/a.py (+1/-1)]\n"
            "diff --git a/cargo.lock b/cargo.lock\n"
            "@@ -1 +1 @@\n"
            "+x\n"
            "diff --git a/Cargo.lock.bak b/Cargo.lock.bak\n"
            "@@ -1 +1 @@\n"
            "+y\n"
            "[4 files changed, +4 -0 lines, 3 hunks omitted]");
  // Kept are the three a.py hunks plus one hunk each in cargo.lock and Cargo.lock.bak; removed are
  // the two lock-file hunks and the whitespace hunk.
  EXPECT_EQ(r.hunks_kept, 5u);
  EXPECT_EQ(r.hunks_removed, 3u);
  // Without the option the same input keeps every hunk.
  EXPECT_EQ(compress(no_gate(), input, "").hunks_kept, 8u);
}

TEST(DiffCompressorTest, Scores) {
  ContextWordMatcher none = ContextWordMatcher::build({}, 2).value();
  std::string lowered;
  const auto words = context_words("ab Widget widget", &lowered);
  ContextWordMatcher widget = ContextWordMatcher::build(words, 2).value();
  std::string storage;
  std::string scratch;
  DiffHunk hunk = hunk_of({"+WIDGET", " ab"}, &storage);
  hunk.header = "@@ -1 +1 @@ widget error";  // the header is not searched
  hunk.added_lines = 1;
  // With no words, only size counts: 0.03 for one changed line.
  EXPECT_DOUBLE_EQ(diff::score_hunk(hunk, none, &scratch), 0.03);
  // Two matches of 0.2 each are added; the header's "widget error" is never read.
  EXPECT_EQ(diff::score_hunk(hunk, widget, &scratch), 0.03 + 0.2 + 0.2);
  std::string more_storage;
  hunk.body = hunk_of({"+WIDGET", " ab", "-Fatal:"}, &more_storage).body;
  hunk.removed_lines = 1;
  // "-Fatal:" adds 0.3 even without context words, and the second changed line lifts the size part
  // to 0.06.
  EXPECT_EQ(diff::score_hunk(hunk, none, &scratch), 0.06 + 0.3);
  EXPECT_EQ(diff::score_hunk(hunk, widget, &scratch), 0.06 + 0.2 + 0.2 + 0.3);
  const auto many = context_words("wid idg dge get widget", &lowered);
  ContextWordMatcher many_matcher = ContextWordMatcher::build(many, 2).value();
  // Matches for all five words would push the sum past 1, so it is capped at 1.0.
  EXPECT_EQ(diff::score_hunk(hunk, many_matcher, &scratch), 1.0);
  hunk.added_lines = 20;
  // Twenty-one changed lines would give 0.63, but the size part stops at 0.3.
  EXPECT_EQ(diff::score_hunk(hunk, none, &scratch), 0.3 + 0.3);
  // Words never meet across a line feed.
  std::string split_storage;
  DiffHunk split = hunk_of({"+wid", "+get fa", "-tal"}, &split_storage);
  // Neither "wid"+"get" nor "fa"+"tal" joins across a line feed, so nothing matches.
  EXPECT_EQ(diff::score_hunk(split, widget, &scratch), 0.0);
}

TEST(DiffCompressorTest, RetrievalLine) {
  // 100 input lines; the index filler lines before the hunk are dropped, so the output has
  // `rendered` lines: header, "---", "+++", hunk header, the "+" lines and the summary.
  auto build = [](int rendered) {
    std::string s = "diff --git a/x b/x\n";
    for (int i = 0; i < 101 - rendered; ++i) s += "index filler\n";
    s += "--- a/x\n+++ b/x\n@@ -1 +1 @@\n";
    for (int i = 0; i < rendered - 5; ++i) s += "+a\n";
    s.pop_back();
    return s;
  };
  DiffCompressorConfig config;
  config.max_context_lines = 0;
  // The line threshold is 0.8 × 100 = 80: 79 rendered lines fall under it and get the retrieval
  // line, while 80 do not.
  for (int rendered : {79, 80}) {
    SCOPED_TRACE("rendered lines " + std::to_string(rendered));
    const std::string text = build(rendered);
    ASSERT_EQ(diff::count_lines(text), 100u);
    const DiffCompressionResult r = compress(config, text, "");
    EXPECT_EQ(r.compressed_line_count, static_cast<uint64_t>(rendered));
    if (rendered == 79) {
      ASSERT_TRUE(r.cache_key);
      EXPECT_EQ(*r.cache_key, ccr_key(text));
      const std::string line =
          "\n[100 lines compressed to 79. Retrieve full diff: hash=" + ccr_key(text) + "]";
      ASSERT_GE(r.compressed.size(), line.size());
      EXPECT_EQ(r.compressed.substr(r.compressed.size() - line.size()), line);
      // The retrieval line adds one line to the text but not to compressed_line_count.
      EXPECT_EQ(diff::count_lines(r.compressed), 80u);
      DiffCompressorConfig off = config;
      off.enable_ccr = false;
      const DiffCompressionResult q = compress(off, text, "");
      EXPECT_FALSE(q.cache_key);
      // Turning retrieval off changes nothing but the appended line.
      EXPECT_EQ(q.compressed + line, r.compressed);
    } else {
      EXPECT_FALSE(r.cache_key);
      EXPECT_EQ(r.compressed.find("Retrieve"), std::string::npos);
    }
  }
}

TEST(DiffCompressorTest, RatioEdgeValues) {
  // Six lines in, six out: the index line goes, the summary line comes.
  std::string text = file_diff("x", {1});
  text.pop_back();
  const struct {
    double ratio;
    bool key;
  } cases[] = {{0.0, false},     {-1.0, false}, {std::nan(""), false},
               {HUGE_VAL, true}, {1.0, false},  {1.5, true}};
  // The threshold is ratio × 6, compared against 6 rendered lines: only ratios above 1 (1.5 and
  // infinity) exceed it, while NaN compares false and 1.0 only ties.
  for (const auto& c : cases) {
    DiffCompressorConfig config = no_gate();
    config.enable_ccr = true;
    config.min_compression_ratio_for_ccr = c.ratio;
    EXPECT_EQ(compress(config, text, "").cache_key.has_value(), c.key) << c.ratio;
  }
}

TEST(DiffCompressorTest, HostileInputs) {
  DiffCompressorConfig huge;
  huge.max_context_lines = SIZE_MAX;
  huge.max_hunks_per_file = SIZE_MAX;
  huge.max_files = SIZE_MAX;
  huge.min_lines_for_ccr = 0;
  huge.drop_noise_hunks = true;
  // Three lines, the third an added line of 1 MiB.
  const std::string one_line = "diff --git a/x b/x\n@@ -1 +1 @@\n+" + std::string(1 << 20, 'a');
  const std::string many_lines = [] {
    std::string s = "diff --git a/x b/x\n@@ -1 +1,1000000 @@\n";
    // A million CRLF additions; with the two header lines and the empty last line, the input has
    // 1000003 lines.
    for (int i = 0; i < 1000000; ++i) s += "+\r\n";
    return s;
  }();
  const std::string long_context(1 << 20, 'q');
  const std::pair<const char*, DiffCompressorConfig> configs[] = {
      {"huge limits", huge}, {"no gate", no_gate()}, {"defaults", DiffCompressorConfig{}}};
  for (const auto& [name, config] : configs) {
    SCOPED_TRACE(name);
    const DiffCompressionResult a = compress(config, one_line, long_context);
    EXPECT_EQ(a.original_line_count, 3u);
    const DiffCompressionResult b = compress(config, many_lines, "x y z");
    EXPECT_EQ(b.original_line_count, 1000003u);
    EXPECT_GT(b.compressed_line_count, 0u);
  }
  const std::string headers = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i)
      s += "diff --git a/" + std::to_string(i) + " b/x\n@@ -1 +1 @@\n";
    return s;
  }();
  // The 200000 sections keep 20 under the default max_files, and all of them under the huge
  // limits.
  EXPECT_EQ(compress(no_gate(), headers, "").files_affected, 20u);
  EXPECT_EQ(compress(huge, headers, "").files_affected, 200000u);
}

TEST(DiffCompressorConcurrentTest, SharedCompressor) {
  // One const compressor is shared by four threads, and each output is compared with a
  // single-threaded run.
  const DiffCompressor compressor(no_gate());
  const std::string text = file_diff("x", {3, 4, 5}, " error");
  const DiffCompressionResult expected = compressor.compress(text, "line");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(compressor.compress(text, "line").compressed, expected.compressed);
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(DiffCompressorTest, ResultRatioAndSavedTokens) {
  DiffCompressionResult r;
  // An all-zero result reads as ratio 1.0 with nothing saved.
  EXPECT_EQ(compression_ratio(r), 1.0);
  EXPECT_EQ(tokens_saved_estimate(r), 0u);
  r.original_line_count = 8;
  r.compressed_line_count = 2;
  EXPECT_EQ(compression_ratio(r), 0.25);
  EXPECT_EQ(tokens_saved_estimate(r), 60u);  // 6 lines * 40 chars / 4
  r.compressed_line_count = 9;               // grew: nothing saved
  EXPECT_EQ(tokens_saved_estimate(r), 0u);
  r.original_line_count = UINT64_MAX;
  r.compressed_line_count = 0;
  // The product saturates at UINT64_MAX before the division by 4.
  EXPECT_EQ(tokens_saved_estimate(r), UINT64_MAX / 4);
}

}  // namespace
}  // namespace wisp
