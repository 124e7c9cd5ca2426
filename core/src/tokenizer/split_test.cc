#include "tokenizer/split.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace wisp::bpe {
namespace {

using Pieces = std::vector<std::string>;

Pieces split(SplitPattern pattern, std::string_view text) {
  Pieces out;
  for (std::string_view p : split_pieces(pattern, text)) out.emplace_back(p);
  return out;
}

struct SplitCase {
  std::string text;
  Pieces o200k;
  Pieces cl100k;
  Pieces p50k;
};

// Pieces as the published patterns give them under a backtracking engine (checked with the
// Python regex module); the wide differential test is tests/test_token_counts.py.
TEST(SplitTest, PatternsAgreeWithBacktrackingEngine) {
  const std::vector<SplitCase> cases = {
      // \s+(?!\S) gives back one character.
      {"a   b", {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", "  ", " b"}},
      {"It's HTTPServer's",
       {"It's", " HTTPServer's"},
       {"It", "'s", " HTTPServer", "'s"},
       {"It", "'s", " HTTPServer", "'s"}},
      {"x  \n\n  y",
       {"x", "  \n\n", " ", " y"},
       {"x", "  \n\n", " ", " y"},
       {"x", "  \n\n ", " y"}},
      // A mark prefix: o200k_base's first word alternative holds the mark alone.
      {"\u0301AB1", {"\u0301", "AB", "1"}, {"\u0301AB", "1"}, {"\u0301", "AB", "1"}},
      {"\u0301's", {"\u0301's"}, {"\u0301'", "s"}, {"\u0301'", "s"}},
      {" ABC1", {" ABC", "1"}, {" ABC", "1"}, {" ABC", "1"}},
      {"'Sam 'LL '\u017f",
       {"'Sam", " '", "LL", " '", "\u017f"},
       {"'S", "am", " '", "LL", " '", "\u017f"},
       {"'", "Sam", " '", "LL", " '", "\u017f"}},
      // Simple case folding: long s is an s.
      {"dog'\u017f DOG'RE",
       {"dog'\u017f", " DOG'RE"},
       {"dog", "'\u017f", " DOG", "'RE"},
       {"dog", "'", "\u017f", " DOG", "'", "RE"}},
      {"\tword", {"\tword"}, {"\tword"}, {"\t", "word"}},
      {"a\r\n\r\nb  ",
       {"a", "\r\n\r\n", "b", "  "},
       {"a", "\r\n\r\n", "b", "  "},
       {"a", "\r\n\r", "\n", "b", "  "}},
      {"end \n  ", {"end", " \n", "  "}, {"end", " \n  "}, {"end", " \n  "}},
      {"a/\n/b", {"a", "/\n/", "b"}, {"a", "/\n", "/b"}, {"a", "/", "\n", "/", "b"}},
      {"!!abc", {"!!", "abc"}, {"!!", "abc"}, {"!!", "abc"}},
      {"\u01c5emal ABCdef",
       {"\u01c5emal", " ABCdef"},
       {"\u01c5emal", " ABCdef"},
       {"\u01c5emal", " ABCdef"}},
      {"123456 \u00b2\u00b3\u2074\u2075",
       {"123", "456", " ", "\u00b2\u00b3\u2074", "\u2075"},
       {"123", "456", " ", "\u00b2\u00b3\u2074", "\u2075"},
       {"123456", " \u00b2\u00b3\u2074\u2075"}},
      {"  \u3000x", {"  ", "\u3000x"}, {"  ", "\u3000x"}, {"  ", "\u3000", "x"}},
      {"\u00a0\u00a0x", {"\u00a0", "\u00a0x"}, {"\u00a0", "\u00a0x"}, {"\u00a0", "\u00a0", "x"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(split(SplitPattern::kO200k, c.text), c.o200k) << c.text;
    EXPECT_EQ(split(SplitPattern::kCl100k, c.text), c.cl100k) << c.text;
    EXPECT_EQ(split(SplitPattern::kP50k, c.text), c.p50k) << c.text;
  }
}

TEST(SplitTest, PiecesCoverTextIncludingIllFormedBytes) {
  const std::string text = std::string("ab\xff\xc3(cd\x80 \xe2\x82", 12) + "x'\xf0\x9f";
  for (SplitPattern pattern : {SplitPattern::kO200k, SplitPattern::kCl100k, SplitPattern::kP50k}) {
    SCOPED_TRACE("pattern " + std::to_string(static_cast<int>(pattern)));
    std::string joined;
    for (std::string_view p : split_pieces(pattern, text)) {
      EXPECT_FALSE(p.empty());
      joined += p;
    }
    EXPECT_EQ(joined, text);
    EXPECT_TRUE(split_pieces(pattern, "").empty());
  }
}

// Random text weighted towards the shapes the ASCII shortcut takes, with every ASCII byte
// possible and, in `mixed`, characters past ASCII that can extend or end a run (letters of both
// cases, a mark, spaces, numbers, a long s that folds to s, ill-formed bytes).
std::string random_text(std::mt19937_64& rng, size_t len, bool mixed) {
  static const std::vector<std::string> kPast = {
      "\u00e9",   "\u00c9",     "\u0301", "\u00a0", "\u2028", "\u3000", "\u00b2",
      "\u0663",   "\u017f",     "\u02b0", "\u4e2d", "\u01c5", "\xff",   "\xc3",
      "\xe2\x82", "\U0001F600", "\u0436", "\u0416", "\u00df", "\u0101"};
  static const std::string kCommon = "aeioustrnlSTAEIO0123456789 \n'";
  static const std::string kContraction = "'sStTrRvVmMlLdDeE\r\t/";
  std::string out;
  while (out.size() < len) {
    const unsigned r = rng() % 100;
    if (r < 50) {
      out += kCommon[rng() % kCommon.size()];
    } else if (r < 60) {
      out += static_cast<char>('a' + rng() % 26);
    } else if (r < 65) {
      out += static_cast<char>('A' + rng() % 26);
    } else if (r < 72) {
      out += std::string(1 + rng() % 4, rng() % 3 == 0 ? '\n' : ' ');
    } else if (r < 80) {
      out += kContraction[rng() % kContraction.size()];
    } else if (r < 92 || !mixed) {
      out += static_cast<char>(rng() % 128);
    } else {
      out += kPast[rng() % kPast.size()];
    }
  }
  return out;
}

TEST(SplitTest, AsciiShortcutsMatchGeneralScans) {
  using PieceEnd = size_t (*)(const unsigned char*, size_t, size_t);
  const std::vector<std::pair<PieceEnd, PieceEnd>> scanners = {
      {o200k_piece_end, o200k_piece_end_general}, {cl100k_piece_end, cl100k_piece_end_general}};
  std::mt19937_64 rng(15);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random_text(rng, 1 + rng() % 80, round % 2 == 1);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    // Every offset, not only piece starts: the counters may start anywhere a piece can.
    for (size_t k = 0; k < scanners.size(); ++k) {
      for (size_t i = 0; i < text.size(); ++i) {
        ASSERT_EQ(scanners[k].first(s, text.size(), i), scanners[k].second(s, text.size(), i))
            << "scanner " << k << ", offset " << i << " of \"" << text << "\"";
      }
    }
  }
}

}  // namespace
}  // namespace wisp::bpe
