#include "tokenizer/bpe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace wisp::bpe {
namespace {

const EncodingId kAll[] = {EncodingId::kO200k, EncodingId::kCl100k, EncodingId::kP50k,
                           EncodingId::kR50k};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The count of `text` as every piece merged afresh by the plain long-piece merge.
uint64_t merged_piece_count(const BytePairEncoding& e, std::string_view text) {
  uint64_t count = 0;
  for (std::string_view piece : split_pieces(e.pattern(), text)) {
    count += merge_long(e.table(), bytes(piece), piece.size());
  }
  return count;
}

TEST(BpeTableTest, BuiltInTablesHoldThePublishedTokens) {
  struct Expect {
    EncodingId id;
    uint32_t tokens;
    uint32_t ranks;
    uint32_t hello;
    uint32_t space_world;
  };
  // Ranks of "hello" and " world" as the reference tokenizer has them.
  const Expect expects[] = {{EncodingId::kO200k, 199998, 199998, 24912, 2375},
                            {EncodingId::kCl100k, 100256, 100256, 15339, 1917},
                            {EncodingId::kP50k, 50280, 50281, 31373, 995},
                            {EncodingId::kR50k, 50256, 50256, 31373, 995}};
  for (const Expect& e : expects) {
    SCOPED_TRACE(std::string(encoding_name(e.id)));
    const BpeTable& t = shared_encoding(e.id)->table();
    EXPECT_EQ(t.token_count(), e.tokens);
    EXPECT_EQ(t.rank_count(), e.ranks);
    EXPECT_EQ(t.max_token_len(), 128u);
    EXPECT_EQ(t.rank_of(bytes("hello"), 5), e.hello);
    EXPECT_EQ(t.rank_of(bytes(" world"), 6), e.space_world);
    EXPECT_EQ(t.rank_of(bytes("<|endoftext|>"), 13), kNoRank);
    // Every rank's bytes find that rank again; every byte is a token.
    uint32_t present = 0;
    for (uint32_t r = 0; r < t.rank_count(); ++r) {
      const std::string_view tok = t.token(r);
      if (tok.empty()) continue;
      ++present;
      ASSERT_EQ(t.rank_of(bytes(tok), tok.size()), r);
      if (tok.size() == 2) {
        ASSERT_EQ(t.pair_rank(bytes(tok)[0], bytes(tok)[1]), r);
      }
    }
    EXPECT_EQ(present, e.tokens);
    for (int b = 0; b < 256; ++b) {
      const unsigned char c = static_cast<unsigned char>(b);
      EXPECT_EQ(t.rank_of(&c, 1), t.byte_rank(c));
    }
  }
  // p50k_base skips rank 50256.
  EXPECT_TRUE(shared_encoding(EncodingId::kP50k)->table().token(50256).empty());
}

// The filter in front of the slots lets every token through (the test above) and turns most
// other byte strings away; a table without it lets everything through.
TEST(BpeTableTest, FilterTurnsAwayMostNonTokens) {
  std::mt19937_64 rng(17);
  for (EncodingId id : kAll) {
    SCOPED_TRACE(std::string(encoding_name(id)));
    const BpeTable& t = shared_encoding(id)->table();
    int passed = 0;
    for (int i = 0; i < 10000; ++i) {
      unsigned char s[12];
      for (unsigned char& c : s) c = static_cast<unsigned char>(rng());
      const size_t n = 4 + rng() % 8;
      passed += t.may_hold(bpe_hash(s, n)) ? 1 : 0;
    }
    EXPECT_LT(passed, 300);
  }
  std::string error;
  const std::optional<BpeTable> bare =
      BpeTable::open(internal::builtin_blob(EncodingId::kO200k), 0, &error);
  ASSERT_TRUE(bare.has_value()) << error;
  EXPECT_TRUE(bare->may_hold(0x1234));
}

TEST(BpeTableTest, MalformedBlobIsReported) {
  std::string error;
  EXPECT_FALSE(BpeTable::open({}, 0, &error));
  EXPECT_EQ(error, "token table blob is truncated");
  const std::span<const unsigned char> good = internal::builtin_blob(EncodingId::kR50k);
  std::vector<unsigned char> copy(good.begin(), good.end());
  EXPECT_TRUE(BpeTable::open(copy, 0, &error));
  EXPECT_FALSE(BpeTable::open(std::span(copy).first(copy.size() - 64), 0, &error));
  EXPECT_EQ(error, "token table blob has an inconsistent header");
  copy[0] ^= 1;
  EXPECT_FALSE(BpeTable::open(copy, 0, &error));
  EXPECT_EQ(error, "token table blob has a wrong magic number or version");
}

TEST(BpeTableTest, SharedEncodingsAreBuiltOnce) {
  for (EncodingId id : kAll) {
    SCOPED_TRACE(std::string(encoding_name(id)));
    EXPECT_EQ(shared_encoding(id).get(), shared_encoding(id).get());
    EXPECT_EQ(encoding_id(encoding_name(id)), id);
    EXPECT_EQ(shared_encoding(id)->name(), encoding_name(id));
  }
  EXPECT_FALSE(encoding_id("gpt2").has_value());
}

// The plain scan, the one block of short pieces, the blocks of the middle pieces and the
// bucket queue must make the same merges: same token boundaries.
TEST(BpeMergeTest, ScanBlocksAndQueueGiveTheSameTokens) {
  std::mt19937 rng(12345);
  for (EncodingId id : kAll) {
    SCOPED_TRACE(std::string(encoding_name(id)));
    const BpeTable& t = shared_encoding(id)->table();
    std::vector<std::string> pieces;
    // Concatenations of random tokens (these reach merges whose joins rank below their parts).
    std::uniform_int_distribution<uint32_t> rank(0, t.rank_count() - 1);
    for (int i = 0; i < 404; ++i) {
      std::string s;
      // A few long ones keep more than a thousand ranks waiting at once.
      const int parts = i < 200   ? 1 + static_cast<int>(rng() % 4)
                        : i < 400 ? 1 + static_cast<int>(rng() % 40)
                                  : 600;
      for (int k = 0; k < parts; ++k) s += t.token(rank(rng));
      pieces.push_back(s);
    }
    // Small alphabets (many repeated pairs) and runs.
    for (const std::string alphabet : {"ab", "aab ", "etaoin", "\xe6\xbc\xa2\xe5\xad\x97"}) {
      for (int i = 0; i < 100; ++i) {
        std::string s;
        const int n = 1 + static_cast<int>(rng() % 300);
        for (int k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
        pieces.push_back(s);
      }
    }
    pieces.push_back(std::string(5000, 'a'));
    pieces.push_back(std::string(4099, ' '));
    std::vector<size_t> scan;
    std::vector<size_t> block;
    std::vector<size_t> blocks;
    std::vector<size_t> queue;
    for (const std::string& s : pieces) {
      const size_t a = merge_short(t, bytes(s), s.size(), &scan);
      const size_t d = merge_small(t, bytes(s), s.size(), &block);
      const size_t b = merge_middle(t, bytes(s), s.size(), &blocks);
      const size_t c = merge_long(t, bytes(s), s.size(), &queue);
      ASSERT_EQ(scan, block) << s;
      ASSERT_EQ(scan, blocks) << s;
      ASSERT_EQ(scan, queue) << s;
      ASSERT_EQ(a, d);
      ASSERT_EQ(a, b);
      ASSERT_EQ(a, c);
      ASSERT_EQ(a, scan.size());
    }
  }
}

// Starting from whole characters and pairs of bytes must make exactly the merges that starting
// from bytes makes, under every strategy: random text of scripts whose characters have hazards
// (tokens that join a partial character to its neighbours, such as " \xd0" or "\xd0\xbe\xd0"),
// random tokens glued together, and a few ill-formed bytes, also after a space.
TEST(BpeMergeTest, WholeCharactersMakeTheSameMerges) {
  std::mt19937 rng(2026);
  const std::pair<char32_t, char32_t> scripts[] = {
      {0x400, 0x4FF},   {0xE00, 0xE7F},   {0x600, 0x6FF},   {0x4E00, 0x4FFF},
      {0x3040, 0x30FF}, {0xC0, 0x24F},    {0x900, 0x97F},   {0x10A0, 0x10FF},
      {0x370, 0x3FF},   {0xAC00, 0xAC80}, {0x2000, 0x206F}, {0x20, 0x7E}};
  auto append = [](std::string& s, char32_t c) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (EncodingId id : kAll) {
    SCOPED_TRACE(std::string(encoding_name(id)));
    const auto e = shared_encoding(id);
    const BpeTable& t = e->table();
    const CharParts& chars = e->char_parts();
    const PairParts& pairs = e->pair_parts();
    EXPECT_GT(chars.size(), 100u);
    EXPECT_GT(pairs.size(), 100u);
    std::vector<std::string> pieces;
    std::uniform_int_distribution<uint32_t> rank(0, t.rank_count() - 1);
    for (int i = 0; i < 1500; ++i) {
      std::string s;
      const size_t n = 1 + rng() % (i % 10 == 0 ? 400 : 40);
      const auto [lo, hi] = scripts[rng() % std::size(scripts)];
      const auto [lo2, hi2] = scripts[rng() % std::size(scripts)];
      for (size_t k = 0; k < n; ++k) {
        const uint32_t r = rng() % 20;
        if (r == 0) {
          s += ' ';
        } else if (r == 1) {
          s += t.token(rank(rng));
        } else if (r == 2) {
          s += static_cast<char>(0x80 + rng() % 0x80);  // a lone byte beyond ASCII
        } else if (r < 6) {
          append(s, lo2 + rng() % (hi2 - lo2 + 1));
        } else {
          append(s, lo + rng() % (hi - lo + 1));
        }
      }
      pieces.push_back(s);
    }
    // The same after a space, as words start: a space and a character may start whole there.
    for (size_t i = 0; i < 800; ++i) pieces.push_back(" " + pieces[i]);
    std::vector<size_t> bytewise;
    std::vector<size_t> whole;
    const std::pair<const CharParts*, const PairParts*> starting[] = {
        {&chars, nullptr}, {nullptr, &pairs}, {&chars, &pairs}};
    for (const std::string& s : pieces) {
      const size_t want = merge_short(t, bytes(s), s.size(), &bytewise);
      for (const auto& [c, w] : starting) {
        ASSERT_EQ(merge_short(t, bytes(s), s.size(), &whole, c, w), want) << s;
        ASSERT_EQ(whole, bytewise) << s;
        ASSERT_EQ(merge_small(t, bytes(s), s.size(), &whole, c, w), want) << s;
        ASSERT_EQ(whole, bytewise) << s;
        ASSERT_EQ(merge_middle(t, bytes(s), s.size(), &whole, c, w), want) << s;
        ASSERT_EQ(whole, bytewise) << s;
        ASSERT_EQ(merge_long(t, bytes(s), s.size(), &whole, c, w), want) << s;
        ASSERT_EQ(whole, bytewise) << s;
      }
      ASSERT_EQ(e->count_piece(bytes(s), s.size()), want) << s;
    }
  }
}

// A space and a character of two bytes start whole at the start of a piece only where no
// token joins past them first: pieces that put every such token right after them (a token
// starting with the space and character, with a character after a space, or with a
// continuation byte after a space and a lead byte) merge as from bytes.
TEST(BpeMergeTest, SpaceAndCharacterStartWholeOnlyWithoutHazards) {
  for (EncodingId id : kAll) {
    SCOPED_TRACE(std::string(encoding_name(id)));
    const auto e = shared_encoding(id);
    const BpeTable& t = e->table();
    const CharParts& chars = e->char_parts();
    std::vector<size_t> bytewise;
    std::vector<size_t> whole;
    for (uint32_t r = 0; r < t.rank_count(); ++r) {
      const std::string token(t.token(r));
      if (token.size() < 2) continue;
      const auto u0 = static_cast<unsigned char>(token[0]);
      const auto u1 = static_cast<unsigned char>(token[1]);
      std::vector<std::string> pieces;
      if (u0 == ' ' && u1 >= 0xC2 && u1 <= 0xDF) pieces.push_back(token);
      if (u0 >= 0xC2 && u0 <= 0xDF) pieces.push_back(" " + token);
      if (u0 >= 0x80 && u0 <= 0xBF) {
        for (int lead = 0xC2; lead <= 0xDF; ++lead) {
          pieces.push_back(" " + std::string(1, static_cast<char>(lead)) + token);
        }
      }
      for (const std::string& s : pieces) {
        const size_t want = merge_short(t, bytes(s), s.size(), &bytewise);
        ASSERT_EQ(merge_small(t, bytes(s), s.size(), &whole, &chars), want) << s;
        ASSERT_EQ(whole, bytewise) << s;
        ASSERT_EQ(merge_long(t, bytes(s), s.size(), &whole, &chars), want) << s;
        ASSERT_EQ(whole, bytewise) << s;
      }
    }
  }
}

// A pair of bytes starts whole only where no token joins one of its bytes elsewhere first:
// pieces glued from tokens of the ranks where pairs start whole (so that their hazards, longer
// tokens of low rank, lie over the text at every offset), alone and with a byte either side.
TEST(BpeMergeTest, PairsStartWholeOnlyWithoutHazards) {
  std::mt19937 rng(16);
  for (EncodingId id : kAll) {
    SCOPED_TRACE(std::string(encoding_name(id)));
    const auto e = shared_encoding(id);
    const BpeTable& t = e->table();
    const PairParts& pairs = e->pair_parts();
    std::uniform_int_distribution<uint32_t> rank(0,
                                                 std::min<uint32_t>(t.rank_count(), 1 << 14) - 1);
    std::vector<size_t> bytewise;
    std::vector<size_t> whole;
    for (int i = 0; i < 30000; ++i) {
      std::string s;
      const int parts = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < parts; ++k) s += t.token(rank(rng));
      if (i % 3 == 1) s = static_cast<char>(rng() % 256) + s;
      if (i % 3 == 2) s += static_cast<char>(rng() % 256);
      if (s.empty()) continue;
      const size_t want = merge_short(t, bytes(s), s.size(), &bytewise);
      ASSERT_EQ(merge_small(t, bytes(s), s.size(), &whole, nullptr, &pairs), want) << s;
      ASSERT_EQ(whole, bytewise) << s;
      ASSERT_EQ(merge_long(t, bytes(s), s.size(), &whole, nullptr, &pairs), want) << s;
      ASSERT_EQ(whole, bytewise) << s;
    }
  }
}

// Text is UTF-8 in this system, but ill-formed bytes must still count without harm: every
// piece gives at least one and at most one token per byte.
TEST(BpeMergeTest, ArbitraryBytesCountWithinBounds) {
  std::mt19937 rng(99);
  for (EncodingId id : kAll) {
    SCOPED_TRACE(std::string(encoding_name(id)));
    const auto e = shared_encoding(id);
    for (int i = 0; i < 200; ++i) {
      std::string s(1 + rng() % 700, '\0');
      for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? 0x80 + rng() % 64 : rng() % 256);
      const uint64_t tokens = e->count(s);
      EXPECT_GE(tokens, 1u);
      EXPECT_LE(tokens, s.size());
    }
  }
}

