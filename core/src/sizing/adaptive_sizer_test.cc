#include "sizing/adaptive_sizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/cpu.h"

namespace wisp {
namespace {

std::vector<std::string_view> views(const std::vector<std::string>& items) {
  return std::vector<std::string_view>(items.begin(), items.end());
}

uint64_t optimal_k(const std::vector<std::string>& items, uint64_t min_k,
                   std::optional<uint64_t> max_k, double bias) {
  auto v = views(items);
  return compute_optimal_k(v, min_k, max_k, bias);
}

// Expected values from a Python transcription of the word hash, simhash and zlib.compress.
TEST(AdaptiveSizerTest, WordHashVectors) {
  const std::string base =
      "The quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz!";
  const std::pair<size_t, uint64_t> cases[] = {
      {0, 0xf456d26876d72d91ull},  {1, 0x4c98237890c8d89dull},  {2, 0xa76afd5f01195045ull},
      {3, 0x699fe3573ad323cfull},  {4, 0xaa6a7adc766a1b96ull},  {5, 0xe791f6f2231fd8cdull},
      {7, 0x07e449496e090584ull},  {8, 0x9a429b3eb29bc32eull},  {9, 0xe59b26670d698c50ull},
      {15, 0x76a644e5c502f16aull}, {16, 0x62d8137f08839375ull}, {17, 0xa85363759e641784ull},
      {31, 0x4cad3dcf6ee80926ull}, {32, 0xa8dd4e56aa18f112ull}, {33, 0xec76b43eac059fa7ull},
      {48, 0x1430118670c9d34dull}, {49, 0x4b90d731148fe1c0ull}, {83, 0x8edfef0f25589248ull},
  };
  for (const auto& [len, expected] : cases) {
    EXPECT_EQ(word_hash(std::string_view(base).substr(0, len)), expected) << len;
  }
}

TEST(AdaptiveSizerTest, SimhashVectors) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"", 0xf456d26876d72d91ull},
      {"a", 0xbd8e8067b4be2f50ull},
      {"abc", 0xe7cfbde76661213full},
      {"abcd", 0x129d90d0160ec9caull},
      {"Hello World", 0xb423895069a0a8acull},
      {"HELLO world", 0xb423895069a0a8acull},
      // Capital sigmas lower-case to a final and a medial form; shingles are characters.
      {"\xce\xa3\xce\x91\xce\xa3 \xcf\x83\xce\xb1\xcf\x82", 0x4009a613041c9143ull},
      {"\xc4\xb0stanbul", 0x8903190520ab0238ull},
      {"na\xc3\xafve caf\xc3\xa9", 0xde0bacf9ad688014ull},
      {std::string(50, 'x'), 0x89ed982f6802dd7eull},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(simhash64(text), expected) << text;
  // More than 255 shingles, ASCII and not.
  std::string ascii, mixed;
  for (int i = 0; i < 14; ++i) ascii += "The quick brown fox jumps over the lazy dog. ";
  for (int i = 0; i < 20; ++i)
    mixed +=
        "Gr\xc3\xbc\xc3\x9f"
        "e aus K\xc3\xb6ln, \xce\xa3\xce\x91\xce\xa3! ";
  EXPECT_EQ(simhash64(ascii), 0x62408553d5c0f1c8ull);
  EXPECT_EQ(simhash64(mixed), 0x26992971ddd557edull);
}

TEST(AdaptiveSizerTest, SimhashTiesGiveZeroBits) {
  // Two shingles: a bit is set only where both hashes have it (one each way is a tie).
  EXPECT_EQ(simhash64("abcde"), word_hash("abcd") & word_hash("bcde"));
  // Three shingles: majority of three.
  uint64_t a = word_hash("abcd"), b = word_hash("bcde"), c = word_hash("cdef");
  EXPECT_EQ(simhash64("abcdef"), (a & b) | (a & c) | (b & c));
  // Ill-formed bytes count as one character each and never fail.
  EXPECT_EQ(simhash64("\xff\xfe"), word_hash("\xff\xfe"));
  EXPECT_EQ(simhash64("\xff\xfe\xfd\xfc\xfb"),
            word_hash("\xff\xfe\xfd\xfc") & word_hash("\xfe\xfd\xfc\xfb"));
}

// The fingerprint as defined: one signed counter per bit over the hashes of the 4-character
// shingles of the lower-cased text (here texts whose lower-casing only touches A-Z).
uint64_t reference_simhash(const std::string& lowered) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < lowered.size(); ++i) {
    if ((static_cast<unsigned char>(lowered[i]) & 0xc0) != 0x80) starts.push_back(i);
  }
  starts.push_back(lowered.size());
  const size_t chars = starts.size() - 1;
  std::vector<std::string> shingles;
  if (chars < 4) shingles.push_back(lowered);
  for (size_t i = 0; i + 4 <= chars; ++i) {
    shingles.push_back(lowered.substr(starts[i], starts[i + 4] - starts[i]));
  }
  int64_t counters[64] = {};
  for (const std::string& s : shingles) {
    uint64_t h = word_hash(s);
    for (int b = 0; b < 64; ++b) counters[b] += (h >> b) & 1 ? 1 : -1;
  }
  uint64_t fp = 0;
  for (int b = 0; b < 64; ++b) fp |= uint64_t{counters[b] > 0} << b;
  return fp;
}

