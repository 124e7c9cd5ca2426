// Byte-pair encodings: counting the tokens of a text under one of the four published
// encodings (split into pieces by the encoding's pattern, then byte-pair merging per piece).
//
// Merging starts from single bytes and repeatedly joins the adjacent pair whose joined bytes
// have the lowest rank (the leftmost on ties) until no adjacent pair joins to a token; a
// piece that is itself a token, or one byte long, is one token. Short pieces take the lowest
// of 16 pair keys with no branch per part, middle ones the lowest of the lowest of each block
// of 16 parts, long ones a bucket queue by rank over a linked list, which gives the same
// merges in O(n) steps for repetitive text and never quadratic time.
// Joins of two tokens are remembered per thread by the pair of ranks (in text of rare words,
// only those that form a token where the piece is mostly ASCII). A character of two or
// three bytes that no token can join partly to its neighbours (see CharParts) starts as one
// part instead of one per byte, which gives the same merges with a half to a third as many;
// so does a pair of bytes that merging joins before anything else in a piece mostly of ASCII
// (see PairParts).
// The counts of merged pieces up to 240 bytes are remembered per thread with their bytes, so
// a word seen again costs a hash and a compare; a long text also remembers its own for the
// one count (more different words than the per-thread cache keeps), and stops asking the
// per-thread cache once that answers few of its pieces.
//
// Thread-safety: an encoding is immutable; count() may run on any number of threads at once
// (long pieces use per-thread scratch space). The four process-wide encodings are built on
// first use behind a one-time initialisation.
// Failure: counting never fails. Building an encoding whose compiled-in table is malformed
// ends with InternalFailure "<name> init: <reason>" (the published tables never cause it).
#ifndef WISP_TOKENIZER_BPE_H_
#define WISP_TOKENIZER_BPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/bpe_table.h"
#include "tokenizer/split.h"

namespace wisp::bpe {

// The hazards of parts that may start whole (see CharParts and PairParts): per part, the
// tokens that would join it partly to the bytes around it, and which bytes just before and
// just after it (by their low six bits) any of them needs there, so that most places rule
// them all out by those two bytes alone.
class PartHazards {
 public:
  struct Hazard {
    const unsigned char* bytes;  // the token's bytes (in the table)
    uint32_t len;
    int32_t offset;  // where it would start, relative to the part
  };

  // Keeps the hazards found for a part of n bytes as one group; returns the group's index.
  uint32_t add(const std::vector<Hazard>& found, size_t n);

  // Whether none of group g's hazards lies over the text p[0, n) around the part at
  // p[i, i + len).
  [[gnu::always_inline]] bool clear(const unsigned char* p, size_t n, size_t i, size_t len,
                                    uint32_t g) const {
    const Group& group = groups_[g];
    const bool before = i > 0 && (group.before >> (p[i - 1] & 63) & 1) != 0;
    const bool after = i + len < n && (group.after >> (p[i + len] & 63) & 1) != 0;
    return !(before || after) || none_over(p, n, i, group);
  }

  size_t groups() const { return groups_.size(); }

  // Hazards per part at most; a part with more never starts whole.
  static constexpr size_t kMax = 8;

 private:
  struct Group {
    uint64_t before = 0;
    uint64_t after = 0;
    uint32_t first = 0;
    uint32_t count = 0;
  };

  bool none_over(const unsigned char* p, size_t n, size_t i, const Group& g) const;

  std::vector<Group> groups_;
  std::vector<Hazard> hazards_;
};

// The characters of two or three bytes that merging may take as one part from the start, with
// their ranks. Take a character c whose bytes are a token, and R the highest rank among the
// merges that form c from its bytes alone. Its hazards are the tokens of rank R or below that
// would join a partial run of c's bytes to bytes around it (a token ending in a proper prefix
// of c, or starting with a proper suffix) or join c whole to its neighbours (a longer token
// starting or ending with c). Where none of c's hazards lies over the text at that place,
// merging forms c before any of its bytes, or c itself, joins anything outside it (every such
// join ranks above R), so starting from c whole makes the same merges minus c's own. A space
// and a character of two bytes whose bytes are a token start whole in the same way where
// merging starts (only the tokens after them are hazards there): most words of the scripts
// of such characters are pieces of that kind.
//
// Built from a table's tokens at first use (a few milliseconds); immutable afterwards.
class CharParts {
 public:
  explicit CharParts(const BpeTable& table);
  CharParts(const CharParts&) = delete;
  CharParts& operator=(const CharParts&) = delete;

