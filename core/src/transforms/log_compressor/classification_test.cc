/*
 * Tests each log classification function against tables of lines and expected answers, then tests
 * classify_lines end to end. classifier builds the level classifier once and shares it. classify
 * copies its input into a static vector so the returned records, which view their text, stay valid
 * until the next call. flags renders each record's stack-trace flag as one character, so a trace
 * run reads like ".TTTT.". Randomised cases check that the joined-text level search inside
 * classify_lines agrees with line_level line by line.
 */
#include "transforms/log_compressor/classification.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/lines.h"

namespace wisp::log {
namespace {

// Built on first use and reused by every test, instead of compiling the automaton for each call.
const LevelClassifier& classifier() {
  static const LevelClassifier c = build_level_classifier();
  return c;
}

std::vector<LogLine> classify(const std::vector<std::string>& text, uint64_t cap = 20) {
  // Reassigned on each call, so records from an earlier call view freed strings; every test reads
  // its records before calling classify again.
  static std::vector<std::string> keep;  // records view the texts
  keep = text;
  // The views point into keep, not into the caller's vector, so they outlive this call.
  std::vector<std::string_view> views(keep.begin(), keep.end());
  return classify_lines(classifier(), cap, views);
}

std::string flags(const std::vector<LogLine>& lines) {
  std::string out;
  for (const LogLine& l : lines) out += l.in_stack_trace ? 'T' : '.';
  return out;
}

TEST(LogLinesTest, Levels) {
  // For example, "WARNINGS here": leftmost-longest matching takes "WARNING" at 0, the following
  // "S" is a word byte so the match is rejected, and no shorter "WARN" is tried, giving none.
  const struct {
    const char* line;
    LogLevel level;
  } cases[] = {
      {"ERROR: disk full", LogLevel::kError},
      {"[WARNING] deprecated", LogLevel::kWarn},  // the longer word wins
      {"FAILED tests/test_a.py::test_x", LogLevel::kFail},
      {"3 errors generated", LogLevel::kNone},  // "error" + "s"
      {"no failures", LogLevel::kNone},         // "fail" + "ures"
      {"xfail marker", LogLevel::kNone},        // letter before
      {"WARNINGS here", LogLevel::kNone},       // "WARNING" + "S" is not retried as "WARN"
      {"INFO then ERROR", LogLevel::kInfo},     // leftmost accepted word
      {"CRITICAL: boom", LogLevel::kError},
      {"forewarned", LogLevel::kNone},
      {"Debug mode", LogLevel::kDebug},
      {"trace_id=1 Trace", LogLevel::kTrace},  // "trace" + "_" rejected, then "Trace"
      {"\xC3\xA9"
       "error\xC3\xA9",
       LogLevel::kError},  // multi-byte neighbours are non-word
      {"fatal", LogLevel::kError},
      {"", LogLevel::kNone},
      {"Warn", LogLevel::kWarn},
      {"info:", LogLevel::kInfo},
      {"error[E0308]", LogLevel::kError},
  };
  // For "trace_id=1 Trace", the match "trace" at 0 is rejected because "_" follows it, and the
  // iteration moves on to "Trace" at 11, which has a space before it and the line end after it,
  // giving trace level.
  for (const auto& c : cases) {
    EXPECT_EQ(line_level(classifier(), c.line), c.level) << c.line;
  }
}

// classify_lines searches the level words of a split text in one pass; each line must still
// get line_level's answer for it alone.
TEST(LogLinesTest, LevelsOfJoinedLinesAreEachLinesOwn) {
  // The atoms are level words, fragments that join into words ("ERR" and "OR"), word bytes,
  // separators, a "\r" and a two-byte sequence; "\n" appears three times so that line breaks are
  // frequent.
  static constexpr std::string_view kAtoms[] = {
      "ERROR", "error", "WARN", "WARNING", "FAIL", "FAILED",  "info", "Debug",
      "TRACE", "fatal", "ERR",  "OR",      "x",    "_",       "9",    " ",
      ":",     "\r",    "\n",   "\n",      "\n",   "\xC3\xA9"};
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int atoms = static_cast<int>(rng() % 60);
    for (int a = 0; a < atoms; ++a) text += kAtoms[rng() % std::size(kAtoms)];
    // split_lines starts each line one byte past the previous one, which is the layout
    // classify_lines searches in a single pass.
    const std::vector<std::string_view> lines = split_lines(text);
    const std::vector<LogLine> records = classify_lines(classifier(), 20, lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      // ASSERT stops at the first disagreement and prints the text and the line index.
      ASSERT_EQ(records[i].level, line_level(classifier(), lines[i])) << text << " line " << i;
    }
  }
  // Lines one byte apart with other bytes than line feeds between them: a word may run across
  // the gap ("ERR" "O" "R"), and the bytes around a line may be letters.
  const std::string_view pieces[] = {"xx ERR", "R yy ERROR", "error_ Warn", "INFO"};
  const std::string joined = std::string(pieces[0]) + "O" + std::string(pieces[1]) + "S" +
                             std::string(pieces[2]) + "x" + std::string(pieces[3]);
  std::vector<std::string_view> cut;
  for (size_t at = 0; std::string_view piece : pieces) {
    cut.push_back(std::string_view(joined).substr(at, piece.size()));
    at += piece.size() + 1;
  }
  const std::vector<LogLine> records = classify_lines(classifier(), 20, cut);
  const LogLevel expected[] = {LogLevel::kNone, LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo};
  for (size_t i = 0; i < cut.size(); ++i) {
    EXPECT_EQ(cut[i], pieces[i]);
    EXPECT_EQ(records[i].level, line_level(classifier(), cut[i])) << cut[i];
    EXPECT_EQ(records[i].level, expected[i]) << cut[i];
  }
}

TEST(LogLinesTest, SummaryLines) {
  const struct {
    const char* line;
    bool summary;
  } cases[] = {
      {"=== 3 failed, 2 passed in 1.2s ===", true},
      {"===", true},
      {"---", true},
      {"--", false},
      {"12 passed in 0.5s", true},
      {"1 error", true},
      {"4 warnings", true},
      {"7 skipped", true},
      {"12  passed", false},  // two spaces
      {"12 ok", false},
      {"Tests: 3 failed, 10 passed", true},
      {"Tests:   \t 3", true},
      {"Test Suites: 1 failed", false},  // "Test " decides alone: a word follows
      {"Test suite failed", false},      // same, though it says "failed"
      {"Testing failed", true},          // rule 5
      {"Test:", false},
      {"Suites: 4 of 5", true},
      {"Suite \xE3\x80\x80"
       "5",
       true},  // ideographic space is white space
      {"TOTAL 120 lines", true},
      {"Total: none", true},
      {"Summary", true},
      {"Build succeeded.", true},
      {"Compile complete", true},
      {"Build started", false},
      {"the build failed", false},
      {"", false},
  };
  // "Test Suites: 1 failed" matches the prefix "Test " first; what follows starts with a letter,
  // so false is returned before later rules run. "Testing failed" matches no count prefix, but
  // "Test" and "failed" satisfy the step rule. "12  passed" fails because, after one space, the
  // text starts with a space rather than an outcome word.
  for (const auto& c : cases) {
    EXPECT_EQ(is_summary_line(c.line), c.summary) << c.line;
  }
}

TEST(LogLinesTest, FrameKinds) {
  const struct {
    const char* line;
    TraceKind kind;
  } cases[] = {
      {"Traceback (most recent call last):", TraceKind::kPython},
      {"  File \"app.py\", line 12", TraceKind::kPython},
      {"  File \"app.py\", line 12\r", TraceKind::kPython},  // one "\r" is a line end
      {"  File \"app.py\", line 12\r\r", TraceKind::kNone},
      {"  File \"app.py\", line 12, in main", TraceKind::kNone},  // ends with the name
      {"File \"x\", line 7 ", TraceKind::kNone},                  // trailing space stays
      {"    at foo (/srv/app.js:10:5)", TraceKind::kAtLocation},
      {"\tat com.example.Foo.bar(Foo.java:42)", TraceKind::kAtSymbol},
      {"at com.example.Foo$1.run(Foo.java:42)", TraceKind::kAtSymbol},
      {"at (x.js:1:2)", TraceKind::kAtLocation},
      {"at (Foo.java:42)", TraceKind::kNone},  // no symbol
      {"at foo bar(Foo.java:42)", TraceKind::kNone},
      {"at something without parens", TraceKind::kNone},
      {"  --> src/main.rs:10:5", TraceKind::kArrowLocation},
      {"--> src/main.rs:10", TraceKind::kNone},
      {"  12: 0x7f3a2b", TraceKind::kNumberedAddress},
      {"3:0xA", TraceKind::kNumberedAddress},
      {"3: 0x", TraceKind::kNone},
      {"3: main", TraceKind::kNone},
      {"\xC2\xA0Traceback (most recent call last)", TraceKind::kPython},
      {"", TraceKind::kNone},
  };
  // "at (x.js:1:2)" has ")" and ":1:2", so it is a location before the symbol is checked. "at
  // (Foo.java:42)" lacks a column, so it reaches the symbol check with an empty symbol and gets
  // none. "3: 0x" needs a hex digit after "0x".
  for (const auto& c : cases) {
    EXPECT_EQ(stack_frame_kind(c.line), c.kind) << c.line;
  }
}

TEST(LogLinesTest, TraceSteps) {
  const struct {
    TraceKind kind;
    const char* line;
    TraceStep step;
  } cases[] = {
      {TraceKind::kPython, "", TraceStep::kContinues},
      {TraceKind::kPython, "  x = 1", TraceStep::kContinues},
      {TraceKind::kPython, "\tx", TraceStep::kContinues},
      {TraceKind::kPython, "File \"a\", line 1", TraceStep::kContinues},
      {TraceKind::kPython, "During handling of the above exception", TraceStep::kContinues},
      {TraceKind::kPython, "ValueError: bad", TraceStep::kEnds},
      {TraceKind::kPython, "\xC3\x89tat: bad", TraceStep::kEnds},  // non-ASCII uppercase
      {TraceKind::kPython, "valueerror", TraceStep::kOutside},
      {TraceKind::kPython, "\r", TraceStep::kContinues},  // an empty CRLF line
      {TraceKind::kPython, "\r\r", TraceStep::kOutside},
      {TraceKind::kPython, "ValueError: bad\r", TraceStep::kEnds},
      {TraceKind::kPython,
       "\xC2\xA0"
       "Error",
       TraceStep::kEnds},  // t, not the raw line
      {TraceKind::kAtLocation, "", TraceStep::kContinues},
      {TraceKind::kAtSymbol, "   at x", TraceStep::kContinues},
      {TraceKind::kAtSymbol, "Caused by: x", TraceStep::kOutside},
      {TraceKind::kAtSymbol, "  ", TraceStep::kOutside},
      {TraceKind::kAtSymbol, "\r", TraceStep::kContinues},
      {TraceKind::kArrowLocation, "   |", TraceStep::kOutside},
      {TraceKind::kArrowLocation, " --> a:1:2", TraceStep::kContinues},
      {TraceKind::kNumberedAddress, "  13: main", TraceStep::kContinues},
      {TraceKind::kNumberedAddress, "main", TraceStep::kOutside},
  };
  // For "\r\r", without_line_end removes one "\r", leaving a non-empty line; lstrip then empties
  // t, so the Python rule gives outside. "  " under kAtSymbol is non-empty and does not start with
  // "at ", so it is outside, whereas "" continues through the early return.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_trace_line(c.kind, c.line), c.step) << c.line;
  }
}

