/*
 * Checks the detector built from the default lists. It covers the category given to sample lines
 * in each of the four scoring contexts, the exact float priority and confidence values, and the
 * whole-word and longest-match rules. It also covers substring matching of error indicators, the
 * snapshot's key order, and that an empty word stops a build. Every test shares one detector,
 * built on first use by detector().
 */
#include "signals/keyword_detector.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "util/failure.h"

namespace wisp {
namespace {

// Shortest text of the float widened to double, as Python shows it.
std::string widened(float f) {
  // The buffer is large enough for the shortest text of any double. to_chars returns the point
  // where it stopped writing, and that point bounds the string.
  char buf[64];
  // Widening first shows the float's binary value at double precision: 0.95f gives
  // 0.949999988079071, while 0.75f, exact in binary, gives 0.75, and zero gives 0.
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(f));
  return std::string(buf, r.ptr);
}

const KeywordDetector& detector() {
  // A function-local static is built once, on the first call, and is then shared by every test.
  static const KeywordDetector d = build_keyword_detector(default_keyword_registry());
  return d;
}

// These are in the same order as the columns of each Row's expected array, so index i pairs a
// context with its column.
constexpr ScoreContext kContexts[] = {ScoreContext::kText, ScoreContext::kSearch,
                                      ScoreContext::kDiff, ScoreContext::kLog};

TEST(KeywordDetectorTest, ScoreLineOverTheFourContexts) {
  using C = KeywordCategory;
  struct Row {
    std::string line;
    C expected[4];  // text, search, diff, log
  };
  // By the whole-word rule, nothing matches in "Errors found" or "error_code=5", because the next
  // byte (s or _) is a word byte. The same holds for "xfail" and "prefix", where the byte before
  // the word is a word byte. "## Error in title" is an error line because keywords are tested
  // before markdown.
  const Row rows[] = {
      {"ERROR: disk full", {C::kError, C::kError, C::kError, C::kError}},
      {"Errors found", {C::kNone, C::kNone, C::kNone, C::kNone}},
      {"error_code=5", {C::kNone, C::kNone, C::kNone, C::kNone}},
      {"xfail", {C::kNone, C::kNone, C::kNone, C::kNone}},
      {"the build failed.", {C::kError, C::kError, C::kError, C::kError}},
      {"TODO: fix later", {C::kImportance, C::kImportance, C::kImportance, C::kImportance}},
      {"prefix", {C::kNone, C::kNone, C::kNone, C::kNone}},
      {"warning: low memory", {C::kWarning, C::kWarning, C::kNone, C::kWarning}},
      {"password reset", {C::kNone, C::kNone, C::kSecurity, C::kNone}},
      {"## Title", {C::kMarkdown, C::kNone, C::kNone, C::kNone}},
      {"  ## Title", {C::kNone, C::kNone, C::kNone, C::kNone}},
      {"#Title", {C::kNone, C::kNone, C::kNone, C::kNone}},
      {"**bold**", {C::kMarkdown, C::kNone, C::kNone, C::kNone}},
      {"warning then error", {C::kError, C::kError, C::kError, C::kError}},
      {"error then warning", {C::kError, C::kError, C::kError, C::kError}},
      // The leftmost qualifying word decides between the error and importance words.
      {"TODO handle the crash", {C::kImportance, C::kImportance, C::kImportance, C::kImportance}},
      {"## Error in title", {C::kError, C::kError, C::kError, C::kError}},
      {"secret warning", {C::kWarning, C::kWarning, C::kSecurity, C::kWarning}},
      {"", {C::kNone, C::kNone, C::kNone, C::kNone}},
  };
  // Each line runs once per context, and the failure message names the context by its index.
  for (const Row& row : rows) {
    for (int i = 0; i < 4; ++i) {
      LineScore s = detector().score_line(row.line, kContexts[i]);
      EXPECT_EQ(s.category, row.expected[i]) << row.line << " context " << i;
    }
  }
}

TEST(KeywordDetectorTest, PrioritiesWidenToTheFloatValues) {
  struct Row {
    std::string line;
    ScoreContext context;
    KeywordCategory category;
    std::string priority, confidence;
  };
  // 0.75 is exact in binary, and "0" is the default priority of a line with no hit; the other
  // values show float rounding.
  const Row rows[] = {
      {"fatal", ScoreContext::kLog, KeywordCategory::kError, "0.949999988079071",
       "0.699999988079071"},
      {"note", ScoreContext::kLog, KeywordCategory::kImportance, "0.6000000238418579",
       "0.699999988079071"},
      {"warn", ScoreContext::kSearch, KeywordCategory::kWarning, "0.75", "0.699999988079071"},
      {"auth", ScoreContext::kDiff, KeywordCategory::kSecurity, "0.8500000238418579",
       "0.699999988079071"},
      {"> quote", ScoreContext::kText, KeywordCategory::kMarkdown, "0.44999998807907104",
       "0.699999988079071"},
      {"plain", ScoreContext::kText, KeywordCategory::kNone, "0", "0"},
  };
  for (const Row& row : rows) {
    LineScore s = detector().score_line(row.line, row.context);
    EXPECT_EQ(s.category, row.category) << row.line;
    EXPECT_EQ(widened(s.priority), row.priority) << row.line;
    EXPECT_EQ(widened(s.confidence), row.confidence) << row.line;
  }
}

TEST(KeywordDetectorTest, WholeWordsAndLongestMatches) {
  struct Row {
    std::string line;
    KeywordCategory category;  // in context "log"
  };
  using C = KeywordCategory;
  // In "timeouts but denied", "timeout" is rejected for the s after it, the scan resumes past it,
  // and "denied" stands alone. "ΩnoteΩ" matches because Ω is two non-ASCII bytes, which separate
  // words.
  const Row rows[] = {
      // The longest word wins at a position, and only that word is tested for boundaries.
      {"FAILED", C::kError},
      {"fail", C::kError},
      {"failedx", C::kNone},  // "failed" is rejected; "fail" inside it is not retried
      {"WARNING", C::kWarning},
      {"warnings", C::kNone},
      {"FIXME", C::kImportance},
      {"fixmes", C::kNone},
      {"fix", C::kImportance},
      {"errors", C::kNone},
      {"errors, then an error", C::kError},
      {"_error", C::kNone},
      {"error_", C::kNone},
      {"9error", C::kNone},
      {"error9", C::kNone},
      {"(error)", C::kError},
      {"error-prone", C::kError},
      {"x.error:y", C::kError},
      // Bytes of non-ASCII characters separate words.
      {"\xc3\xa9"
       "error"
       "\xc3\xa9",
       C::kError},
      {"\xe2\x80\x94warning\xe2\x80\x94", C::kWarning},
      {"ΩnoteΩ", C::kImportance},
      {"\t\tcritical\r", C::kError},
      {"timeouts but denied", C::kError},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(detector().score_line(row.line, ScoreContext::kLog).category, row.category)
        << row.line;
  }
}

TEST(KeywordDetectorTest, ErrorIndicatorsCountInsideWords) {
  // Indicators match anywhere, with case folded: "PANICKED" holds "panic" and "xfail" holds
  // "fail", though neither is a whole word.
  for (const char* yes : {"Tracebacks", "errorlevel", "PANICKED", "xfail", "a crash", "Fatal"}) {
    EXPECT_TRUE(detector().has_error_indicators(yes)) << yes;
  }
  // None of these holds an indicator as one run of bytes: a space splits "error", "fail" and
  // "traceback", and "exceptio" stops one byte short of "exception".
  for (const char* no : {"all good", "", "err or", "exceptio", "trace back", "fai l"}) {
    EXPECT_FALSE(detector().has_error_indicators(no)) << no;
  }
}

TEST(KeywordDetectorTest, RegistrySnapshotOrdersGroupsByName) {
  auto snap = registry_snapshot(default_keyword_registry());
  std::vector<std::string> names;
  for (const auto& [name, words] : snap) names.push_back(name);
  // std::map orders keys by bytes, and "error" is a prefix of "error_indicators", so it comes
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"error", "error_indicators", "importance",
                                             "markdown_prefixes", "security", "warning"}));
  // Each list keeps its registry order, not a sorted one.
  EXPECT_EQ(snap["markdown_prefixes"],
            (std::vector<std::string>{"# ", "## ", "### ", "#### ", "**", "> "}));
  EXPECT_EQ(snap["warning"], (std::vector<std::string>{"warn", "warning"}));
  EXPECT_EQ(snap["error"].size(), 13u);
  EXPECT_EQ(snap["error"].back(), "rejected");
}