  // The rank of the character at p[i] (i < n, p[i] >= 0x80) of the piece p[0, n), and its
  // length, when it may start whole there; kNoRank otherwise.
  [[gnu::always_inline]] uint32_t at(const unsigned char* p, size_t n, size_t i,
                                     size_t* len) const {
    const unsigned char a = p[i];
    size_t cp;
    if (a >= 0xC2 && a <= 0xDF) {
      if (n - i < 2 || (p[i + 1] & 0xC0) != 0x80) return kNoRank;
      *len = 2;
      cp = (size_t{a & 0x1Fu} << 6) | (p[i + 1] & 0x3Fu);
    } else if (a >= 0xE0 && a <= 0xEF) {
      if (n - i < 3 || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return kNoRank;
      // Overlong forms and surrogates are no characters (and never in the map).
      if ((a == 0xE0 && p[i + 1] < 0xA0) || (a == 0xED && p[i + 1] >= 0xA0)) return kNoRank;
      *len = 3;
      cp = (size_t{a & 0x0Fu} << 12) | (size_t{p[i + 1] & 0x3Fu} << 6) | (p[i + 2] & 0x3Fu);
    } else {
      return kNoRank;
    }
    const uint32_t entry = entry_[cp];
    if (entry == kNoRank || (entry & kHasHazards) == 0) return entry;
    if (!hazards_.clear(p, n, i, *len, hazards_at_[cp])) return kNoRank;
    return entry & ~kHasHazards;
  }

  // The rank of the space and character of two bytes that start p[0, n) (p[0] == ' ', n >= 3),
  // with *len 3, when merging may start from them as one part; kNoRank otherwise. The same
  // reasoning as for a character, with nothing before them.
  uint32_t at_space_start(const unsigned char* p, size_t n, size_t* len) const {
    const unsigned char a = p[1];
    if (a < 0xC2 || a > 0xDF || (p[2] & 0xC0) != 0x80) return kNoRank;
    const size_t cp = (size_t{a & 0x1Fu} << 6) | (p[2] & 0x3Fu);
    const uint32_t entry = space_entry_[cp];
    if (entry == kNoRank) return kNoRank;
    *len = 3;
    if ((entry & kHasHazards) == 0) return entry;
    if (!hazards_.clear(p, n, 0, 3, space_hazards_at_[cp])) return kNoRank;
    return entry & ~kHasHazards;
  }

  // Number of characters that may start whole somewhere.
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kHasHazards = uint32_t{1} << 31;

  std::vector<uint32_t> entry_;             // by code point below U+10000: rank | kHasHazards
  std::vector<uint32_t> hazards_at_;        // by code point: its group in hazards_
  std::vector<uint32_t> space_entry_;       // by code point below U+0800: rank | kHasHazards
  std::vector<uint32_t> space_hazards_at_;  // by code point: its group in hazards_
  PartHazards hazards_;
  size_t size_ = 0;
};

// The pairs of bytes that merging may take as one part from the start. Take a token "ab" of
// two bytes and rank R at p[i, i + 2). Merging from bytes forms it from a and b before either
// joins anything else where the pair before it ranks above R, the pair after it at or above
// R (the same token further right merges later), and none of its hazards lies over the text
// there: the longer tokens of rank R or below that end with a, start with b, or hold "ab".
// Then nothing joins to "ab" before it has formed (such a join would be a hazard), so
// starting from it whole makes the same merges minus its own. In words that are no token,
// such pairs make about a third of the merges (fewer steps of the merging loop).
//
// Built from a table's tokens at first use (about a millisecond); immutable afterwards. The
// table must outlive it.
class PairParts {
 public:
  explicit PairParts(const BpeTable& table);
  PairParts(const PairParts&) = delete;
  PairParts& operator=(const PairParts&) = delete;

  // Whether the pair p[i, i + 2) of the piece p[0, n) (i + 2 <= n), a token ranked below the
  // pair of bytes before it and at or below the one after it, may start whole there.
  bool starts_whole(const unsigned char* p, size_t n, size_t i) const {
    const uint16_t e = entry_[(size_t{p[i]} << 8) | p[i + 1]];
    if (e == kNever) return false;
    return e == kAlways || hazards_.clear(p, n, i, 2, e - kFirstGroup);
  }