// Runs `body` with the instruction sets capped at each level, so the portable paths are
// checked too on a machine that has every extension.
template <typename Body>
void at_every_cpu_level(Body body) {
  for (int level : {0, 1, 2, 3}) {
    SCOPED_TRACE("cpu level " + std::to_string(level));
    cap_cpu_features_for_testing(level);
    body();
  }
  cap_cpu_features_for_testing(3);
}

TEST(AdaptiveSizerTest, SimhashEqualsCountersOverShingles) {
  at_every_cpu_level([] {
    // Lengths around the batches of eight shingles and far past any small counter width; a few
    // letters so that counters often tie.
    std::mt19937 rng(17);
    const char* pieces[] = {"a", "b", "A", " ", "\xc3\xa9", "\xce\xb1"};
    // Texts all ASCII, a third not, and ASCII with a rare other letter (long runs of ASCII
    // shingles between a few others).
    for (size_t len : {0, 1, 3, 4, 5, 10, 11, 12, 19, 20, 67, 300, 2100, 4200, 70000}) {
      for (int mix : {0, 1, 2}) {
        std::string text;
        for (size_t i = 0; i < len; ++i) {
          text += pieces[mix == 0           ? rng() % 4
                         : mix == 1         ? rng() % 6
                         : rng() % 300 == 0 ? 5
                                            : rng() % 4];
        }
        std::string lowered = text;
        for (char& c : lowered) c = c == 'A' ? 'a' : c;
        EXPECT_EQ(simhash64(text), reference_simhash(lowered)) << len << " " << mix;
      }
    }
    // Two alternating shingles: their counts are equal or one apart, right at the tie.
    for (size_t len : {9, 10, 4099, 4100, 70001, 70002}) {
      std::string text(len, 'a');
      for (size_t i = 1; i < len; i += 2) text[i] = 'b';
      EXPECT_EQ(simhash64(text), reference_simhash(text)) << len;
      // The same with one letter past ASCII in the middle.
      text.replace(len / 2, 1, "\xc3\xa9");
      EXPECT_EQ(simhash64(text), reference_simhash(text)) << len;
    }
    // Lower-casing can turn a text into ASCII (the Kelvin sign becomes k).
    EXPECT_EQ(simhash64("\xe2\x84\xaa"
                        "elvin scale"),
              simhash64("kelvin scale"));
  });
}

TEST(AdaptiveSizerTest, ThreeBitsApartCountOnceFourBitsTwice) {
  // Single-character edits of one text give fingerprints a few bits apart; find a pair at
  // exactly 3 and one at exactly 4.
  const std::string base =
      "connection reset by peer while reading response headers from upstream server";
  std::optional<std::string> at3, at4;
  uint64_t fp = simhash64(base);
  for (size_t i = 0; i < base.size() && !(at3 && at4); ++i) {
    for (char c = 'a'; c <= 'z'; ++c) {
      std::string edit = base;
      edit[i] = c;
      int d = std::popcount(fp ^ simhash64(edit));
      if (d == 3 && !at3) at3 = edit;
      if (d == 4 && !at4) at4 = edit;
    }
  }
  ASSERT_TRUE(at3 && at4);
  std::vector<std::string> three = {base, *at3}, four = {base, *at4};
  EXPECT_EQ(count_unique_simhash(views(three), 3), 1u);
  EXPECT_EQ(count_unique_simhash(views(four), 3), 2u);
  EXPECT_EQ(count_unique_simhash(views(four), 4), 1u);
  EXPECT_EQ(count_unique_simhash({}, 3), 0u);
}

uint64_t brute_unique(const std::vector<uint64_t>& fps, uint32_t threshold) {
  std::vector<uint64_t> accepted;
  for (uint64_t fp : fps) {
    bool near = false;
    for (uint64_t a : accepted) near = near || std::popcount(fp ^ a) <= int(threshold);
    if (!near) accepted.push_back(fp);
  }
  return accepted.size();
}