TEST(LogLinesTest, ChainedException) {
  const std::vector<std::string_view> lines = {
      "x", "", "  ", "During handling of it", "\r", "The above exception was"};
  // From 0, "x" is the first non-blank line, so false. From 1, "" and "  " are skipped before
  // "During handling". From 4, lstrip empties "\r" before "The above exception". From 6, which
  // equals the size, the loop does not run.
  EXPECT_FALSE(next_is_chained_exception(lines, 0));
  EXPECT_TRUE(next_is_chained_exception(lines, 1));
  EXPECT_TRUE(next_is_chained_exception(lines, 4));
  EXPECT_FALSE(next_is_chained_exception(lines, 6));
  const std::vector<std::string_view> blank = {"", " ", "\r"};
  EXPECT_FALSE(next_is_chained_exception(blank, 0));
}

TEST(LogLinesTest, StackTraceRuns) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    uint64_t cap;
    std::string flags;
  } cases[] = {
      {"python trace ends on the exception line",
       {"start", "Traceback (most recent call last):", "  File \"a.py\", line 3, in f", "    f()",
        "ValueError: x", "after"},
       20,
       ".TTTT."},
      {"lowercase line closes without being flagged",
       {"Traceback (most recent call last):", "  File \"a\", line 1", "oops", "  indented"},
       20,
       "TT.."},
      {"chained exception stays in the trace",
       {"Traceback (most recent call last):", "  File \"a\", line 1", "KeyError: k", "",
        "During handling of the above exception, another exception occurred:", "",
        "Traceback (most recent call last):", "  File \"b\", line 2", "ValueError: v", "next"},
       20,
       "TTTTTTTTT."},
      {"CRLF blank line keeps the chain",
       {"Traceback (most recent call last):\r", "  File \"a\", line 1\r", "KeyError: k\r", "\r",
        "During handling of the above exception:\r"},
       20,
       "TTTTT"},
      {"CRLF syntax error report",
       {"  File \"/srv/app.py\", line 12\r", "    x = = 1\r", "        ^\r",
        "SyntaxError: invalid syntax\r", "done\r"},
       20,
       "TTTT."},
      {"cap: the rest of the trace is passed over",
       {"at a.B.c(B.java:1)", "at a.B.d(B.java:2)", "at a.B.e(B.java:3)", "at a.B.f(B.java:4)",
        "done", "at x.Y.z(Y.java:9)"},
       2,
       "TT...T"},
      {"cap 0 and cap 1 flag only the first line",
       {"at a.B.c(B.java:1)", "at a.B.d(B.java:2)", "x"},
       0,
       "T.."},
      {"a new trace starts on the line that leaves the old one",
       {"  --> src/a.rs:1:2", "   |", "  --> src/b.rs:3:4", ""},
       20,
       "T.TT"},
      {"passed-over python trace ends, chain keeps it passed over",
       {"Traceback (most recent call last):", "  File \"a\", line 1", "  x", "E: one", "",
        "The above exception was the direct cause:", "Traceback (most recent call last):", "Z: two",
        "Traceback (most recent call last):"},
       2,
       "TT......T"},
      {"numbered addresses", {"  0: 0x1234 main", "  1: foo", "bar"}, 20, "TT."},
  };
  // Cap 2 case: the first line opens with count 1 and the second raises count to 2. The third line
  // continues at the cap, so the trace is passed over without flags, and "done" ends it. The last
  // line opens a new trace. In the chained case, "E: one" ends, but the next non-blank line
  // chains, so the trace stays passed over until "Z: two" ends it before a non-chaining line.
  for (const auto& c : cases) {
    EXPECT_EQ(flags(classify(c.lines, c.cap)), c.flags) << c.name;
  }
  std::vector<std::string> capped = {"at a.B.c(B.java:1)", "at a.B.d(B.java:2)", "x"};
  // Cap 1 behaves like cap 0, because the opening line already sets count to 1, which is not below
  // the cap.
  EXPECT_EQ(flags(classify(capped, 1)), "T..");
}