  // The rank of the pair p[i, i + 2) of the piece p[0, n) (i + 2 <= n) under the table these
  // were built from, when it may start whole there; kNoRank otherwise.
  uint32_t at(const unsigned char* p, size_t n, size_t i) const {
    const uint32_t rank = table_->pair_rank(p[i], p[i + 1]);
    const uint32_t before = i > 0 ? table_->pair_rank(p[i - 1], p[i]) : kNoRank;
    const uint32_t after = n - i > 2 ? table_->pair_rank(p[i + 1], p[i + 2]) : kNoRank;
    return rank < before && rank <= after && starts_whole(p, n, i) ? rank : kNoRank;
  }

  // Number of pairs that may start whole somewhere.
  size_t size() const { return size_; }

 private:
  // A pair's entry: it never starts whole, it always may (it has no hazards), or its hazards
  // are group (entry - kFirstGroup) of hazards_.
  static constexpr uint16_t kNever = 0;
  static constexpr uint16_t kAlways = 1;
  static constexpr uint16_t kFirstGroup = 2;

  const BpeTable* table_;        // the table these were built from, which outlives them
  std::vector<uint16_t> entry_;  // by pair (first byte << 8 | second byte)
  PartHazards hazards_;
  size_t size_ = 0;
};

class BytePairEncoding {
 public:
  BytePairEncoding(std::string name, BpeTable table, SplitPattern pattern)
      : name_(std::move(name)), table_(table), pattern_(pattern) {
    table_.build_filter();
  }
  BytePairEncoding(const BytePairEncoding&) = delete;
  BytePairEncoding& operator=(const BytePairEncoding&) = delete;

  const std::string& name() const { return name_; }
  const BpeTable& table() const { return table_; }
  SplitPattern pattern() const { return pattern_; }

  // Number of tokens of the text's ordinary encoding (special tokens are plain text).
  uint64_t count(std::string_view text) const;

  // count(text) when that is below `limit`; otherwise some number of at least `limit`, with
  // counting stopped there (for comparisons that only need to know which text is cheaper).
  uint64_t count_up_to(std::string_view text, uint64_t limit) const;

  // Number of pieces the split pattern cuts the text into when that is below `limit`;
  // otherwise some number of at least `limit`. Every piece is at least one token, so this is
  // a lower bound of count(text) at a fraction of its cost (no merging).
  uint64_t pieces_up_to(std::string_view text, uint64_t limit) const;

  // Number of tokens of one piece (n >= 1).
  size_t count_piece(const unsigned char* p, size_t n) const;

  // The characters and the pairs of bytes that start whole, built on first use.
  const CharParts& char_parts() const;
  const PairParts& pair_parts() const;

 private:
  std::string name_;
  BpeTable table_;
  SplitPattern pattern_;
  mutable std::once_flag chars_once_;
  mutable std::unique_ptr<const CharParts> chars_;
  mutable std::once_flag pairs_once_;
  mutable std::unique_ptr<const PairParts> pairs_;
};

// The process-wide encoding of that id, built on first use.
std::shared_ptr<const BytePairEncoding> shared_encoding(EncodingId id);

// The id of an encoding name ("o200k_base", "cl100k_base", "p50k_base", "r50k_base").
std::optional<EncodingId> encoding_id(std::string_view name);
std::string_view encoding_name(EncodingId id);

// Pieces that merging starts from this many parts or fewer are merged through one block of
// pair keys, longer ones up to 255 bytes through the lowest keys of blocks of 16 parts on the
// stack, and longer ones still through the bucket queue.
inline constexpr size_t kShortPiece = 16;

// The merge strategies, exposed so tests can hold them against each other (each takes any
// length; the plain scan, the simplest, is the reference). Each returns the number of tokens and,
// when starts is given, fills it with the start of every token. With chars or pairs given, the
// characters and pairs they name start whole; without, every part starts as one byte.
size_t merge_short(const BpeTable& table, const unsigned char* p, size_t n,
                   std::vector<size_t>* starts = nullptr, const CharParts* chars = nullptr,
                   const PairParts* pairs = nullptr);
size_t merge_small(const BpeTable& table, const unsigned char* p, size_t n,
                   std::vector<size_t>* starts = nullptr, const CharParts* chars = nullptr,
                   const PairParts* pairs = nullptr);
size_t merge_middle(const BpeTable& table, const unsigned char* p, size_t n,
                    std::vector<size_t>* starts = nullptr, const CharParts* chars = nullptr,
                    const PairParts* pairs = nullptr);
size_t merge_long(const BpeTable& table, const unsigned char* p, size_t n,
                  std::vector<size_t>* starts = nullptr, const CharParts* chars = nullptr,
                  const PairParts* pairs = nullptr);

}  // namespace wisp::bpe

#endif  // WISP_TOKENIZER_BPE_H_