// Fingerprints of three shapes: a few centres with small random flips (near duplicates are
// common and many candidates share keys without being near); fingerprints that vary only in a
// random subset of bits, as the fingerprints of a log of one pattern do (keys crowd a few
// values); and pairs exactly at the threshold and one bit past it.
std::vector<uint64_t> random_fingerprints(std::mt19937_64& rng, uint32_t threshold) {
  std::vector<uint64_t> fps(rng() % 600);
  switch (rng() % 3) {
    case 0: {
      std::vector<uint64_t> centres(1 + rng() % 8);
      for (uint64_t& c : centres) c = rng();
      for (uint64_t& fp : fps) {
        fp = centres[rng() % centres.size()];
        int flips = static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) fp ^= uint64_t{1} << (rng() % 64);
      }
      break;
    }
    case 1: {
      const uint64_t fixed = rng();
      uint64_t varying = 0;
      for (int b = 0, count = 8 + static_cast<int>(rng() % 20); b < count; ++b) {
        varying |= uint64_t{1} << (rng() % 64);
      }
      for (uint64_t& fp : fps) fp = (fixed & ~varying) | (rng() & varying);
      break;
    }
    default: {
      const uint64_t base = rng();
      for (size_t i = 0; i < fps.size(); ++i) {
        // A random earlier fingerprint (or the base) with exactly threshold or threshold + 1
        // bits flipped, placed anywhere among the 64.
        uint64_t fp = i == 0 ? base : fps[rng() % i];
        const uint32_t distance = threshold + static_cast<uint32_t>(rng() % 2);
        uint64_t flipped = 0;
        while (static_cast<uint32_t>(std::popcount(flipped)) < distance) {
          flipped |= uint64_t{1} << (rng() % 64);
        }
        fps[i] = fp ^ flipped;
      }
    }
  }
  return fps;
}

// Every way of the distinct count: each index, with the item-by-item walks also in blocks.
constexpr std::pair<internal::NearIndex, bool> kEveryWay[] = {
    {internal::NearIndex::kFourTables, false},    {internal::NearIndex::kTenTables, false},
    {internal::NearIndex::kPairs, false},         {internal::NearIndex::kPairsInParts, false},
    {internal::NearIndex::kFourThenTen, false},   {internal::NearIndex::kFourThenTenSoon, false},
    {internal::NearIndex::kFourTables, true},     {internal::NearIndex::kTenTables, true},
    {internal::NearIndex::kFourThenTenSoon, true}};

TEST(AdaptiveSizerTest, DistinctCountEqualsBruteForce) {
  at_every_cpu_level([] {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 300; ++round) {
      for (uint32_t threshold : {0u, 1u, 2u, 3u, 4u, 6u}) {
        SCOPED_TRACE("threshold " + std::to_string(threshold));
        const std::vector<uint64_t> fps = random_fingerprints(rng, threshold);
        const uint64_t expected = brute_unique(fps, threshold);
        ASSERT_EQ(count_unique_fingerprints(fps, threshold), expected)
            << "round " << round << " threshold " << threshold;
        for (const auto& [index, in_blocks] : kEveryWay) {
          ASSERT_EQ(
              internal::count_unique_fingerprints_by(fps, threshold, index, UINT64_MAX, in_blocks),
              expected)
              << "round " << round << " threshold " << threshold << " index "
              << static_cast<int>(index) << " in blocks " << in_blocks;
          // A limit at, around or past the count ends the search there and no sooner.
          for (uint64_t limit : {uint64_t{0}, expected / 2, expected, expected + 1,
                                 static_cast<uint64_t>(rng() % (expected + 2))}) {
            ASSERT_EQ(
                internal::count_unique_fingerprints_by(fps, threshold, index, limit, in_blocks),
                std::min(expected, limit))
                << "round " << round << " threshold " << threshold << " index "
                << static_cast<int>(index) << " in blocks " << in_blocks << " limit " << limit;
          }
        }
        const uint64_t limit = rng() % (expected + 2);
        ASSERT_EQ(count_unique_fingerprints_up_to(fps, threshold, limit),
                  std::min(expected, limit));
      }
    }
  });
}

// On many distinct fingerprints the default search is by near pairs. There, the three
// ways (each compared with the brute force above) must agree with each other and with the
// default on the fingerprints of a log of one pattern with varying numbers, with near copies of
// earlier fingerprints (1 to 4 bits away) mixed in.
TEST(AdaptiveSizerTest, DistinctCountOfManyAgreesAcrossIndexes) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> fps;
  const size_t n = 300000;
  fps.reserve(n);
  std::string line;
  while (fps.size() < n) {
    if (fps.size() % 64 == 63) {
      uint64_t flipped = 0;
      while (std::popcount(flipped) < 1 + static_cast<int>(rng() % 4)) {
        flipped |= uint64_t{1} << (rng() % 64);
      }
      fps.push_back(fps[rng() % fps.size()] ^ flipped);
      continue;
    }
    line = "INFO GET /api/items/" + std::to_string(rng() % 1000000000) + " " +
           std::to_string(rng() % 4 == 0 ? 404 : 200) + " " + std::to_string(1 + rng() % 500) +
           "ms";
    fps.push_back(simhash64(line));
  }
  const uint64_t four =
      internal::count_unique_fingerprints_by(fps, 3, internal::NearIndex::kFourTables);
  EXPECT_EQ(internal::count_unique_fingerprints_by(fps, 3, internal::NearIndex::kTenTables), four);
  EXPECT_EQ(internal::count_unique_fingerprints_by(fps, 3, internal::NearIndex::kPairs), four);
  EXPECT_EQ(internal::count_unique_fingerprints_by(fps, 3, internal::NearIndex::kPairsInParts),
            four);
  EXPECT_EQ(internal::count_unique_fingerprints_by(fps, 3, internal::NearIndex::kFourThenTenSoon),
            four);
  for (internal::NearIndex index :
       {internal::NearIndex::kFourTables, internal::NearIndex::kTenTables,
        internal::NearIndex::kFourThenTenSoon}) {
    EXPECT_EQ(internal::count_unique_fingerprints_by(fps, 3, index, UINT64_MAX, true), four);
    EXPECT_EQ(internal::count_unique_fingerprints_by(fps, 3, index, four - 1000, true),
              four - 1000);
  }
  EXPECT_EQ(count_unique_fingerprints(fps, 3), four);
  EXPECT_EQ(count_unique_fingerprints_up_to(fps, 3, four - 1000), four - 1000);
  EXPECT_EQ(count_unique_fingerprints_up_to(fps, 3, four), four);
  EXPECT_EQ(internal::count_unique_fingerprints_by(fps, 3, internal::NearIndex::kFourThenTenSoon,
                                                   four - 1000),
            four - 1000);
  EXPECT_LT(four, n);
}

