#include "signals/multi_matcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/cpu.h"

namespace wisp {
namespace {

// Straightforward reference: try every start, then every pattern at that start.
std::optional<PatternMatch> naive_find(const std::vector<std::string>& patterns,
                                       std::string_view text, size_t from, MatchKind kind,
                                       bool fold) {
  auto eq = [fold](char a, char b) {
    if (fold) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
      return lower(a) == lower(b);
    }
    return a == b;
  };
  for (size_t s = from; s < text.size(); ++s) {
    std::optional<PatternMatch> best;
    for (size_t id = 0; id < patterns.size(); ++id) {
      const std::string& p = patterns[id];
      if (p.size() > text.size() - s) continue;
      bool ok = true;
      for (size_t k = 0; k < p.size() && ok; ++k) ok = eq(text[s + k], p[k]);
      if (!ok) continue;
      if (!best || (kind == MatchKind::kLeftmostLongest && s + p.size() > best->end)) {
        best = PatternMatch{static_cast<uint32_t>(id), s, s + p.size()};
      }
    }
    if (best) return best;
  }
  return std::nullopt;
}

std::vector<PatternMatch> all_matches(const MultiMatcher& m, std::string_view text) {
  std::vector<PatternMatch> out;
  auto it = m.find_iter(text);
  while (auto x = it.next()) out.push_back(*x);
  return out;
}

std::vector<PatternMatch> naive_all(const std::vector<std::string>& patterns, std::string_view text,
                                    MatchKind kind, bool fold) {
  std::vector<PatternMatch> out;
  size_t pos = 0;
  while (auto x = naive_find(patterns, text, pos, kind, fold)) {
    out.push_back(*x);
    pos = x->end;
  }
  return out;
}

MultiMatcher must_build(const std::vector<std::string>& patterns, MatchKind kind, bool fold) {
  std::vector<std::string_view> views(patterns.begin(), patterns.end());
  auto m = MultiMatcher::build(views, kind, fold ? AsciiCase::kFold : AsciiCase::kExact);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

TEST(MultiMatcherTest, LeftmostFirstAndLongestDiffer) {
  std::vector<std::string> pats = {"fail", "failed", "warn", "warning"};
  auto first = must_build(pats, MatchKind::kLeftmostFirst, false);
  auto longest = must_build(pats, MatchKind::kLeftmostLongest, false);
  EXPECT_EQ(first.find("it failed"), (PatternMatch{0, 3, 7}));
  EXPECT_EQ(longest.find("it failed"), (PatternMatch{1, 3, 9}));
  EXPECT_EQ(longest.find("a warning"), (PatternMatch{3, 2, 9}));
  // The leftmost start wins over a pattern given earlier that starts later.
  auto m = must_build({"bc", "abcd"}, MatchKind::kLeftmostFirst, false);
  EXPECT_EQ(m.find("abcd"), (PatternMatch{1, 0, 4}));
  EXPECT_EQ(m.find("abcx"), (PatternMatch{0, 1, 3}));
}

TEST(MultiMatcherTest, AsciiCaseFolding) {
  auto ci = must_build({"Error", "x"}, MatchKind::kLeftmostLongest, true);
  auto cs = must_build({"Error", "x"}, MatchKind::kLeftmostLongest, false);
  EXPECT_EQ(ci.find("an ERROR"), (PatternMatch{0, 3, 8}));
  EXPECT_EQ(ci.find("X"), (PatternMatch{1, 0, 1}));
  EXPECT_FALSE(cs.find("an ERROR").has_value());
  EXPECT_EQ(cs.find("an Error"), (PatternMatch{0, 3, 8}));
  // Only ASCII letters fold: bytes of other characters compare as they are.
  auto sharp = must_build({"\xc3\x9f"}, MatchKind::kLeftmostLongest, true);
  EXPECT_FALSE(sharp.is_match("\xc3\x9e"));
  EXPECT_TRUE(sharp.is_match("a\xc3\x9f"));
  // '@' and '`' differ only in the bit that folds letters; they must not be confused.
  auto at = must_build({"@x"}, MatchKind::kLeftmostFirst, true);
  EXPECT_FALSE(at.is_match("`x"));
  EXPECT_TRUE(at.is_match("@X"));
}

TEST(MultiMatcherTest, FromAndEdges) {
  auto m = must_build({"ab"}, MatchKind::kLeftmostFirst, false);
  EXPECT_EQ(m.find("abab", 1), (PatternMatch{0, 2, 4}));
  EXPECT_FALSE(m.find("abab", 3).has_value());
  EXPECT_FALSE(m.find("abab", 4).has_value());
  EXPECT_FALSE(m.find("abab", 99).has_value());
  EXPECT_FALSE(m.find("").has_value());
  EXPECT_FALSE(m.is_match("a"));
  std::string with_nul("x\0ab", 4);
  EXPECT_EQ(m.find(with_nul), (PatternMatch{0, 2, 4}));
  EXPECT_EQ(all_matches(m, "ababab").size(), 3u);
}

TEST(MultiMatcherTest, BuildRejectsEmptyPatternAndAcceptsNoPatterns) {
  std::vector<std::string_view> bad = {"a", ""};
  EXPECT_FALSE(MultiMatcher::build(bad, MatchKind::kLeftmostFirst, AsciiCase::kExact).has_value());
  auto none = MultiMatcher::build({}, MatchKind::kLeftmostLongest, AsciiCase::kFold);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->find("anything").has_value());
  EXPECT_FALSE(none->is_match("anything"));
}

TEST(MultiMatcherTest, DuplicatePatternsReportTheFirst) {
  for (MatchKind kind : {MatchKind::kLeftmostFirst, MatchKind::kLeftmostLongest}) {
    auto m = must_build({"x", "ab", "AB"}, kind, true);
    EXPECT_EQ(m.find("zAb"), (PatternMatch{1, 1, 3}));
  }
}

TEST(MultiMatcherTest, ManyChildrenUseSearchedEdges) {
  std::vector<std::string> pats;
  for (int c = 0; c < 256; ++c) pats.push_back(std::string("k") + char(c));
  auto m = must_build(pats, MatchKind::kLeftmostLongest, false);
  for (int c = 0; c < 256; c += 17) {
    std::string text = std::string("zzk") + char(c);
    EXPECT_EQ(m.find(text), (PatternMatch{static_cast<uint32_t>(c), 2, 4}));
  }
}

// Random pattern sets over a small alphabet, so that prefixes, overlaps and case variants are
// frequent, compared with the reference for both kinds and both case modes.
TEST(MultiMatcherTest, RandomizedAgainstNaive) {
  // Portable scan first, then the 16- and 32-byte block scans where the processor has them.
  for (int level : {0, 1, 3}) {
    SCOPED_TRACE("cpu level " + std::to_string(level));
    cap_cpu_features_for_testing(level);
    std::mt19937 rng(12345);
    std::string alphabet;
    auto random_string = [&](size_t min_len, size_t max_len) {
      std::string s(std::uniform_int_distribution<size_t>(min_len, max_len)(rng), ' ');
      for (char& c : s) c = alphabet[rng() % alphabet.size()];
      return s;
    };
    // Bytes that differ from a letter only in the folding bit, or lie above ASCII.
    const std::string tricky = std::string("aA@`[{zZ^~\x00\x80\xc1\xe1 ", 15);
    for (int round = 0; round < 6000; ++round) {
      // Dense matches in short texts, then sparse matches in texts long enough for block scans,
      // then bytes that only look like letters.
      bool dense = round % 3 == 0;
      bool bytes = round % 3 == 2;
      alphabet = dense ? "abAB-c" : bytes ? tricky : "abcdefghijklmnopqrsABCDEF_ \xc3\xa9";
      std::vector<std::string> pats;
      size_t count = 1 + rng() % (dense ? 6 : 12);
      size_t min_len = (round % 3 == 0) ? 1 : 2;
      for (size_t i = 0; i < count; ++i)
        pats.push_back(random_string(min_len, dense || bytes ? 5 : 4));
      for (MatchKind kind : {MatchKind::kLeftmostFirst, MatchKind::kLeftmostLongest}) {
        for (bool fold : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "kind " << static_cast<int>(kind) << ", fold " << fold);
          auto m = must_build(pats, kind, fold);
          for (int t = 0; t < 5; ++t) {
            std::string text = random_string(0, dense ? 40 : 300);
            ASSERT_EQ(all_matches(m, text), naive_all(pats, text, kind, fold))
                << "text=" << text << " kind=" << int(kind) << " fold=" << fold;
            EXPECT_EQ(m.is_match(text), naive_find(pats, text, 0, kind, fold).has_value());
            size_t from = text.empty() ? 0 : rng() % (text.size() + 1);
            EXPECT_EQ(m.find(text, from), naive_find(pats, text, from, kind, fold));
          }
        }
      }
    }
  }
}