TEST(BpeMergeTest, PieceCounts) {
  const auto e = shared_encoding(EncodingId::kO200k);
  EXPECT_EQ(e->count(""), 0u);
  EXPECT_EQ(e->count("hello world"), 2u);
  EXPECT_EQ(e->count("<|endoftext|>"), 7u);  // special tokens are ordinary text
  EXPECT_EQ(e->count(std::string(1000, 'a')), 125u);
  EXPECT_EQ(e->count(std::string(1 << 20, 'a')), (1u << 20) / 8);
  EXPECT_EQ(merge_short(e->table(), bytes(""), 0), 0u);
  EXPECT_EQ(merge_long(e->table(), bytes(""), 0), 0u);
}

// Counts of pieces seen before are remembered per thread: a text counted again, under the
// four encodings in turn (the same bytes under another table), with words around the lengths
// where remembering changes its storage or stops, counts as merging its pieces afresh does.
TEST(BpeMergeTest, RememberedPiecesCountAsMerged) {
  std::mt19937 rng(31);
  const std::string letters[] = {"\u0434", "\u043e", "\u043c", "\u0456", "\u00e9", "a",
                                 "\u0e01", "\u0e32", "\u4e2d", "\u6587", "'",      "z"};
  std::vector<std::string> words;
  for (size_t len : {3, 4, 15, 16, 17, 46, 47, 48, 49, 50, 128, 238, 239, 240, 241, 242, 300}) {
    for (int k = 0; k < 6; ++k) {
      std::string w = " ";
      while (w.size() < len) w += letters[rng() % std::size(letters)];
      words.push_back(w);
    }
  }
  std::string text;
  for (int i = 0; i < 2000; ++i) text += words[rng() % words.size()];
  for (int round = 0; round < 3; ++round) {
    for (EncodingId id : kAll) {
      SCOPED_TRACE(std::string(encoding_name(id)));
      const auto e = shared_encoding(id);
      const uint64_t want = merged_piece_count(*e, text);
      ASSERT_EQ(e->count(text), want);
    }
  }
}