// Past a few tens of thousands of distinct fingerprints the four tables take their blocks from
// how a sample groups. Clusters that vary in a few random bits each (their keys crowd a few
// values), near copies of earlier fingerprints and some unrelated ones, against the brute force.
TEST(AdaptiveSizerTest, DistinctCountOfManyClusteredEqualsBruteForce) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<uint64_t, uint64_t>> clusters(1 + round);  // fixed bits, varying bits
    for (auto& [fixed, varying] : clusters) {
      fixed = rng();
      varying = 0;
      while (std::popcount(varying) < 16 + static_cast<int>(rng() % 2)) {
        varying |= uint64_t{1} << (rng() % 64);
      }
    }
    std::vector<uint64_t> fps;
    while (fps.size() < 45000) {
      const uint64_t kind = rng() % 16;
      if (kind == 0) {
        fps.push_back(rng());
      } else if (kind < 3 && !fps.empty()) {
        uint64_t flipped = 0;
        while (std::popcount(flipped) < 1 + static_cast<int>(rng() % 4)) {
          flipped |= uint64_t{1} << (rng() % 64);
        }
        fps.push_back(fps[rng() % fps.size()] ^ flipped);
      } else {
        const auto& [fixed, varying] = clusters[rng() % clusters.size()];
        fps.push_back((fixed & ~varying) | (rng() & varying));
      }
    }
    const uint64_t expected = brute_unique(fps, 3);
    constexpr std::pair<internal::NearIndex, bool> kWays[] = {
        {internal::NearIndex::kChosen, false},
        {internal::NearIndex::kFourTables, false},
        {internal::NearIndex::kPairs, false},
        {internal::NearIndex::kFourThenTen, false},
        {internal::NearIndex::kFourThenTenSoon, false},
        {internal::NearIndex::kFourTables, true},
        {internal::NearIndex::kTenTables, true},
        {internal::NearIndex::kFourThenTenSoon, true}};
    for (const auto& [index, in_blocks] : kWays) {
      for (uint64_t limit : {expected / 2, expected, UINT64_MAX}) {
        ASSERT_EQ(internal::count_unique_fingerprints_by(fps, 3, index, limit, in_blocks),
                  std::min(expected, limit))
            << "round " << round << " index " << static_cast<int>(index) << " in blocks "
            << in_blocks << " limit " << limit;
      }
    }
  }
}

// Near-identical fingerprints: one centre with six of its bits flipped, so that the members
// sharing the centre's value under a key make groups of a few thousand (searched in parts), while
// the near pairs (five flips in common) stay few enough for the pair search to finish.
TEST(AdaptiveSizerTest, DistinctCountOfLargeGroupsEqualsBruteForce) {
  at_every_cpu_level([] {
    std::mt19937_64 rng(5);
    const uint64_t centre = rng();
    std::vector<uint64_t> fps;
    while (fps.size() < 30000) {
      uint64_t flipped = 0;
      while (std::popcount(flipped) < 6) flipped |= uint64_t{1} << (rng() % 64);
      fps.push_back(rng() % 64 == 0 && !fps.empty() ? fps[rng() % fps.size()]
                                                    : centre ^ flipped);
    }
    const uint64_t expected = brute_unique(fps, 3);
    for (internal::NearIndex index :
         {internal::NearIndex::kPairs, internal::NearIndex::kPairsInParts,
          internal::NearIndex::kChosen}) {
      for (uint64_t limit : {expected - 1, UINT64_MAX}) {
        ASSERT_EQ(internal::count_unique_fingerprints_by(fps, 3, index, limit),
                  std::min(expected, limit))
            << "index " << static_cast<int>(index) << " limit " << limit;
      }
    }
  });
}