// One match at every position of texts around the block sizes, searched from every start: the
// last, overlapping block of each scan and the few positions after it must neither miss the
// match nor report one before the start.
TEST(MultiMatcherTest, EveryPositionNearTheBlockEnds) {
  for (int level : {0, 1, 3}) {
    cap_cpu_features_for_testing(level);
    for (const std::vector<std::string>& pats :
         {std::vector<std::string>{"q"}, {"qz"}, {"qzq", "zqz"}}) {
      auto m = must_build(pats, MatchKind::kLeftmostFirst, false);
      for (size_t n : {1, 2, 15, 16, 17, 18, 19, 31, 32, 33, 34, 35, 47, 48, 49, 66, 67}) {
        for (size_t at = 0; at + pats[0].size() <= n; ++at) {
          std::string text(n, 'a');
          text.replace(at, pats[0].size(), pats[0]);
          for (size_t from = 0; from <= n; ++from) {
            ASSERT_EQ(m.find(text, from),
                      naive_find(pats, text, from, MatchKind::kLeftmostFirst, false))
                << "level " << level << " n " << n << " at " << at << " from " << from;
          }
          EXPECT_TRUE(m.is_match(text));
        }
      }
    }
  }
  cap_cpu_features_for_testing(3);
}

TEST(MultiMatcherTest, ConcurrentSearchesShareOneMatcher) {
  auto m = must_build({"error", "fail"}, MatchKind::kLeftmostLongest, true);
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) hits += m.is_match("a FAILURE here") ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hits.load(), 4000);
}

}  // namespace
}  // namespace wisp