TEST(LogLinesTest, Scores) {
  const std::vector<LogLine> lines =
      classify({"Traceback (most recent call last):", "  ERROR in trace", "  WARN: in trace",
                "Exception: end", "=== 2 passed, INFO ===", "plain", "DEBUG x", "TRACE y", ""});
  const float want[] = {0.4f, 1.0f, 0.8f, 0.4f, 0.5f, 0.1f, 0.05f, 0.02f, 0.1f};
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].index, i);
    EXPECT_FLOAT_EQ(lines[i].score, want[i]) << i;
  }
  // Exactly the 32-bit sums in their order.
  EXPECT_EQ(lines[2].score, (0.3f + 0.5f) + 0.0f);
  EXPECT_EQ(lines[4].score, (0.0f + 0.1f) + 0.4f);
  EXPECT_TRUE(lines[4].is_summary);
  EXPECT_EQ(lines[4].level, LogLevel::kInfo);
  // The trace closed at "Exception: end", and an empty line opens none, so this line is not
  // flagged although an empty line would continue an open Python trace.
  EXPECT_FALSE(lines[8].in_stack_trace);
}

TEST(LogLinesTest, Normalize) {
  const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"2024-01-02T03:04:05.123Z  started", "<TS> started"},
      {"2024-01-02 03:04:05,123 started", "<TS> ,123 started"},
      {"2024-01-02 03:04:05+01:00\tok", "<TS> ok"},
      {"9999-99-99 99:99:99", "<TS> "},
      {"2024-01-02X03:04:05 x", "2024-01-02X03:04:05 x"},
      {"2024-01-02 03:04:0", "2024-01-02 03:04:0"},
      {"deadbeefcafebabe worker up", "<TS> worker up"},
      {"deadbeef worker up", "deadbeef worker up"},
      {"DEADBEEFCAFE", "<TS> "},
      {"123e4567-E89B-12d3-a456-426614174000 req", "<TS> req"},
      {"123e4567-e89b-12d3-a456-42661417400 req", "123e4567-e89b-12d3-a456-42661417400 req"},
      {"123e4567xe89b-12d3-a456-426614174000 req", "123e4567xe89b-12d3-a456-426614174000 req"},
      {"abcdefabcdef\v x", "abcdefabcdef\v x"},  // vertical tab does not end the token
      {"123e4567-e89b-12d3-a456-4266141740000 req", "123e4567-e89b-12d3-a456-4266141740000 req"},
      {"123e4567-e89b-12d3-a456-426614174000\freq", "<TS> req"},
      {"0123456789abcdef0123456789abcdef0123 x", "<TS> x"},  // 36 hex digits, no dashes
      {"deadbeefcafeg x", "deadbeefcafeg x"},
      {"abcdefabcdef\r\xE3\x80\x80x", "<TS> x"},
      {"", ""},
      {" deadbeefcafebabe", " deadbeefcafebabe"},  // empty first token
  };
  for (const auto& c : cases) {
    // "…05,123 started": after 19 bytes, the run accepts only digits and "+-.:Z", so it stops at
    // ",". "deadbeef" has 8 hex digits, below the 12 needed. In "123e4567xe89b…", the "x" fails
    // both the hex and the dash rules, so the line returns unchanged. The 36-digit token fails the
    // dash at index 8 but stays all hex. In the "\r" case, lstrip removes the "\r" and the
    // multi-byte white space after the token.
    EXPECT_EQ(normalize_log_line(c.line), c.want) << c.line;
  }
}

}  // namespace
}  // namespace wisp::log