// Past a few tens of thousands of items the repeats are found bucket by bucket: many repeats
// of a pool (0 among them, first met late) interleaved with items seen once.
TEST(AdaptiveSizerTest, DistinctCountWithManyRepeatsEqualsBruteForce) {
  std::mt19937_64 rng(23);
  std::vector<uint64_t> pool(1500);
  for (uint64_t& fp : pool) fp = rng();
  pool[700] = 0;
  std::vector<uint64_t> fps;
  for (size_t i = 0; i < 70000; ++i) {
    const size_t reach = std::min<size_t>(pool.size(), 1 + i / 20);
    fps.push_back(rng() % 8 == 0 ? rng() : pool[rng() % reach]);
  }
  EXPECT_EQ(count_unique_fingerprints(fps, 3), brute_unique(fps, 3));
  EXPECT_EQ(count_unique_fingerprints(fps, 0), brute_unique(fps, 0));
}

TEST(AdaptiveSizerTest, BigramCurvePairs) {
  std::vector<std::string> items = {"w",     "w next", "W",          "",   "  \t ",
                                    "a b c", "b c",    "x\xc2\xa0y", "x y"};
  // (w,""), (w,next), -, ("",""), -, (a,b)(b,c), -, (x,y) split at U+00A0, -
  std::vector<uint64_t> expected = {1, 2, 2, 3, 3, 5, 5, 6, 6};
  EXPECT_EQ(bigram_curve(views(items)), expected);
}

TEST(AdaptiveSizerTest, BigramCurveSameForAsciiAndUnicodeText) {
  // A leading no-break space is dropped as white space but sends the item through the Unicode
  // splitting, so both splittings must give the same pairs: long items whose words and runs of
  // white space cross 64-byte blocks, ending with and without white space.
  std::mt19937 rng(29);
  const char* pieces[] = {"ab", "Q", "x", " ", "\t", "\r\n", "  ", "\x0b\x0c", "longerword"};
  std::vector<std::string> ascii, marked;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    const size_t parts = rng() % 90;
    for (size_t j = 0; j < parts; ++j) text += pieces[rng() % 9];
    if (i % 7 == 0) text = std::string(64 * (1 + i % 3), 'w') + " " + std::string(63, 'v');
    ascii.push_back(text);
    marked.push_back("\xc2\xa0" + text);
  }
  EXPECT_EQ(bigram_curve(views(ascii)), bigram_curve(views(marked)));
}

TEST(AdaptiveSizerTest, DeflateSizeEqualsZlibCompressLevel1) {
  auto gen = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * i * 7 + i / 3) % 251);
    return s;
  };
  const std::string base =
      "The quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz!";
  auto repeated = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < std::max<size_t>(1, n / 83); ++i) s += base;
    return s;
  };
  // {n, len(zlib.compress(gen(n), 1)), len(zlib.compress(base * max(1, n // 83), 1))}
  const uint64_t cases[][3] = {
      {0, 8, 85}, {1, 9, 85}, {100, 111, 85}, {1000, 802, 100}, {70000, 1426, 581}};
  for (const auto& c : cases) {
    EXPECT_EQ(deflate_size(gen(c[0])), c[1]) << c[0];
    EXPECT_EQ(deflate_size(repeated(c[0])), c[2]) << c[0];
  }
}

TEST(AdaptiveSizerTest, JoinedDeflateSizesEqualJoinedTexts) {
  // Items fed through one stream in pieces must give the lengths of compressing the joined
  // head and the joined whole on their own, wherever the head ends (inside the reused buffer,
  // at its edge, after an item larger than it).
  std::mt19937 rng(23);
  auto text = [&](size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % (1 + rng() % 26));
    return s;
  };
  std::vector<std::vector<std::string>> cases = {
      {"", "", ""},
      {"x", "", "yy", text(300)},
      {text(65535), "", text(1), text(70000), text(5), text(200000), "z"},
  };
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back(text(rng() % 60));
  cases.push_back(many);
  for (const auto& items : cases) {
    SCOPED_TRACE("case " + std::to_string(&items - cases.data()));
    auto v = views(items);
    for (size_t k = 0; k <= items.size(); k += 1 + items.size() / 7) {
      std::string head, full;
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) full += '\n';
        full += items[i];
        if (i + 1 == k) head = full;
      }
      JoinedDeflateSizes sizes = joined_deflate_sizes(v, k);
      EXPECT_EQ(sizes.full_length, full.size());
      EXPECT_EQ(sizes.full_size, deflate_size(full)) << items.size() << " " << k;
      EXPECT_EQ(sizes.head_length, head.size());
      EXPECT_EQ(sizes.head_size, head.empty() ? 0 : deflate_size(head)) << items.size() << " " << k;
    }
  }
}