TEST(KeywordDetectorTest, FirstKeywordCategoryPassesOverPartWords) {
  const KeywordAutomaton& primary = detector().primary_automaton();
  EXPECT_EQ(first_keyword_category(primary, "prefix fixme"), KeywordCategory::kImportance);
  EXPECT_EQ(first_keyword_category(primary, "bugs debug"), KeywordCategory::kNone);
  // The first "xxx" is followed by a fourth x and is rejected. The scan resumes at that x, where
  // "x " starts no word, and the second "xxx" stands alone.
  EXPECT_EQ(first_keyword_category(primary, "xxxx xxx"), KeywordCategory::kImportance);
  // The count is 13 error words plus 8 importance words, one category per pattern.
  EXPECT_EQ(primary.categories.size(), 21u);
}

TEST(KeywordDetectorTest, CustomRegistryWithEmptyWordFailsToBuild) {
  KeywordRegistry r = default_keyword_registry();
  // An empty pattern makes MultiMatcher::build return nothing, and build_static turns that into an
  // InternalFailure through the primary automaton.
  r.error.push_back("");
  EXPECT_THROW(build_keyword_detector(r), InternalFailure);
  r = default_keyword_registry();
  // The same failure is reached here through the indicator matcher, which is built from
  // error_indicators.
  r.error_indicators.push_back("");
  EXPECT_THROW(build_keyword_detector(r), InternalFailure);
}

}  // namespace
}  // namespace wisp
