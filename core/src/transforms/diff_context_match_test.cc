/*
 * Checks that context_words splits on Unicode white space and lower-cases, and checks
 * ContextWordMatcher's counts against a direct per-word substring search on random inputs.
 */
#include "transforms/diff_context_match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace wisp::diff {
namespace {

TEST(DiffContextMatchTest, ContextWords) {
  std::string lowered;
  const auto words = context_words(
      "  Fix\tTHE\xC2\xA0"
      "Bug\n\xC4\xB0x  fix ",
      &lowered);
  // The multi-byte capital lowers to a longer byte sequence, as the expected fourth word shows,
  // and the two-byte separator after "THE" splits words just as the tab does.
  const std::vector<std::string_view> expected = {"fix", "the", "bug", "i\xCC\x87x", "fix"};
  EXPECT_EQ(words, expected);
  EXPECT_TRUE(context_words("", &lowered).empty());
  EXPECT_TRUE(context_words(" \n\xE3\x80\x80", &lowered).empty());
}

// Against the obvious word-by-word search, on random small alphabets where words overlap,
// nest and repeat.
TEST(DiffContextMatchTest, MatchesNaiveSearch) {
  // The fixed seed keeps every run on the same inputs, so a failure reproduces.
  std::mt19937 rng(7);
  auto random_text = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), 'a');
    for (char& ch : s) ch = "abc"[rng() % 3];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> owned;
    const size_t n = rng() % 8;
    for (size_t i = 0; i < n; ++i) owned.push_back(random_text(5));
    std::vector<std::string_view> words(owned.begin(), owned.end());
    ContextWordMatcher matcher(words, 2);
    for (int t = 0; t < 5; ++t) {
      const std::string text = random_text(30);
      const size_t cap = 1 + rng() % 8;
      size_t naive = 0;
      for (std::string_view w : words) {
        // Each listed word counts once if found, repeats included, and words of two bytes or fewer
        // are skipped to match min_bytes 2.
        if (w.size() > 2 && text.find(w) != std::string::npos) ++naive;
      }
      EXPECT_EQ(matcher.count_found(text, cap), std::min(naive, cap)) << text;
    }
  }
}

}  // namespace
}  // namespace wisp::diff