TEST(AdaptiveSizerTest, SaturatingCount) {
  EXPECT_EQ(saturating_count(std::nan("")), 0u);
  EXPECT_EQ(saturating_count(-1.5), 0u);
  EXPECT_EQ(saturating_count(2.999), 2u);
  EXPECT_EQ(saturating_count(18446744073709549568.0), 18446744073709549568u);
  EXPECT_EQ(saturating_count(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(saturating_count(std::numeric_limits<double>::infinity()), UINT64_MAX);
}

std::vector<std::string> distinct_lines(size_t n) {
  std::vector<std::string> items;
  std::mt19937 rng(5);
  const char* words[] = {"alpha", "beta",   "gamma", "delta", "kappa", "omega", "sigma",
                         "theta", "lambda", "zeta",  "iota",  "rho",   "tau",   "phi"};
  for (size_t i = 0; i < n; ++i) {
    std::string line;
    for (int w = 0; w < 6; ++w) {
      line += words[rng() % 14];
      line += ' ';
    }
    line += std::to_string(rng());
    items.push_back(line);
  }
  return items;
}

TEST(AdaptiveSizerTest, EdgeCases) {
  // Fewer than 9 items: min(n, max), min_k not applied.
  std::vector<std::string> eight(8, "same");
  EXPECT_EQ(optimal_k(eight, 10, std::nullopt, 1.0), 8u);
  EXPECT_EQ(optimal_k(eight, 10, 5, 1.0), 5u);
  EXPECT_EQ(optimal_k({}, 3, std::nullopt, 1.0), 0u);
  // All the same: u = 1.
  std::vector<std::string> same(12, "identical line of text");
  EXPECT_EQ(optimal_k(same, 3, std::nullopt, 1.0), 3u);
  EXPECT_EQ(optimal_k(same, 0, std::nullopt, 1.0), 1u);
  EXPECT_EQ(optimal_k(same, 3, 2, 1.0), 2u);

  // 20 distinct one-word items: the curve is a straight line, so l = base_k.
  std::vector<std::string> words;
  for (int i = 0; i < 20; ++i) words.push_back("word" + std::string(1, char('a' + i)) + "x");
  auto wv = views(words);
  std::vector<uint64_t> curve = bigram_curve(wv);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(curve[i], i + 1);
  // All 20 stay distinct, so base_k = 0.3 x 20 + 0.7 x 20 = 20.
  EXPECT_EQ(count_unique_simhash(wv, 3), 20u);
  EXPECT_EQ(optimal_k(words, 0, std::nullopt, 1.0), 20u);
  EXPECT_EQ(optimal_k(words, 0, 7, 1.0), 7u);
  // bias 0 gives min_k; the joined text is under 200 bytes, so nothing raises it.
  EXPECT_EQ(optimal_k(words, 4, std::nullopt, 0.0), 4u);
  // A very large bias saturates and is cut to max.
  EXPECT_EQ(optimal_k(words, 0, std::nullopt, 1e300), 20u);
  EXPECT_EQ(optimal_k(words, 0, 9, std::numeric_limits<double>::infinity()), 9u);
  EXPECT_EQ(optimal_k(words, 0, 9, std::nan("")), 0u);
  // min_k above max wins at the end.
  EXPECT_EQ(optimal_k(words, 15, 5, 1.0), 15u);

  // Larger distinct items: always within [min_k, max].
  auto lines = distinct_lines(200);
  uint64_t k = optimal_k(lines, 10, 50, 1.0);
  EXPECT_GE(k, 10u);
  EXPECT_LE(k, 50u);
}

TEST(AdaptiveSizerTest, KneeCases) {
  // Five sentences cycled over 20 items: u = 5 and the curve is flat after item 5, so the
  // knee is at index 4 and l = 5. The head of 5 compresses far worse than the repetitive
  // whole, so a maximum of 10 lets the check raise 5 to 6; a maximum of 5 stops it.
  const std::vector<std::string> sentences = {
      "the quick brown fox jumps over the lazy dog near the river bank",
      "a journey of a thousand miles begins with one small step forward",
      "all that glitters is not gold and all who wander are not lost",
      "to be or not to be that is the question whether tis nobler",
      "ask not what your country can do for you but what you can do"};
  std::vector<std::string> cycle;
  for (size_t i = 0; i < 20; ++i) cycle.push_back(sentences[i % 5]);
  EXPECT_EQ(optimal_k(cycle, 3, 5, 1.0), 5u);
  EXPECT_EQ(optimal_k(cycle, 3, 10, 1.0), 6u);

  // Curve 2, 4, 6, 8, 9, 10, 10, 10, 11, 12, 12, 12 (span 10): the largest distance is at
  // index 5, 8/10 - 5/11 = 0.345, a knee; l = 6 stands as u = 8 of 12 (ratio 0.667). As a
  // straight line it would give base_k = 0.3 x 12 + 0.7 x 8 = 9.2 -> 9.
  const std::vector<std::string> gentle = {"aa bb cc", "dd ee ff", "gg hh ii", "jj kk ll",
                                           "mm",       "nn",       "mm",       "nn",
                                           "oo",       "pp",       "oo",       "pp"};
  EXPECT_EQ(optimal_k(gentle, 0, std::nullopt, 1.0), 6u);

  // Six short words cycled over 12: the knee at index 5 gives l = 6, scaled by the bias.
  // Three words are below the distinct floor of 4: max(min_k, 3), whatever the bias.
  const std::vector<std::string> words = {"ab", "cd", "ef", "gh", "ij", "kl"};
  std::vector<std::string> six, four, three;
  for (size_t i = 0; i < 12; ++i) {
    six.push_back(words[i % 6]);
    four.push_back(words[i % 4]);
    three.push_back(words[i % 3]);
  }
  EXPECT_EQ(optimal_k(six, 0, std::nullopt, 1.0), 6u);
  EXPECT_EQ(optimal_k(six, 0, std::nullopt, 1.5), 9u);
  EXPECT_EQ(optimal_k(four, 0, std::nullopt, 2.0), 8u);
  EXPECT_EQ(optimal_k(three, 0, std::nullopt, 2.0), 3u);
  EXPECT_EQ(optimal_k(three, 5, std::nullopt, 2.0), 5u);
}

// The budget taken step by step over whole joined texts, with every step run whatever its
// outcome: the sizer may skip steps that cannot change its answer, never change the answer.
uint64_t reference_optimal_k(const std::vector<std::string>& items, uint64_t min_k,
                             std::optional<uint64_t> max_k, double bias) {
  const uint64_t n = items.size();
  const uint64_t max = max_k.value_or(n);
  if (n < 9) return std::min(n, max);
  std::vector<uint64_t> fps;
  for (const std::string& item : items) fps.push_back(simhash64(item));
  const uint64_t u = brute_unique(fps, 3);
  if (u < 4) return std::min(max, std::max(min_k, u));
  const std::vector<uint64_t> curve = bigram_curve(views(items));
  const double ratio = static_cast<double>(u) / static_cast<double>(n);
  const uint64_t base_k =
      std::max(min_k, saturating_count((ratio * 0.7 + 0.3) * static_cast<double>(n)));
  const double first = static_cast<double>(curve[0]);
  const double span = static_cast<double>(curve[n - 1]) - first;
  uint64_t l = 1;
  if (std::fabs(span) < 2.220446049250313e-16) {
    if (ratio > 0.7) l = std::max<uint64_t>(1, base_k);
  } else {
    double best = -1.0;
    uint64_t best_index = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const double d = (static_cast<double>(curve[i]) - first) / span -
                       static_cast<double>(i) / static_cast<double>(n - 1);
      if (d > best) best = d, best_index = i;
    }
    l = best < 0.05 ? base_k : best_index + 1;
    if (best >= 0.05 && ratio > 0.7) l = std::max(l, base_k);
  }
  uint64_t k = std::min(std::max(min_k, saturating_count(bias * static_cast<double>(l))), max);
  if (k < n && k < max) {
    std::string full, head;
    for (uint64_t i = 0; i < n; ++i) {
      if (i > 0) full += '\n';
      full += items[i];
      if (i + 1 == k) head = full;
    }
    if (full.size() >= 200) {
      const double rf = static_cast<double>(deflate_size(full)) / full.size();
      const double rh = head.empty() ? 1.0 : static_cast<double>(deflate_size(head)) / head.size();
      if (std::fabs(rf - rh) > 0.15) k = std::min(max, saturating_count(k * 1.2));
    }
  }
  return std::max(min_k, std::min(k, max));
}

TEST(AdaptiveSizerTest, BudgetEqualsStepByStepReference) {
  // Item lists from a pool of a chosen size, so that the share of distinct items (and with it
  // the knee, the distinct floor of 4 and the 0.7 line) varies, against minima, maxima and
  // biases on both sides of every clamp.
  std::mt19937_64 rng(41);
  // Some words are not ASCII (and one holds a white space character that is not), so that items
  // go both ways through the lower-casing.
  const char* words[] = {"get",
                         "PUT",
                         "item",
                         "\xc3\x84rger",
                         "ok",
                         "error",
                         "a\xc2\x85"
                         "b",
                         "db",
                         "x"};
  const std::optional<uint64_t> maxima[] = {std::nullopt, 1, 4, 5, 15, 30, 100, 1000};
  const double biases[] = {1.0,
                           0.5,
                           1.5,
                           2.0,
                           0.0,
                           -1.0,
                           40.0,
                           std::nan(""),
                           1e-9,
                           1e300,
                           std::numeric_limits<double>::infinity()};
  for (int round = 0; round < 400; ++round) {
    const size_t n = 9 + rng() % 140;
    const size_t pool_size = 1 + rng() % n;
    const size_t words_per_item = 1 + rng() % 12;
    std::vector<std::string> pool(pool_size);
    for (std::string& text : pool) {
      for (size_t w = 0; w < words_per_item; ++w) text += std::string(words[rng() % 9]) + " ";
      if (rng() % 2) text += std::to_string(rng() % 100000);
    }
    std::vector<std::string> items(n);
    // Pool items in order first (so the curve rises, then levels off), then drawn at random.
    for (size_t i = 0; i < n; ++i) items[i] = pool[i < pool_size ? i : rng() % pool_size];
    if (rng() % 3 == 0) std::shuffle(items.begin(), items.end(), rng);
    const uint64_t unique = count_unique_simhash(views(items), 3);
    for (uint64_t limit : {1, 4, 1000}) {
      ASSERT_EQ(count_unique_simhash_below(views(items), 3, limit), std::min(unique, limit));
    }
    for (int trial = 0; trial < 6; ++trial) {
      const uint64_t min_k = std::array<uint64_t, 5>{0, 3, 5, 10, 40}[rng() % 5];
      const std::optional<uint64_t> max_k = maxima[rng() % 8];
      const double bias = biases[rng() % 11];
      ASSERT_EQ(optimal_k(items, min_k, max_k, bias),
                reference_optimal_k(items, min_k, max_k, bias))
          << "round " << round << " min_k " << min_k << " max "
          << (max_k ? std::to_string(*max_k) : "-") << " bias " << bias;
    }
  }
}

// Large inputs whose budget a prefix may settle: all distinct (settled early), a mostly
// distinct head over repeats (tried, falls short), and shares of distinct items on both sides
// of 0.7, under maxima that the distinct share reaches or not.
TEST(AdaptiveSizerTest, BudgetOfLargeInputsEqualsStepByStepReference) {
  std::mt19937_64 rng(5);
  auto line = [&rng] {
    return "INFO GET /api/items/" + std::to_string(rng() % 1000000000) + " " +
           (rng() % 4 == 0 ? "404" : "200") + " " + std::to_string(1 + rng() % 499) + "ms";
  };
  struct Shape {
    const char* name;
    double head_repeats, tail_repeats;  // chance that an item repeats an earlier one
  };
  const Shape shapes[] = {{"distinct", 0.0, 0.0},
                          {"head distinct, tail repeats", 0.0, 1.0},
                          {"just above 0.7", 0.05, 0.26},
                          {"just below 0.7", 0.05, 0.34},
                          {"head mostly repeats", 0.2, 0.0}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const size_t n = 4096 + rng() % 2000;
    std::vector<std::string> items;
    for (size_t i = 0; i < n; ++i) {
      const double repeats = i < n / 16 ? shape.head_repeats : shape.tail_repeats;
      const bool repeat = !items.empty() && static_cast<double>(rng() % 1000) < repeats * 1000;
      items.push_back(repeat ? items[rng() % items.size()] : line());
    }
    const std::optional<uint64_t> maxima[] = {100, n - 5, std::nullopt};
    for (const std::optional<uint64_t> max_k : maxima) {
      for (const double bias : {1.0, 0.01}) {
        ASSERT_EQ(optimal_k(items, 10, max_k, bias), reference_optimal_k(items, 10, max_k, bias))
            << "max " << (max_k ? std::to_string(*max_k) : "-") << " bias " << bias;
      }
    }
  }
}

TEST(AdaptiveSizerTest, CompressionCheck) {
  // A head of repetitive items and a tail of noise compress very differently.
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  std::mt19937 rng(3);
  for (int i = 0; i < 10; ++i) {
    std::string noise(40, ' ');
    for (char& c : noise) c = static_cast<char>('!' + rng() % 90);
    items.push_back(noise);
  }
  auto v = views(items);
  EXPECT_EQ(validate_k_by_compression(v, 10, 100, 0.15), 12u);  // 10 * 1.2
  EXPECT_EQ(validate_k_by_compression(v, 10, 11, 0.15), 11u);   // capped at max
  EXPECT_EQ(validate_k_by_compression(v, 0, 100, 0.15), 0u);    // empty head: 1.0 vs noise
  EXPECT_EQ(validate_k_by_compression(v, 20, 100, 0.15), 20u);  // k >= n
  EXPECT_EQ(validate_k_by_compression(v, 10, 10, 0.15), 10u);   // k >= max
  EXPECT_EQ(validate_k_by_compression(v, 10, 100, 10.0), 10u);  // within the threshold
  // Under 200 bytes joined: never raised.
  std::vector<std::string> small(items.begin(), items.begin() + 4);
  small.push_back("xyz");
  EXPECT_EQ(validate_k_by_compression(views(small), 1, 100, 0.0), 1u);
}

TEST(AdaptiveSizerTest, EmptyHeadCountsAsIncompressible) {
  // k = 0 gives an empty head whose ratio is 1.0; an all-zero text is far below it.
  std::vector<std::string> items(9, std::string(40, '0'));
  auto v = views(items);
  EXPECT_EQ(validate_k_by_compression(v, 0, 100, 0.15), 0u);  // 0 * 1.2 is still 0
  EXPECT_EQ(validate_k_by_compression(v, 1, 100, 0.15), 1u);  // 1 * 1.2 truncates to 1
  EXPECT_EQ(validate_k_by_compression(v, 5, 100, 0.15), 5u);  // head and whole alike
}

}  // namespace
}  // namespace wisp
