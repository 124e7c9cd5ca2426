#include "transforms/smart_crusher/text_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>

#include "util/cpu.h"

namespace wisp::crusher {
namespace {

// The vector path gives the portable one's hash for every length and byte (the sums wrap
// alike), and a permutation of a text hashes as the text.
TEST(ByteMultisetHash, VectorPathMatchesPortable) {
  std::mt19937 rng(3);
  for (size_t n = 0; n < 300; ++n) {
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    if (n % 3 == 0) std::fill(text.begin(), text.end(), '\xff');
    cap_cpu_features_for_testing(1);
    const uint64_t portable = byte_multiset_hash(text);
    cap_cpu_features_for_testing(3);
    EXPECT_EQ(byte_multiset_hash(text), portable) << n;
    std::shuffle(text.begin(), text.end(), rng);
    EXPECT_EQ(byte_multiset_hash(text), portable) << n;
  }
  EXPECT_NE(byte_multiset_hash("ab"), byte_multiset_hash("ac"));
}

// Counts, ids and lookups against std::unordered_map over words that crowd a few slots (equal
// low bits) and words that differ only in their high bits, through several growths.
TEST(WordCounter, MatchesAMap) {
  std::mt19937_64 rng(5);
  WordCounter c(1);
  std::unordered_map<uint64_t, uint64_t> counts;
  std::unordered_map<uint64_t, uint32_t> ids;
  for (int i = 0; i < 20000; ++i) {
    const uint64_t pick = rng() % 3000;
    const uint64_t word = i % 2 ? pick << 48 : pick * 4096;
    const uint32_t id = c.add(word);
    auto [it, fresh] = ids.try_emplace(word, static_cast<uint32_t>(ids.size()));
    ASSERT_EQ(id, it->second);  // ids in order of first appearance
    ++counts[word];
  }
  ASSERT_EQ(c.distinct(), counts.size());
  for (const auto& [word, n] : counts) {
    ASSERT_EQ(c.find(word), ids[word]);
    ASSERT_EQ(c.count(ids[word]), n);
  }
  EXPECT_EQ(c.find(1), WordCounter::kAbsent);
  EXPECT_EQ(c.find(0), ids.count(0) ? ids[0] : WordCounter::kAbsent);

  WordCounter seen;
  EXPECT_TRUE(seen.insert(0));  // zero is a word like any other
  EXPECT_FALSE(seen.insert(0));
  EXPECT_TRUE(seen.insert(~uint64_t{0}));
  EXPECT_EQ(seen.count(seen.find(0)), 0u);  // insert does not count
}

}  // namespace
}  // namespace wisp::crusher