// A long text also remembers its own merged pieces for the one count, and once the per-thread
// cache answers few of them, its own alone: with more different words than that cache holds,
// each seen again far apart (and some sharing their hash slots), it counts as merging every
// piece afresh, bounded counts included.
TEST(BpeMergeTest, LongTextOfManyDifferentWordsCountsAsMerged) {
  std::mt19937 rng(47);
  const std::string letters[] = {"\u0434", "\u043e", "\u043c", "\u0456", "\u00e9", "a",
                                 "\u0e01", "\u0e32", "\u4e2d", "\u0628", "z",      "\u00df"};
  std::vector<std::string> words;
  for (int i = 0; i < 40000; ++i) {
    std::string w = " ";
    const size_t len = 3 + rng() % 40;
    while (w.size() < len) w += letters[rng() % std::size(letters)];
    words.push_back(w);
  }
  std::string text;
  for (int i = 0; i < 120000; ++i) text += words[rng() % words.size()];
  for (EncodingId id : {EncodingId::kO200k, EncodingId::kCl100k}) {
    SCOPED_TRACE(std::string(encoding_name(id)));
    const auto e = shared_encoding(id);
    const uint64_t want = merged_piece_count(*e, text);
    ASSERT_EQ(e->count(text), want);
    ASSERT_EQ(e->count_up_to(text, want + 1), want);
    ASSERT_GE(e->count_up_to(text, want / 2), want / 2);
  }
}

