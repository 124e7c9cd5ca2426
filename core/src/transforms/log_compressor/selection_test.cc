/*
 * Tests the log line selection rules through select_lines, top_by_score and the key helpers, plus
 * rendering of omitted lines. Each case builds classified records with make, scored as
 * classification would score them, and most start from bare() so that only the rule under test
 * picks lines. The select helper then compares the kept input indices. One randomised test checks
 * rare-line choice against a plain map count, and the last test checks that long inputs and huge
 * configuration counts are handled.
 */
#include "transforms/log_compressor/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sizing/adaptive_sizer.h"
#include "transforms/log_compressor/rendering.h"

namespace wisp::log {
namespace {

// One input line as a test writes it; the defaults give a plain line with no level, outside any
// stack trace and not a summary, so {"x"} is enough for filler.
struct Row {
  std::string text;
  LogLevel level = LogLevel::kNone;
  bool trace = false;
  bool summary = false;
};

// Records as classification would make them (score from the same formula); the texts live
// in a store that outlives the test.
std::vector<LogLine> make(const std::vector<Row>& rows) {
  // A deque does not move existing elements on push_back, so every string_view taken from it stays
  // valid across later calls; being static, it keeps each test's texts alive after make returns.
  static std::deque<std::string> store;
  std::vector<LogLine> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& s = rows[i];
    store.push_back(s.text);
    LogLine line;
    // The record views the stored copy, not s.text, because the rows vector belongs to the caller
    // and may go away.
    line.text = store.back();
    line.index = i;
    line.level = s.level;
    line.in_stack_trace = s.trace;
    line.is_summary = s.summary;
    // A trace adds 0.3 and a summary adds 0.4 on top of the level weight; the sum is clamped to
    // 1.0 just below, so the highest-scoring lines tie at 1.0.
    const float score =
        (s.trace ? 0.3f : 0.0f) + log_level_weight(s.level) + (s.summary ? 0.4f : 0.0f);
    line.score = std::min(score, 1.0f);
    out.push_back(line);
  }
  return out;
}

// select_lines returns records in ascending index order, so this list comes out sorted and
// compares directly with the sorted expectations.
std::vector<size_t> indices(const std::vector<LogLine>& kept) {
  std::vector<size_t> out;
  for (const LogLine& l : kept) out.push_back(l.index);
  return out;
}

// Only the rule under test: no context, no rare lines.
LogCompressorConfig bare() {
  LogCompressorConfig c;
  c.error_context_lines = 0;
  c.max_unique_logs = 0;
  return c;
}

// The counters go to a throwaway local when the caller passes none, so tests that do not read
// counters can leave them out.
std::vector<size_t> select(const LogCompressorConfig& config, const std::vector<LogLine>& lines,
                           LogSelectionCounters* counters = nullptr) {
  LogSelectionCounters local;
  return indices(select_lines(config, lines, 1.0, counters ? *counters : local));
}

TEST(LogSelectionTest, TopByScore) {
  // Six default rows give empty texts at level kNone; only their scores matter here and they are
  // overwritten next.
  std::vector<LogLine> lines = make(std::vector<Row>(6));
  const float scores[] = {0.5f, 1.0f, 0.5f, 1.0f, 0.2f, 0.5f};
  for (size_t i = 0; i < 6; ++i) lines[i].score = scores[i];
  const struct {
    std::vector<size_t> candidates;
    uint64_t max;
    bool first, last;
    std::vector<size_t> want;  // sorted
  } cases[] = {
      {{0, 2, 4}, 0, true, true, {0, 4}},  // both ends kept beyond the cap
      {{0, 2, 4}, 1, true, true, {0, 4}},
      {{3}, 0, true, true, {3}},          // one candidate, kept once
      {{0, 1}, 2, false, false, {0, 1}},  // fits: all, whatever the flags
      {{0, 1}, 2, true, true, {0, 1}},
      {{0, 1, 2, 3, 4}, 2, false, false, {1, 3}},
      {{0, 1, 2, 3, 4}, 3, false, false, {0, 1, 3}},  // equal scores: the earlier line
      {{0, 1, 2, 3, 4, 5}, 3, true, false, {0, 1, 3}},
      {{0, 2, 4, 5}, 3, false, true, {0, 2, 5}},
      {{1, 2, 3, 4, 5}, 3, true, true, {1, 3, 5}},  // a kept end among the best is not twice
      {{0, 2, 4, 5}, 0, false, false, {}},
      {{}, 0, true, true, {}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> got = top_by_score(lines, c.candidates, c.max, c.first, c.last);
    // top_by_score gives no order guarantee, so the result is sorted before comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.candidates.size() << " " << c.max;
  }
}

// With a cap of zero, only the first and last flags bring in errors; the plain "x" lines stay out
// because bare() turns off context and rare lines.
TEST(LogSelectionTest, ErrorsKeepFirstAndLastUnderCapZero) {
  LogCompressorConfig config = bare();
  config.max_errors = 0;
  const auto lines = make({{"ERROR a", LogLevel::kError},
                           {"x"},
                           {"ERROR b", LogLevel::kError},
                           {"x"},
                           {"ERROR c", LogLevel::kError}});
  EXPECT_EQ(select(config, lines), (std::vector<size_t>{0, 4}));
  config.keep_first_error = false;
  EXPECT_EQ(select(config, lines), (std::vector<size_t>{4}));
  config.keep_last_error = false;
  EXPECT_EQ(select(config, lines), (std::vector<size_t>{}));
}

// The ASSERT checks that compute_optimal_k over these twenty texts leaves room for all of them, so
// a count below twenty would come from the selection rules rather than the budget.
TEST(LogSelectionTest, ErrorAndFailListsCappedSeparately) {
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i) {
    // Each text differs in a letter and a number, so no two lines are identical.
    rows.push_back({"ERROR in module " + std::string(1, static_cast<char>('a' + i)) +
                        " while loading the " + std::to_string(i * 7919) + " table",
                    LogLevel::kError});
  }
  for (int i = 0; i < 10; ++i) {
    rows.push_back({"FAILED test_" + std::string(3, static_cast<char>('k' + i)) + " expected " +
                        std::to_string(i * 104729) + " got something else",
                    LogLevel::kFail});
  }
  const auto lines = make(rows);
  std::vector<std::string_view> texts;
  for (const LogLine& l : lines) texts.push_back(l.text);
  ASSERT_GE(compute_optimal_k(texts, 10, 100, 1.0), 20u);
  EXPECT_EQ(select(bare(), lines).size(), 20u);
}

TEST(LogSelectionTest, WarningKeys) {
  const struct {
    const char* a;
    const char* b;
    bool duplicate;
  } cases[] = {
      {"src/a.c:10: warning: unused x", "src/a.c:12: warning: unused x", true},
      {"src/a.c:10: warning: unused x", "src/b.c:10: warning: unused x", false},
      {"WARN no separator 5", "WARN no separator 6", false},  // the head is compared literally
      {"WARN no separator", "2024-01-01 10:00:00 WARN no separator", false},
      {"2024-01-01 10:00:00 WARN again", "2024-02-03T11:22:33.5Z WARN again", true},
      {"warning: ptr 0xdeadbeef", "warning: ptr 0x12", true},
      {"warning: in /usr/lib/a/b.so", "warning: in /opt/x/b.so", true},
      {"warning: in /usr/lib/a/b.so", "warning: in /usr/lib/a/c.so", false},
      {"x=1 warn", "x=22 warn", true},
      {"w1: warn", "w2: warn", false},
      {"warn: \xD9\xA1\xD9\xA2", "warn: 7", true},  // Arabic-Indic digits are digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(warning_dedup_key(c.a) == warning_dedup_key(c.b), c.duplicate)
        << c.a << " | " << c.b << " -> " << warning_dedup_key(c.a) << " | "
        << warning_dedup_key(c.b);
  }
}

TEST(LogSelectionTest, WarningsDedupedThenCapped) {
  LogCompressorConfig config = bare();
  config.max_warnings = 1;
  const auto lines = make({{"a.c:1: warning: w", LogLevel::kWarn},
                           {"a.c:2: warning: w", LogLevel::kWarn},
                           {"b.c:1: warning: w", LogLevel::kWarn},
                           {"a.c:3: warning: w", LogLevel::kWarn}});
  LogSelectionCounters counters;
  EXPECT_EQ(select(config, lines, &counters), (std::vector<size_t>{0}));
  EXPECT_EQ(counters.warnings_dropped_by_dedupe, 2u);  // the cap is not counted

  config.max_warnings = 5;
  counters = {};
  EXPECT_EQ(select(config, lines, &counters), (std::vector<size_t>{0, 2}));
  config.dedupe_warnings = false;
  counters = {};
  EXPECT_EQ(select(config, lines, &counters), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(counters.warnings_dropped_by_dedupe, 0u);
}

TEST(LogSelectionTest, StackTraces) {
  const auto lines = make({{"t1", LogLevel::kNone, true},
                           {"t1b", LogLevel::kNone, true},
                           {"t1c", LogLevel::kNone, true},
                           {"gap"},
                           {"t2", LogLevel::kNone, true},
                           {"gap"},
                           {"t3", LogLevel::kNone, true}});
  LogCompressorConfig config = bare();
  config.max_stack_traces = 0;
  LogSelectionCounters counters;
  EXPECT_EQ(select(config, lines, &counters), (std::vector<size_t>{}));
  EXPECT_EQ(counters.stack_traces_seen, 3u);  // the trace that ends the input counts
  EXPECT_EQ(counters.stack_traces_kept, 0u);

  config.max_stack_traces = 2;
  config.stack_trace_max_lines = 2;
  counters = {};
  EXPECT_EQ(select(config, lines, &counters), (std::vector<size_t>{0, 1, 4}));
  EXPECT_EQ(counters.stack_traces_kept, 2u);

  config.stack_trace_max_lines = 0;  // kept, but no line of it selected
  counters = {};
  EXPECT_EQ(select(config, lines, &counters), (std::vector<size_t>{}));
  EXPECT_EQ(counters.stack_traces_kept, 2u);
}

// Only the rule keeps the summary line; the plain lines on each side of it are not context, since
// bare() sets context to zero.
TEST(LogSelectionTest, SummaryLines) {
  const auto lines = make({{"x"}, {"=== 1 passed ===", LogLevel::kNone, false, true}, {"y"}});
  LogCompressorConfig config = bare();
  EXPECT_EQ(select(config, lines), (std::vector<size_t>{1}));
  config.keep_summary_lines = false;
  EXPECT_EQ(select(config, lines), (std::vector<size_t>{}));
}

TEST(LogSelectionTest, UniqueLines) {
  LogCompressorConfig config = bare();
  config.max_unique_logs = 10;
  config.unique_log_threshold = 2;
  // Keys: "step N" three times, "/PATH/ ok" twice (an error line and an info line), and
  // two singles.
  const auto lines = make({{"step 1", LogLevel::kInfo},
                           {"step 2", LogLevel::kInfo},
                           {"/error/ ok", LogLevel::kError},
                           {"/info/ ok", LogLevel::kInfo},
                           {"step 3", LogLevel::kDebug},
                           {"lonely", LogLevel::kTrace},
                           {"also lonely"},
                           {"WARN odd", LogLevel::kWarn}});
  LogSelectionCounters counters;
  config.max_warnings = 0;
  config.max_errors = 0;
  config.keep_first_error = config.keep_last_error = false;
  EXPECT_EQ(select(config, lines, &counters), (std::vector<size_t>{3, 5, 6}));
  EXPECT_EQ(counters.unique_logs_kept, 3u);

  // Rarest first, then input order: with room for two, the two singles win.
  config.max_unique_logs = 2;
  counters = {};
  EXPECT_EQ(select(config, lines, &counters), (std::vector<size_t>{5, 6}));

  // The info line shares its key with the error line: two occurrences.
  config.max_unique_logs = 10;
  config.unique_log_threshold = 1;
  EXPECT_EQ(select(config, lines), (std::vector<size_t>{5, 6}));
  config.unique_log_threshold = 0;
  EXPECT_EQ(select(config, lines), (std::vector<size_t>{}));

  // One line per key: two rare lines with the same key give one.
  const auto same = make({{"job 1 ok"}, {"job 2 ok"}, {"zzz", LogLevel::kInfo}});
  config.unique_log_threshold = 3;
  EXPECT_EQ(select(config, same), (std::vector<size_t>{0, 2}));
}

TEST(LogSelectionTest, RareLinesMatchAPlainCount) {
  // Random logs over a few keys, many of them alike in length and in their first and last
  // eight bytes (they differ in the middle), against a plain count of the keys in a map, with
  // the rare lines ordered by count and position: whether the singles alone fill the room or
  // not.
  std::mt19937 random(7);
  const std::vector<std::string> middles = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (int round = 0; round < 200; ++round) {
    std::vector<Row> rows;
    const size_t length = 1 + random() % 300;
    for (size_t i = 0; i < length; ++i) {
      // The inner modulo first picks how many middles are in play, from 1 to 8, so keys often
      // repeat. For example, an inner result of 0 allows only "a".
      const std::string middle = middles[random() % (1 + random() % middles.size())];
      // Digits become N, so every "lonely" line shares the single key "lonely Nx", and each prefix
      // line gets one key per middle. With the "item" lines this gives at most 17 keys, which
      // keeps counts above 1 common.
      std::string text = random() % 4 == 0 ? "lonely " + std::to_string(random()) + "x"
                                           : "prefix--" + middle + "--suffix " + std::to_string(i);
      if (random() % 5 == 0) text = "item-" + middle + "-" + middle;
      rows.push_back(
          Row{text, static_cast<LogLevel>(random() % 7), random() % 9 == 0, random() % 11 == 0});
    }
    const auto lines = make(rows);
    LogCompressorConfig config = bare();
    // With every other rule off, and context at zero from bare(), only rare lines can be selected,
    // so the oracle predicts the whole output.
    config.max_errors = config.max_warnings = config.max_stack_traces = 0;
    config.keep_first_error = config.keep_last_error = config.keep_summary_lines = false;
    config.max_unique_logs = 1 + random() % 20;
    config.unique_log_threshold = 1 + random() % 3;

    std::map<std::string, size_t> count;
    // Every line is counted whatever its level, matching the UniqueLines case where an error line
    // raises an info line's count.
    for (const LogLine& line : lines) ++count[rarity_key(line.text)];
    std::vector<std::pair<size_t, size_t>> rare;  // (count, index)
    for (const LogLine& line : lines) {
      const bool lower = line.level == LogLevel::kInfo || line.level == LogLevel::kDebug ||
                         line.level == LogLevel::kTrace || line.level == LogLevel::kNone;
      const size_t c = count[rarity_key(line.text)];
      if (lower && !line.in_stack_trace && !line.is_summary && c <= config.unique_log_threshold) {
        rare.emplace_back(c, line.index);
      }
    }
    std::sort(rare.begin(), rare.end());
    std::set<std::string> taken;
    std::vector<size_t> expected;
    for (const auto& [c, index] : rare) {
      // The room check comes before the key check, so once max_unique_logs lines are taken, the
      // remaining candidates are skipped.
      if (expected.size() >= config.max_unique_logs) break;
      // insert returns false in second for a key already taken, which keeps one line per key, the
      // lowest-count and then earliest one.
      if (taken.insert(rarity_key(lines[index].text)).second) expected.push_back(index);
    }
    std::sort(expected.begin(), expected.end());
    LogSelectionCounters counters;
    ASSERT_EQ(select(config, lines, &counters), expected) << "round " << round;
    EXPECT_EQ(counters.unique_logs_kept, expected.size());
  }
}

TEST(LogSelectionTest, ContextAtTheEdges) {
  std::vector<Row> rows(8, Row{"same"});
  LogCompressorConfig config = bare();
  config.error_context_lines = 3;
  rows[0] = {"ERROR first", LogLevel::kError};
  EXPECT_EQ(select(config, make(rows)), (std::vector<size_t>{0, 1, 2, 3}));
  rows[0] = {"same"};
  rows[7] = {"ERROR last", LogLevel::kError};
  EXPECT_EQ(select(config, make(rows)), (std::vector<size_t>{4, 5, 6, 7}));
  // Context lines bring no context of their own.
  config.error_context_lines = 1;
  rows[7] = {"same"};
  rows[3] = {"ERROR mid", LogLevel::kError};
  EXPECT_EQ(select(config, make(rows)), (std::vector<size_t>{2, 3, 4}));
  config.error_context_lines = ~uint64_t{0};
  EXPECT_EQ(select(config, make(rows)).size(), 8u);
}

// There are 5 warnings and 25 errors, and max_errors of 100 lets all 25 errors through, so thirty
// lines reach the cut. max_total_lines of 10 then applies, and the ASSERT pins the budget at 10.
TEST(LogSelectionTest, BudgetCutByScore) {
  std::vector<Row> rows;
  for (int i = 0; i < 5; ++i) {
    rows.push_back({"WARNING " + std::string(1, static_cast<char>('p' + i)) + " deprecated call",
                    LogLevel::kWarn});
  }
  for (int i = 0; i < 25; ++i) {
    rows.push_back({"ERROR code " + std::to_string(i * 37 + 11) + " in unit " +
                        std::string(2, static_cast<char>('a' + i)),
                    LogLevel::kError});
  }
  const auto lines = make(rows);
  std::vector<std::string_view> texts;
  for (const LogLine& l : lines) texts.push_back(l.text);
  LogCompressorConfig config = bare();
  config.max_errors = 100;
  config.max_total_lines = 10;
  ASSERT_EQ(compute_optimal_k(texts, 10, 10, 1.0), 10u);
  // Thirty lines chosen by the rules; the ten best by score stay: errors, earlier first.
  std::vector<size_t> want;
  for (size_t i = 5; i < 15; ++i) want.push_back(i);
  EXPECT_EQ(select(config, lines), want);
}

// In the omitted count, errors and fails are reported together as ERROR (2 + 1 = 3), and D1 is
// reported as OTHER. The stats map counts every input line by its own level.
TEST(LogSelectionTest, Render) {
  const auto lines = make({{"E1", LogLevel::kError},
                           {"E2", LogLevel::kError},
                           {"F1", LogLevel::kFail},
                           {"I1", LogLevel::kInfo},
                           {"I2", LogLevel::kInfo},
                           {"I3", LogLevel::kInfo},
                           {"I4", LogLevel::kInfo},
                           {"I5", LogLevel::kInfo},
                           {"D1", LogLevel::kDebug},
                           {"W1", LogLevel::kWarn}});
  const std::vector<LogLine> kept = {lines[9]};
  const RenderedLog r = render_log_output(kept, lines);
  EXPECT_EQ(r.text, "W1\n[9 lines omitted: 3 ERROR, 5 INFO, 1 OTHER]");
  const std::map<std::string, uint64_t> stats = {{"errors", 2},   {"fails", 1},  {"info", 5},
                                                 {"selected", 1}, {"total", 10}, {"warnings", 1}};
  EXPECT_EQ(r.stats, stats);
  std::vector<std::string> keys;
  for (const auto& [key, count] : r.stats) keys.push_back(key);
  // Iterating the stats gives the keys in sorted order, not in insertion order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"errors", "fails", "info", "selected", "total", "warnings"}));

  EXPECT_EQ(render_log_output({}, lines).text,
            "[10 lines omitted: 3 ERROR, 1 WARN, 5 INFO, 1 OTHER]");
  // A line given twice, out of order, is one line not omitted.
  const std::vector<LogLine> repeated = {lines[3], lines[0], lines[3]};
  EXPECT_EQ(render_log_output(repeated, lines).text,
            "I1\nE1\nI1\n[8 lines omitted: 2 ERROR, 1 WARN, 4 INFO, 1 OTHER]");
  const auto two = make({{"a"}, {""}});
  EXPECT_EQ(render_log_output(two, two).text, "a\n");  // all kept: no omission line
  EXPECT_EQ(render_log_output({}, two).text, "[2 lines omitted: 2 OTHER]");
}

// Take "00x2". The hex pass first matches "0x2" from the second character, giving "0ADDR", and the
// digit pass then makes "NADDR". In "0xg" no hex digit follows the x, so only the 0 becomes N. The
// path pass runs last, which is why "/x1/" becomes "/xN/" before it becomes "/PATH/".
TEST(LogSelectionTest, Generalize) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0x1F at 0xg 00x2", "ADDR at Nxg NADDR"},
      {"0X1F", "NXNF"},
      {"12340x1f 120x 9\xD9\xA1x 10x", "NADDR Nx Nx Nx"},  // a hex value ending a digit run
      {"v1.20.3", "vN.N.N"},
      {"\xD9\xA1\xD9\xA2x\xEF\xBC\x93", "NxN"},  // Arabic-Indic and fullwidth digits
      {"/usr/lib/x.so", "/PATH/x.so"},
      {"a/b", "a/b"},
      {"//", "//"},
      {"///", "/PATH/"},
      {"/a//b/", "/PATH/"},
      {"/a b/c/", "/a b/PATH/"},
      {"/caf\xC3\xA9/x", "/PATH/x"},             // accented letters are word characters
      {"/a\xE2\x80\x8D/x", "/PATH/x"},           // and so is a joiner
      {"/a\xE2\x80\x94/x", "/a\xE2\x80\x94/x"},  // a dash is not
      {"/a\xFF/b/", "/a\xFF/PATH/"},             // an ill-formed byte ends the run
      {"at /srv/app-1/main.py:10", "at /PATH/app-N/main.py:N"},
      {"/x1/", "/PATH/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(generalize_log_text(c.in), c.out) << c.in;
  // Normalisation turns the leading timestamp into <TS> before the replacements run. Then "/a/"
  // becomes "/PATH/", leaving "b" after it.
  EXPECT_EQ(rarity_key("2024-01-01 00:00:00 /a/b 0x1 7"), "<TS> /PATH/b ADDR N");
  // The first separator is the '=', so the head "a1" keeps its digit and the tail "b2:c3" becomes
  // "bN:cN".
  EXPECT_EQ(warning_dedup_key("a1=b2:c3"), "a1=bN:cN");
}

TEST(LogSelectionTest, LongInputsStayLinear) {
  // Wide context and caps on a long input with a selected line everywhere: the context is a
  // union of intervals, not a walk per line.
  std::vector<Row> rows(200000, Row{"ERROR same", LogLevel::kError});
  LogCompressorConfig config;
  config.max_errors = ~uint64_t{0};
  config.error_context_lines = ~uint64_t{0} / 2;
  config.max_total_lines = ~uint64_t{0};
  const auto lines = make(rows);
  LogSelectionCounters counters;
  // All caps and max_total_lines are at their largest, so the ten lines left come from the budget
  // alone.
  EXPECT_EQ(select_lines(config, lines, 1.0, counters).size(), 10u);  // all the same text
  const std::string slashes(1 << 20, '/');
  EXPECT_EQ(generalize_log_text(slashes), "/PATH/");
  const std::string runs = std::string(1 << 19, 'a') + "/" + std::string(1 << 19, '/');
  // The letters contain no slash, so the one match starts at the first '/' and takes every slash
  // after it. The result is the 2^19 letters plus the six bytes of "/PATH/".
  EXPECT_EQ(generalize_log_text(runs).size(), (1u << 19) + 6);
}

}  // namespace
}  // namespace wisp::log
