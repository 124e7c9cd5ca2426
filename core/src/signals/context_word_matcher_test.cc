#include "signals/context_word_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace wisp {
namespace {

TEST(ContextWordMatcherTest, ContextWords) {
  std::string lowered;
  const auto words = context_words(
      "  Fix\tTHE\xC2\xA0"
      "Bug\n\xC4\xB0x  fix ",
      &lowered);
  const std::vector<std::string_view> expected = {"fix", "the", "bug", "i\xCC\x87x", "fix"};
  EXPECT_EQ(words, expected);
  EXPECT_TRUE(context_words("", &lowered).empty());
  EXPECT_TRUE(context_words(" \n\xE3\x80\x80", &lowered).empty());
}

// Against the obvious word-by-word search. Alphabets: three letters, where words overlap,
// nest and repeat; and every byte value with a shared prefix, where nodes have many children.
TEST(ContextWordMatcherTest, MatchesNaiveSearch) {
  std::mt19937 rng(7);
  struct Alphabet {
    std::string prefix;
    unsigned letters;
    size_t max_word;
    size_t max_text;
  };
  const Alphabet alphabets[] = {{"", 3, 5, 30}, {"", 3, 12, 200}, {"q", 256, 3, 400}};
  for (const Alphabet& alphabet : alphabets) {
    auto random_text = [&](size_t max_len) {
      std::string s(rng() % (max_len + 1), 'a');
      for (char& ch : s) ch = static_cast<char>('a' + rng() % alphabet.letters);
      return s;
    };
    for (int round = 0; round < 300; ++round) {
      std::vector<std::string> owned;
      const size_t n = rng() % (alphabet.letters > 3 ? 300 : 8);
      for (size_t i = 0; i < n; ++i) {
        if (!owned.empty() && rng() % 4 == 0) {
          owned.push_back(owned[rng() % owned.size()]);  // a repeat
        } else {
          owned.push_back(alphabet.prefix + random_text(alphabet.max_word));
        }
      }
      std::vector<std::string_view> words(owned.begin(), owned.end());
      for (size_t min_bytes : {size_t{0}, size_t{2}}) {
        ContextWordMatcher matcher = ContextWordMatcher::build(words, min_bytes).value();
        for (int t = 0; t < 5; ++t) {
          std::string text = random_text(alphabet.max_text);
          // Plant some words so the large sets find something.
          for (size_t k = 0; k < 3 && !owned.empty(); ++k) {
            text.insert(rng() % (text.size() + 1), owned[rng() % owned.size()]);
          }
          const size_t cap = 1 + rng() % (n + 2);
          size_t naive = 0;
          for (std::string_view w : words) {
            if (w.size() > min_bytes && text.find(w) != std::string::npos) ++naive;
          }
          ASSERT_EQ(matcher.count_found(text, cap), std::min(naive, cap)) << text;
        }
      }
    }
  }
}

}  // namespace
TEST(ContextWordMatcherTest, WordsPastTheLimitBuildNothing) {
  // 4096 views of one MiB: 2^32 bytes of words without holding them.
  const std::string big(size_t{1} << 20, 'a');
  const std::vector<std::string_view> words(4096, big);
  EXPECT_FALSE(ContextWordMatcher::build(words, 0).has_value());
  ContextWordMatcher empty = ContextWordMatcher::build_or_empty(words, 0);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.count_found(big, 10), 0u);
  // Words left out for their length do not count toward the limit.
  EXPECT_TRUE(ContextWordMatcher::build(words, big.size()).has_value());
}

}  // namespace wisp