// A bounded count is the exact count below the limit and at least the limit otherwise.
TEST(BpeMergeTest, CountUpToStopsAtTheLimit) {
  std::mt19937 rng(5);
  const std::string words[] = {"alpha", " beta", "\n", "  ", "\u00e9t\u00e9", "42", ",", "\"x\":"};
  for (EncodingId id : kAll) {
    const auto e = shared_encoding(id);
    for (int i = 0; i < 100; ++i) {
      std::string s;
      for (int w = static_cast<int>(rng() % 60); w > 0; --w) s += words[rng() % std::size(words)];
      const uint64_t full = e->count(s);
      for (uint64_t limit : {uint64_t{0}, uint64_t{1}, full / 2, full, full + 1, UINT64_MAX}) {
        const uint64_t bounded = e->count_up_to(s, limit);
        if (full < limit) {
          EXPECT_EQ(bounded, full) << s << " " << limit;
        } else {
          EXPECT_GE(bounded, limit) << s << " " << limit;
          EXPECT_LE(bounded, full) << s << " " << limit;
        }
      }
    }
  }
}

// The pieces are those the split gives, never more than the tokens, and a bounded search
// keeps the bounded count's promise.
TEST(BpeMergeTest, PiecesBoundTheCountFromBelow) {
  std::mt19937 rng(9);
  const std::string words[] = {"alpha", " beta",  "\n", "  ",   "\u00e9t\u00e9", "12345",
                               ",",     "\"x\":", "'s", "\xff", " \U0001F680"};
  for (EncodingId id : kAll) {
    const auto e = shared_encoding(id);
    for (int i = 0; i < 100; ++i) {
      std::string s;
      for (int w = static_cast<int>(rng() % 60); w > 0; --w) s += words[rng() % std::size(words)];
      const uint64_t pieces = split_pieces(e->pattern(), s).size();
      EXPECT_EQ(e->pieces_up_to(s, UINT64_MAX), pieces) << s;
      EXPECT_LE(pieces, e->count(s)) << s;
      for (uint64_t limit : {uint64_t{0}, uint64_t{1}, pieces / 2, pieces, pieces + 1}) {
        const uint64_t bounded = e->pieces_up_to(s, limit);
        if (pieces < limit) {
          EXPECT_EQ(bounded, pieces) << s << " " << limit;
        } else {
          EXPECT_GE(bounded, limit) << s << " " << limit;
          EXPECT_LE(bounded, pieces) << s << " " << limit;
        }
      }
    }
  }
}

}  // namespace
}  // namespace wisp::bpe
