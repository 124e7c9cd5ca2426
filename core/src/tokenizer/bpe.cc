#include "tokenizer/bpe.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <mutex>

#include "util/failure.h"

namespace wisp::bpe {
namespace {

// Remembers the rank of joined token pairs, per thread. Two parts are always tokens, so the
// ranks of the two fix the joined bytes; text asks for the same joins again and again, and a
// hit here saves a hash of the bytes and a walk into the large token table. An entry packs
// the table tag (2 bits), both ranks (20 bits each) and the answer (20 bits, all ones for
// "no token") into 64 bits.
class JoinCache {
 public:
  JoinCache() { entries_.fill(~uint64_t{0}); }

  template <typename Lookup>
  [[gnu::always_inline]] uint32_t get(uint32_t tag, uint32_t left, uint32_t right, Lookup lookup) {
    const uint64_t key = (uint64_t{tag} << 40) | (uint64_t{left} << 20) | right;
    const size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
    const uint64_t entry = entries_[slot];
    if ((entry >> 20) == key) {
      const uint32_t rank = static_cast<uint32_t>(entry & kRankMask);
      return rank == kRankMask ? kNoRank : rank;
    }
    const uint32_t rank = lookup();
    if (rank != kNoRank) {
      entries_[slot] = (key << 20) | rank;
    } else if (remember_no_token_) {
      entries_[slot] = (key << 20) | kRankMask;
    }
    return rank;
  }

  // Whether get() remembers joins that form no token (the answers are the same either way).
  void remember_no_token(bool remember) { remember_no_token_ = remember; }

 private:
  static constexpr unsigned kBits = 15;
  static constexpr uint64_t kRankMask = (uint64_t{1} << 20) - 1;
  std::array<uint64_t, size_t{1} << kBits> entries_;
  bool remember_no_token_ = true;
};

JoinCache& thread_join_cache() {
  thread_local JoinCache cache;
  return cache;
}

// Remembers, per thread, the counts of pieces that took merging. Text repeats its words: a
// few thousand distinct pieces make up most of a natural text or a source file, and a hit
// costs a hash and a compare of the bytes instead of the merges. An entry keeps the piece's
// bytes, so a hit is exact; a miss only overwrites one slot.
class PieceCache {
 public:
  static constexpr size_t kShortBytes = 48;
  static constexpr size_t kLongBytes = 240;  // longer pieces are not remembered

  PieceCache() : short_(size_t{1} << kShortBits), long_(size_t{1} << kLongBits) {}

  // The count of the piece p[0, n) (3 <= n <= kLongBytes, h its bpe_hash) under the table
  // tagged `tag`, or 0 when not remembered.
  size_t find(uint8_t tag, const unsigned char* p, size_t n, uint64_t h) const {
    return n <= kShortBytes ? find_in(short_, kShortBits, tag, p, n, h)
                            : find_in(long_, kLongBits, tag, p, n, h);
  }

  // Starts loading the slot that find() and keep() would use.
  void prefetch(uint8_t tag, size_t n, uint64_t h) const {
    if (n <= kShortBytes) {
      __builtin_prefetch(&short_[slot_of(kShortBits, tag, h)]);
    } else {
      __builtin_prefetch(&long_[slot_of(kLongBits, tag, h)]);
    }
  }

  void keep(uint8_t tag, const unsigned char* p, size_t n, uint64_t h, size_t count) {
    if (n <= kShortBytes) {
      keep_in(short_, kShortBits, tag, p, n, h, count);
    } else {
      keep_in(long_, kLongBits, tag, p, n, h, count);
    }
  }

 private:
  static constexpr unsigned kShortBits = 12;
  static constexpr unsigned kLongBits = 9;

  // One cache line for a short piece, four for a long one.
  template <size_t kBytes>
  struct Slot {
    uint64_t hash = 0;
    uint32_t count = 0;  // 0 while empty
    uint16_t len = 0;
    uint8_t tag = 0;
    unsigned char bytes[kBytes];
  };

  static size_t slot_of(unsigned bits, uint8_t tag, uint64_t h) {
    return static_cast<size_t>((h + tag * 0x9E3779B97F4A7C15ull) >> (64 - bits));
  }

  template <size_t kBytes>
  static size_t find_in(const std::vector<Slot<kBytes>>& slots, unsigned bits, uint8_t tag,
                        const unsigned char* p, size_t n, uint64_t h) {
    const Slot<kBytes>& s = slots[slot_of(bits, tag, h)];
    if (s.hash != h || s.len != n || s.tag != tag || !internal::bytes_equal(s.bytes, p, n)) {
      return 0;
    }
    return s.count;
  }

  template <size_t kBytes>
  static void keep_in(std::vector<Slot<kBytes>>& slots, unsigned bits, uint8_t tag,
                      const unsigned char* p, size_t n, uint64_t h, size_t count) {
    Slot<kBytes>& s = slots[slot_of(bits, tag, h)];
    s.hash = h;
    s.count = static_cast<uint32_t>(count);
    s.len = static_cast<uint16_t>(n);
    s.tag = tag;
    std::memcpy(s.bytes, p, n);
  }

  std::vector<Slot<kShortBytes>> short_;
  std::vector<Slot<kLongBytes>> long_;
};

PieceCache& thread_piece_cache() {
  thread_local PieceCache cache;
  return cache;
}

// Remembers the counts of the merged pieces of one long text, for that count only, by where
// each first occurs in it: text of rare words (inflected, compound, misspelt) still repeats
// many of its pieces, but more different ones than the per-thread cache holds between two
// repeats. A slot keeps no bytes (a hit compares with the piece's first place), and the slots
// grow with the pieces kept, so text of common words, which the per-thread cache answers,
// allocates little.
class TextPieces {
 public:
  // Texts this long or longer (and below 4 GiB) are counted with one.
  static constexpr size_t kMinText = size_t{64} << 10;

  explicit TextPieces(const unsigned char* text) : text_(text) {}

  // As PieceCache::find() for a piece of the text.
  size_t find(const unsigned char* p, size_t n, uint64_t h) const {
    if (slots_.empty()) return 0;
    const Slot& s = slots_[slot_of(h)];
    if (s.check != check_of(h) || s.len != n || !internal::bytes_equal(text_ + s.at, p, n)) {
      return 0;
    }
    return s.count;
  }

  void prefetch(uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(h)]);
  }

  // Whether the per-thread cache is still worth asking: once it has answered fewer than one
  // in four of a stretch of pieces, the text is of rare words, and those would only push out
  // what earlier calls left there (through one more slot per piece in the cache); the text's
  // own counts then answer alone.
  bool asks_thread_cache() const { return asks_thread_cache_; }

  void asked_thread_cache(bool answered) {
    answered_ += answered ? 1 : 0;
    if (++asked_ < kStretch) return;
    asks_thread_cache_ = 4 * answered_ >= kStretch;
    asked_ = 0;
    answered_ = 0;
  }

  void keep(const unsigned char* p, size_t n, uint64_t h, size_t count) {
    if (2 * ++kept_ > slots_.size() && slots_.size() < kMaxSlots) grow();
    put(Slot{check_of(h), static_cast<uint32_t>(p - text_), static_cast<uint16_t>(n),
             static_cast<uint16_t>(count)});
  }

 private:
  static constexpr unsigned kFirstBits = 10;
  static constexpr unsigned kMaxBits = 16;
  static constexpr size_t kStretch = 4096;
  static constexpr size_t kMaxSlots = size_t{1} << kMaxBits;

  struct Slot {
    uint32_t check = 0;  // the high half of the hash; its top bits pick the slot
    uint32_t at = 0;
    uint16_t len = 0;  // 0 while empty
    uint16_t count = 0;
  };

  static uint32_t check_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  size_t slot_of(uint64_t h) const { return check_of(h) >> (32 - bits_); }

  void put(const Slot& s) { slots_[s.check >> (32 - bits_)] = s; }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    bits_ = old.empty() ? kFirstBits : bits_ + 1;
    slots_.resize(size_t{1} << bits_);
    for (const Slot& s : old) {
      if (s.len != 0) put(s);
    }
  }

  const unsigned char* text_;
  unsigned bits_ = 0;
  size_t kept_ = 0;
  std::vector<Slot> slots_;
  bool asks_thread_cache_ = true;
  size_t asked_ = 0;
  size_t answered_ = 0;
};

// Rank of the tokens `left` (bytes [a, b)) and `right` (bytes [b, c)) joined.
[[gnu::always_inline]] inline uint32_t join_rank(const BpeTable& table, JoinCache& cache,
                                                 const unsigned char* p, size_t a, size_t c,
                                                 uint32_t left, uint32_t right) {
  if (c - a > table.max_token_len()) return kNoRank;
  return cache.get(table.tag(), left, right, [&] { return table.rank_of(p + a, c - a); });
}

// ---------------------------------------------------------------------------------------------
// Plain scan: the parts live in small arrays; each round finds the lowest pair rank (leftmost
// on ties), merges, and recomputes the two pairs that touch the merged part.

// The characters and pairs of bytes that may start whole (either may be null: none).
struct Whole {
  const CharParts* chars = nullptr;
  const PairParts* pairs = nullptr;
};

// The rank of the whole character (or space and character) that may start at p[i] (i < n)
// under `chars`, with *len set to its length; kNoRank when none does (*len then undefined).
[[gnu::always_inline]] inline uint32_t whole_char(const CharParts& chars, const unsigned char* p,
                                                  size_t n, size_t i, size_t* len) {
  if (p[i] >= 0x80) {
    const uint32_t rank = chars.at(p, n, i, len);
    if (rank != kNoRank) return rank;
  }
  if (i == 0 && p[0] == ' ' && n >= 3) return chars.at_space_start(p, n, len);
  return kNoRank;
}

// The part starting at p[i] (i < n): a whole character or pair of bytes where `whole` lets it
// start whole, else one byte. Sets *len to its length and returns its rank.
[[gnu::always_inline]] inline uint32_t first_part(const BpeTable& table, Whole whole,
                                                  const unsigned char* p, size_t n, size_t i,
                                                  size_t* len) {
  if (whole.chars != nullptr) {
    const uint32_t rank = whole_char(*whole.chars, p, n, i, len);
    if (rank != kNoRank) return rank;
  }
  if (whole.pairs != nullptr && n - i >= 2) {
    const uint32_t rank = whole.pairs->at(p, n, i);
    if (rank != kNoRank) {
      *len = 2;
      return rank;
    }
  }
  *len = 1;
  return table.byte_rank(p[i]);
}

// first_parts() where pairs of bytes may start whole: the same parts as first_part() gives,
// with the rank of each pair of bytes looked up once (`before` is the rank of the pair of bytes
// that ends at p[i]).
template <typename Index>
[[gnu::noinline]] size_t paired_first_parts(const BpeTable& table, Whole whole,
                                            const unsigned char* p, size_t n, Index* start,
                                            uint32_t* token) {
  size_t m = 0;
  size_t i = 0;
  uint32_t before = kNoRank;
  while (i < n) {
    start[m] = static_cast<Index>(i);
    if (whole.chars != nullptr && (p[i] >= 0x80 || (i == 0 && p[0] == ' '))) {
      size_t len = 1;
      const uint32_t rank = whole_char(*whole.chars, p, n, i, &len);
      if (rank != kNoRank) {
        token[m++] = rank;
        i += len;
        before = i < n ? table.pair_rank(p[i - 1], p[i]) : kNoRank;
        continue;
      }
    }
    if (n - i >= 2) {
      const uint32_t rank = table.pair_rank(p[i], p[i + 1]);
      if (rank < before) {
        const uint32_t after = n - i > 2 ? table.pair_rank(p[i + 1], p[i + 2]) : kNoRank;
        if (rank <= after && whole.pairs->starts_whole(p, n, i)) {
          token[m++] = rank;
          i += 2;
          before = after;
          continue;
        }
      }
      before = rank;
    }
    token[m++] = table.byte_rank(p[i]);
    ++i;
  }
  start[m] = static_cast<Index>(n);
  return m;
}

// Fills start[0, m] with the starts of the parts merging begins with (then n) and token[0, m)
// with their ranks; returns m.
template <typename Index>
[[gnu::always_inline]] inline size_t first_parts(const BpeTable& table, Whole whole,
                                                 const unsigned char* p, size_t n, Index* start,
                                                 uint32_t* token) {
  if (whole.pairs != nullptr) return paired_first_parts(table, whole, p, n, start, token);
  size_t m = 0;
  for (size_t i = 0; i < n;) {
    size_t len = 1;
    start[m] = static_cast<Index>(i);
    token[m++] = first_part(table, whole, p, n, i, &len);
    i += len;
  }
  start[m] = static_cast<Index>(n);
  return m;
}

// Rank of the parts [a, b) and [b, c) joined, as merging begins.
inline uint32_t first_join(const BpeTable& table, JoinCache& cache, const unsigned char* p,
                           size_t a, size_t c, uint32_t left, uint32_t right) {
  if (c - a == 2) return table.pair_rank(p[a], p[a + 1]);
  return join_rank(table, cache, p, a, c, left, right);
}

// The scan over the first parts that start and token hold (first of them, then the end).
template <typename Index>
size_t scan_parts(const BpeTable& table, JoinCache& cache, const unsigned char* p, size_t first,
                  Index* start, uint32_t* rank, uint32_t* token, std::vector<size_t>* starts) {
  for (size_t i = 0; i + 1 < first; ++i) {
    rank[i] = first_join(table, cache, p, start[i], start[i + 2], token[i], token[i + 1]);
  }
  rank[first - 1] = kNoRank;
  rank[first] = kNoRank;
  token[first] = kNoRank;
  size_t m = first + 1;  // parts plus the end sentinel
  for (;;) {
    uint32_t best = kNoRank;
    size_t at = 0;
    for (size_t i = 0; i + 1 < m; ++i) {
      if (rank[i] < best) {
        best = rank[i];
        at = i;
      }
    }
    if (best == kNoRank) break;
    // Parts at and at+1 become the token `best`; part at+1 leaves the arrays below.
    if (at > 0) {
      rank[at - 1] = join_rank(table, cache, p, start[at - 1], start[at + 2], token[at - 1], best);
    }
    rank[at] = at + 3 < m
                   ? join_rank(table, cache, p, start[at], start[at + 3], best, token[at + 2])
                   : kNoRank;
    token[at] = best;
    for (size_t i = at + 1; i + 1 < m; ++i) {
      start[i] = start[i + 1];
      rank[i] = rank[i + 1];
      token[i] = token[i + 1];
    }
    --m;
  }
  if (starts != nullptr) starts->assign(start, start + m - 1);
  return m - 1;
}

template <typename Index>
size_t merge_scan(const BpeTable& table, JoinCache& cache, Whole whole, const unsigned char* p,
                  size_t n, Index* start, uint32_t* rank, uint32_t* token,
                  std::vector<size_t>* starts) {
  const size_t first = first_parts(table, whole, p, n, start, token);
  return scan_parts(table, cache, p, first, start, rank, token, starts);
}

// ---------------------------------------------------------------------------------------------
// Middle pieces (up to 255 bytes).

inline constexpr size_t kMiddlePiece = 255;

// The merges over the m first parts that start and first_token hold (then the end), in fixed
// arrays by part: key[i] is part i's pair rank and index
// (rank << 8 | i; kNoKey while it has no pair, or once absorbed), so the lowest key is the
// lowest rank, leftmost on ties. Each block of 16 keys keeps its lowest: a merge refreshes
// the blocks of the keys it changed, and the next merge is the lowest of the blocks' lowest,
// both by fixed trees of comparisons with no branch per part.
inline int32_t lowest8(const int32_t* key) {
  std::array<int32_t, 4> a;
  for (size_t i = 0; i < 4; ++i) a[i] = std::min(key[i], key[i + 4]);
  for (size_t i = 0; i < 2; ++i) a[i] = std::min(a[i], a[i + 2]);
  return std::min(a[0], a[1]);
}

inline int32_t lowest16(const int32_t* key) {
  std::array<int32_t, 8> a;
  for (size_t i = 0; i < 8; ++i) a[i] = std::min(key[i], key[i + 8]);
  return lowest8(a.data());
}

static_assert(internal::kBlobRankBits + 8 < 31);

constexpr int32_t kNoKey = INT32_MAX;

inline int32_t key_of(uint32_t rank, size_t i) {
  return rank == kNoRank ? kNoKey : static_cast<int32_t>(rank << 8 | i);
}

// Fills the first pair keys and the part links of m first parts, for the block merges below.
inline void link_first_parts(const BpeTable& table, JoinCache& cache, const unsigned char* p,
                             const uint8_t* start, const uint32_t* token, size_t m, int32_t* key,
                             uint8_t* next, uint8_t* prev) {
  for (size_t i = 0; i + 1 < m; ++i) {
    key[i] = key_of(first_join(table, cache, p, start[i], start[i + 2], token[i], token[i + 1]), i);
    next[i] = static_cast<uint8_t>(i + 1);
    prev[i + 1] = static_cast<uint8_t>(i);
  }
  next[m - 1] = static_cast<uint8_t>(m);
}

size_t block_parts(const BpeTable& table, JoinCache& cache, const unsigned char* p,
                   const uint8_t* start, const uint32_t* first_token, size_t m,
                   std::vector<size_t>* starts) {
  std::array<int32_t, kMiddlePiece + 1> key;
  std::array<int32_t, 16> block;
  std::array<uint32_t, kMiddlePiece + 1> token;
  std::array<uint8_t, kMiddlePiece + 1> next;
  std::array<uint8_t, kMiddlePiece + 1> prev;
  const size_t blocks = (m + 15) / 16;
  std::fill(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(blocks * 16), kNoKey);
  block.fill(kNoKey);
  std::copy(first_token, first_token + m, token.begin());
  link_first_parts(table, cache, p, start, token.data(), m, key.data(), next.data(), prev.data());
  for (size_t b = 0; b < blocks; ++b) block[b] = lowest16(key.data() + 16 * b);
  size_t parts = m;
  for (;;) {
    const int32_t low = lowest16(block.data());
    if (low == kNoKey) break;
    const uint32_t best = static_cast<uint32_t>(low) >> 8;
    const size_t at = static_cast<size_t>(low & 0xFF);
    // Part `at` absorbs the next part; the first part is never absorbed, so a part past the
    // first has a live one before it.
    const size_t gone = next[at];
    const size_t after = next[gone];
    token[at] = best;
    next[at] = static_cast<uint8_t>(after);
    key[gone] = kNoKey;
    --parts;
    if (after < m) prev[after] = static_cast<uint8_t>(at);
    key[at] =
        after < m
            ? key_of(join_rank(table, cache, p, start[at], start[next[after]], best, token[after]),
                     at)
            : kNoKey;
    size_t before_block = at >> 4;
    if (at > 0) {
      const size_t before = prev[at];
      key[before] = key_of(
          join_rank(table, cache, p, start[before], start[after], token[before], best), before);
      before_block = before >> 4;
    }
    block[at >> 4] = lowest16(key.data() + (at & ~size_t{15}));
    if ((gone >> 4) != (at >> 4)) block[gone >> 4] = lowest16(key.data() + (gone & ~size_t{15}));
    if (before_block != (at >> 4)) block[before_block] = lowest16(key.data() + 16 * before_block);
  }
  if (starts != nullptr) {
    starts->clear();
    for (size_t i = 0; i < m; i = next[i]) starts->push_back(start[i]);
  }
  return parts;
}

// The merges over m <= kShortPiece first parts, as block_parts with its one block: no array
// moves when a part is absorbed and no branch per part to find the lowest pair, which the
// plain scan pays on every merge.
template <size_t kWidth>
size_t small_parts(const BpeTable& table, JoinCache& cache, const unsigned char* p,
                   const uint8_t* start, uint32_t* token, size_t m, std::vector<size_t>* starts) {
  static_assert(kWidth == 8 || kWidth == 16);
  alignas(16) std::array<int32_t, kWidth> key;
  std::array<uint8_t, kShortPiece> next;
  std::array<uint8_t, kShortPiece> prev;
  key.fill(kNoKey);
  link_first_parts(table, cache, p, start, token, m, key.data(), next.data(), prev.data());
  size_t parts = m;
  for (;;) {
    const int32_t low = kWidth == 8 ? lowest8(key.data()) : lowest16(key.data());
    if (low == kNoKey) break;
    const uint32_t best = static_cast<uint32_t>(low) >> 8;
    const size_t at = static_cast<size_t>(low & 0xFF);
    const size_t gone = next[at];
    const size_t after = next[gone];
    token[at] = best;
    next[at] = static_cast<uint8_t>(after);
    key[gone] = kNoKey;
    --parts;
    if (after < m) {
      prev[after] = static_cast<uint8_t>(at);
      key[at] =
          key_of(join_rank(table, cache, p, start[at], start[next[after]], best, token[after]), at);
    } else {
      key[at] = kNoKey;
    }
    if (at > 0) {
      const size_t before = prev[at];
      key[before] = key_of(
          join_rank(table, cache, p, start[before], start[after], token[before], best), before);
    }
  }
  if (starts != nullptr) {
    starts->clear();
    for (size_t i = 0; i < m; i = next[i]) starts->push_back(start[i]);
  }
  return parts;
}

size_t merge_blocks(const BpeTable& table, JoinCache& cache, Whole whole, const unsigned char* p,
                    size_t n, std::vector<size_t>* starts) {
  std::array<uint8_t, kMiddlePiece + 1> first;
  std::array<uint32_t, kMiddlePiece + 1> first_token;
  const size_t m = first_parts(table, whole, p, n, first.data(), first_token.data());
  return block_parts(table, cache, p, first.data(), first_token.data(), m, starts);
}

// ---------------------------------------------------------------------------------------------
// Long pieces: the parts form a linked list over byte positions; every pair (part, next part)
// whose joined bytes are a token sits in the bucket of its rank. The lowest non-empty bucket
// comes from a two-level bitmap; inside a bucket the leftmost position comes first. Entries
// are invalidated lazily: an entry counts only while its part is alive with that pair rank
// (a pair's bytes only grow, so its rank never returns to an earlier value).
//
// A bucket filled in increasing position order (the usual case: merges sweep left to right)
// is a plain queue; the first push out of order turns it into a min-heap.

template <typename Index>
struct Bucket {
  std::vector<Index> items;
  size_t head = 0;
  bool heap = false;
};

template <typename Index>
class RankQueue {
 public:
  void reset(uint32_t rank_count) {
    if (bucket_of_.size() < rank_count) {
      bucket_of_.assign(rank_count, kNoRank);
      bits0_.assign((rank_count + 63) / 64, 0);
      bits1_.assign((bits0_.size() + 63) / 64, 0);
    }
    if (dirty_) {
      std::fill(bucket_of_.begin(), bucket_of_.end(), kNoRank);
      std::fill(bits0_.begin(), bits0_.end(), 0);
      std::fill(bits1_.begin(), bits1_.end(), 0);
      for (Bucket<Index>& b : buckets_) release_storage(b);
      free_.clear();
      for (uint32_t i = 0; i < buckets_.size(); ++i) free_.push_back(i);
    }
    dirty_ = true;  // until drain() empties every bucket
  }

  // Every bucket is empty again. A piece that needed many buckets at once leaves no large
  // storage behind on the thread.
  void drained() {
    dirty_ = false;
    if (buckets_.size() > 1024) {
      std::vector<Bucket<Index>>().swap(buckets_);
      std::vector<uint32_t>().swap(free_);
    }
  }

  [[gnu::always_inline]] void push(uint32_t rank, Index pos) {
    uint32_t b = bucket_of_[rank];
    if (b == kNoRank) b = open_bucket(rank);
    Bucket<Index>& k = buckets_[b];
    if (!k.heap && (k.head == k.items.size() || pos > k.items.back())) {
      k.items.push_back(pos);
      return;
    }
    push_out_of_order(k, pos);
  }

  // The bucket of a rank with a non-empty bucket.
  uint32_t bucket_of(uint32_t rank) const { return bucket_of_[rank]; }

  // Takes the leftmost position of bucket b into *pos; false when that emptied the bucket
  // (then release it).
  [[gnu::always_inline]] bool pop(uint32_t b, Index* pos) {
    Bucket<Index>& k = buckets_[b];
    if (!k.heap) {
      *pos = k.items[k.head++];
      return k.head != k.items.size();
    }
    std::pop_heap(k.items.begin(), k.items.end(), std::greater<>());
    *pos = k.items.back();
    k.items.pop_back();
    return !k.items.empty();
  }

  void release(uint32_t rank, uint32_t b) {
    Bucket<Index>& k = buckets_[b];
    k.items.clear();
    k.head = 0;
    k.heap = false;
    if (k.items.capacity() > 4096) release_storage(k);
    free_.push_back(b);
    bucket_of_[rank] = kNoRank;
    bits0_[rank >> 6] &= ~(uint64_t{1} << (rank & 63));
    if (bits0_[rank >> 6] == 0) bits1_[rank >> 12] &= ~(uint64_t{1} << ((rank >> 6) & 63));
  }

  // Lowest rank >= from with a non-empty bucket, or kNoRank.
  uint32_t next_rank(uint32_t from) const {
    size_t w = from >> 6;
    if (w >= bits0_.size()) return kNoRank;
    uint64_t m = bits0_[w] & (~uint64_t{0} << (from & 63));
    if (m != 0) return static_cast<uint32_t>((w << 6) + std::countr_zero(m));
    ++w;
    size_t w1 = w >> 6;
    if (w1 >= bits1_.size()) return kNoRank;
    uint64_t m1 = (w & 63) != 0 ? bits1_[w1] & (~uint64_t{0} << (w & 63)) : bits1_[w1];
    while (m1 == 0) {
      if (++w1 >= bits1_.size()) return kNoRank;
      m1 = bits1_[w1];
    }
    const size_t word = (w1 << 6) + std::countr_zero(m1);
    return static_cast<uint32_t>((word << 6) + std::countr_zero(bits0_[word]));
  }

 private:
  uint32_t open_bucket(uint32_t rank) {
    if (free_.empty()) {
      free_.push_back(static_cast<uint32_t>(buckets_.size()));
      buckets_.emplace_back();
    }
    const uint32_t b = free_.back();
    free_.pop_back();
    bucket_of_[rank] = b;
    bits0_[rank >> 6] |= uint64_t{1} << (rank & 63);
    bits1_[rank >> 12] |= uint64_t{1} << ((rank >> 6) & 63);
    return b;
  }

  static void push_out_of_order(Bucket<Index>& k, Index pos) {
    if (!k.heap) {
      k.items.erase(k.items.begin(), k.items.begin() + static_cast<std::ptrdiff_t>(k.head));
      k.head = 0;
      k.heap = true;
      std::make_heap(k.items.begin(), k.items.end(), std::greater<>());
    }
    k.items.push_back(pos);
    std::push_heap(k.items.begin(), k.items.end(), std::greater<>());
  }

  static void release_storage(Bucket<Index>& b) {
    std::vector<Index>().swap(b.items);
    b.head = 0;
    b.heap = false;
  }

  std::vector<uint32_t> bucket_of_;
  std::vector<uint64_t> bits0_;
  std::vector<uint64_t> bits1_;
  std::vector<Bucket<Index>> buckets_;
  std::vector<uint32_t> free_;
  bool dirty_ = false;
};

template <typename Index>
struct Node {
  Index next;      // start of the next part (n at the end)
  Index prev;      // start of the previous part
  uint32_t token;  // rank of this part's bytes
  uint32_t pair;   // rank of this part joined with the next, kNoRank if none or dead
};

template <typename Index>
size_t merge_queue(const BpeTable& table, JoinCache& cache, RankQueue<Index>& queue, Whole whole,
                   const unsigned char* p, size_t n, std::vector<size_t>* starts) {
  queue.reset(table.rank_count());

  std::vector<Node<Index>> node(n);
  size_t first = 0;
  size_t before = 0;
  for (size_t i = 0; i < n;) {
    size_t len = 1;
    node[i].token = first_part(table, whole, p, n, i, &len);
    node[i].next = static_cast<Index>(i + len);
    node[i].prev = static_cast<Index>(i > 0 ? before : i - 1);
    node[i].pair = kNoRank;
    if (i > 0) {
      node[before].pair =
          first_join(table, cache, p, before, i + len, node[before].token, node[i].token);
      if (node[before].pair != kNoRank) queue.push(node[before].pair, static_cast<Index>(before));
    }
    ++first;
    before = i;
    i += len;
  }
  // Rank of the parts at a and b (= next of a) joined; c is the end of part b.
  auto join = [&](size_t a, size_t b, size_t c) -> uint32_t {
    return join_rank(table, cache, p, a, c, node[a].token, node[b].token);
  };

  size_t parts = first;
  uint32_t current = queue.next_rank(0);
  while (current != kNoRank) {
    // Drain the lowest bucket left to right while no join ranks below it.
    const uint32_t b = queue.bucket_of(current);
    uint32_t lowest = kNoRank;
    for (;;) {
      Index popped;
      const bool more = queue.pop(b, &popped);
      const size_t at = popped;
      if (node[at].pair == current) {
        // Part `at` absorbs the next part.
        const size_t gone = node[at].next;
        const size_t after = node[gone].next;
        node[at].token = current;
        node[at].next = static_cast<Index>(after);
        node[gone].pair = kNoRank;
        if (after < n) node[after].prev = static_cast<Index>(at);
        --parts;
        node[at].pair = after < n ? join(at, after, node[after].next) : kNoRank;
        if (node[at].pair != kNoRank) {
          queue.push(node[at].pair, static_cast<Index>(at));
          lowest = std::min(lowest, node[at].pair);
        }
        if (at > 0) {
          const size_t before = node[at].prev;
          node[before].pair = join(before, at, after);
          if (node[before].pair != kNoRank) {
            queue.push(node[before].pair, static_cast<Index>(before));
            lowest = std::min(lowest, node[before].pair);
          }
        }
      }
      if (!more) {
        queue.release(current, b);
        break;
      }
      // A join may rank below the bucket in hand: the tables do not guarantee a joined token
      // a higher rank than its parts. Its bucket goes first.
      if (lowest < current) break;
    }
    current = lowest < current ? lowest : queue.next_rank(current);
  }
  queue.drained();
  if (starts != nullptr) {
    starts->clear();
    for (size_t i = 0; i < n; i = node[i].next) starts->push_back(i);
  }
  return parts;
}

size_t merge_queue_any(const BpeTable& table, JoinCache& cache, Whole whole, const unsigned char* p,
                       size_t n, std::vector<size_t>* starts) {
  if (n < UINT32_MAX) {
    thread_local RankQueue<uint32_t> queue;
    return merge_queue(table, cache, queue, whole, p, n, starts);
  }
  RankQueue<uint64_t> queue;  // pieces of 4 GiB and more
  return merge_queue(table, cache, queue, whole, p, n, starts);
}

// Number of bytes beyond ASCII in p[0, n): per eight bytes, their top bits summed by one
// multiplication (the build may not assume a popcount instruction).
size_t high_bytes(const unsigned char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  size_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) count += (((internal::load64(p + i) >> 7) & kOnes) * kOnes) >> 56;
  for (; i < n; ++i) count += p[i] >> 7;
  return count;
}

// Tokens of a piece of three bytes or more that is no token, by merging; `rare_words` tells a
// piece of a text of rare words (one that no longer asks the per-thread cache).
size_t merge_count(const BytePairEncoding& encoding, JoinCache& cache, const unsigned char* p,
                   size_t n, bool rare_words) {
  const BpeTable& table = encoding.table();
  // Only a piece with characters beyond ASCII needs (and builds, on first use) the map of
  // whole characters. Pairs of bytes start whole in pieces mostly of ASCII: where most bytes
  // are past it, whole characters already save those merges, and looking for pairs there
  // would cost more than it saves.
  const size_t high = high_bytes(p, n);
  const Whole whole{high != 0 ? &encoding.char_parts() : nullptr,
                    2 * high < n ? &encoding.pair_parts() : nullptr};
  // In text of rare words, the joins in pieces mostly of ASCII that form no token are seldom
  // asked again before they are pushed out, and remembering them costs more than asking the
  // token table's filter again; the joins of other scripts recur, and are kept.
  cache.remember_no_token(!rare_words || 2 * high >= n);
  if (n <= kMiddlePiece) {
    // The strategy goes by the number of parts merging starts from.
    std::array<uint8_t, kMiddlePiece + 1> start;
    std::array<uint32_t, kMiddlePiece + 1> token;
    const size_t m = first_parts(table, whole, p, n, start.data(), token.data());
    if (m <= kShortPiece) {
      return m <= 8 ? small_parts<8>(table, cache, p, start.data(), token.data(), m, nullptr)
                    : small_parts<16>(table, cache, p, start.data(), token.data(), m, nullptr);
    }
    return block_parts(table, cache, p, start.data(), token.data(), m, nullptr);
  }
  return merge_queue_any(table, cache, whole, p, n, nullptr);
}

// Whether the pieces of n bytes go through the hash of their bytes (the token table's and the
// remembered counts' look-ups).
constexpr bool hashed_piece(size_t n) { return n >= 3 && n <= PieceCache::kLongBytes; }

// Tokens of a piece of three bytes or more that is no token of up to kLongBytes, or of any
// piece longer than that; h is bpe_hash(p, n) where hashed_piece(n).
[[gnu::noinline]] size_t count_rare_piece(const BytePairEncoding& encoding, JoinCache& cache,
                                          PieceCache& pieces, TextPieces* text,
                                          const unsigned char* p, size_t n, uint64_t h) {
  const BpeTable& table = encoding.table();
  if (n > PieceCache::kLongBytes) {
    return table.rank_of(p, n) != kNoRank
               ? 1
               : merge_count(encoding, cache, p, n, text != nullptr && !text->asks_thread_cache());
  }
  if (text != nullptr && !text->asks_thread_cache()) {
    size_t count = text->find(p, n, h);
    if (count == 0) {
      count = merge_count(encoding, cache, p, n, true);
      text->keep(p, n, h, count);
    }
    return count;
  }
  size_t count = pieces.find(table.tag(), p, n, h);
  if (text != nullptr) {
    text->asked_thread_cache(count != 0);
    if (count == 0) count = text->find(p, n, h);
  }
  if (count == 0) {
    count = merge_count(encoding, cache, p, n, false);
    pieces.keep(table.tag(), p, n, h, count);
    if (text != nullptr) text->keep(p, n, h, count);
  }
  return count;
}

// Tokens of one piece (n >= 1) by the cheapest exact route; h is bpe_hash(p, n) where
// hashed_piece(n). Most pieces are a token or two bytes: those are answered here, in the
// caller's loop, and the rest out of line.
[[gnu::always_inline]] inline size_t count_piece_with(const BytePairEncoding& encoding,
                                                      JoinCache& cache, PieceCache& pieces,
                                                      TextPieces* text, const unsigned char* p,
                                                      size_t n, uint64_t h) {
  const BpeTable& table = encoding.table();
  if (n <= 2) return n == 1 || table.pair_rank(p[0], p[1]) != kNoRank ? 1 : 2;
  if (n <= PieceCache::kLongBytes && n <= table.max_token_len() &&
      table.rank_of_hashed(p, n, h) != kNoRank) {
    return 1;
  }
  return count_rare_piece(encoding, cache, pieces, text, p, n, h);
}

}  // namespace

size_t merge_short(const BpeTable& table, const unsigned char* p, size_t n,
                   std::vector<size_t>* starts, const CharParts* chars, const PairParts* pairs) {
  if (n == 0) {
    if (starts != nullptr) starts->clear();
    return 0;
  }
  std::vector<size_t> start(n + 1);
  std::vector<uint32_t> rank(n + 1);
  std::vector<uint32_t> token(n + 1);
  return merge_scan(table, thread_join_cache(), Whole{chars, pairs}, p, n, start.data(),
                    rank.data(), token.data(), starts);
}

size_t merge_small(const BpeTable& table, const unsigned char* p, size_t n,
                   std::vector<size_t>* starts, const CharParts* chars, const PairParts* pairs) {
  if (n == 0 || n > kMiddlePiece) return merge_short(table, p, n, starts, chars, pairs);
  std::array<uint8_t, kMiddlePiece + 1> start;
  std::array<uint32_t, kMiddlePiece + 1> token;
  const size_t m = first_parts(table, Whole{chars, pairs}, p, n, start.data(), token.data());
  if (m > kShortPiece) return merge_middle(table, p, n, starts, chars, pairs);
  return m <= 8
             ? small_parts<8>(table, thread_join_cache(), p, start.data(), token.data(), m, starts)
             : small_parts<16>(table, thread_join_cache(), p, start.data(), token.data(), m,
                               starts);
}

size_t merge_middle(const BpeTable& table, const unsigned char* p, size_t n,
                    std::vector<size_t>* starts, const CharParts* chars, const PairParts* pairs) {
  if (n == 0 || n > kMiddlePiece) return merge_short(table, p, n, starts, chars, pairs);
  return merge_blocks(table, thread_join_cache(), Whole{chars, pairs}, p, n, starts);
}

size_t merge_long(const BpeTable& table, const unsigned char* p, size_t n,
                  std::vector<size_t>* starts, const CharParts* chars, const PairParts* pairs) {
  if (n == 0) {
    if (starts != nullptr) starts->clear();
    return 0;
  }
  return merge_queue_any(table, thread_join_cache(), Whole{chars, pairs}, p, n, starts);
}

size_t BytePairEncoding::count_piece(const unsigned char* p, size_t n) const {
  return count_piece_with(*this, thread_join_cache(), thread_piece_cache(), nullptr, p, n,
                          hashed_piece(n) ? bpe_hash(p, n) : 0);
}

const CharParts& BytePairEncoding::char_parts() const {
  std::call_once(chars_once_, [&] { chars_ = std::make_unique<const CharParts>(table_); });
  return *chars_;
}

const PairParts& BytePairEncoding::pair_parts() const {
  std::call_once(pairs_once_, [&] { pairs_ = std::make_unique<const PairParts>(table_); });
  return *pairs_;
}

namespace {

// Pieces are counted one by one, so the running total only grows: counting may stop once it
// reaches `limit`.
template <size_t (*PieceEnd)(const unsigned char*, size_t, size_t)>
uint64_t count_with(const BytePairEncoding& encoding, const unsigned char* s, size_t n,
                    uint64_t limit = UINT64_MAX) {
  JoinCache& cache = thread_join_cache();
  PieceCache& pieces = thread_piece_cache();
  std::optional<TextPieces> text_pieces;
  if (n >= TextPieces::kMinText && n <= UINT32_MAX) text_pieces.emplace(s);
  TextPieces* text = text_pieces ? &*text_pieces : nullptr;
  const BpeTable& table = encoding.table();
  // The next piece is found, and its slots in the token table and among the remembered counts
  // start loading, before the one in hand is counted: for text of rare words those loads come
  // from memory, and so they overlap the merging.
  auto hash_ahead = [&](size_t from, size_t to) -> uint64_t {
    if (!hashed_piece(to - from)) return 0;
    const uint64_t h = bpe_hash(s + from, to - from);
    table.prefetch(h);
    if (text == nullptr || text->asks_thread_cache()) pieces.prefetch(table.tag(), to - from, h);
    if (text != nullptr) text->prefetch(h);
    return h;
  };
  uint64_t total = 0;
  size_t i = 0;
  size_t end = n > 0 ? PieceEnd(s, n, 0) : 0;
  uint64_t h = n > 0 ? hash_ahead(0, end) : 0;
  while (i < n && total < limit) {
    // A piece has at most as many tokens as bytes: while the one in hand cannot reach the
    // limit, the next is sought ahead; otherwise only once it is known to be needed, so that a
    // count stopping at its limit does not scan one more (maybe long) piece.
    const bool ahead = end < n && total + (end - i) < limit;
    size_t next = ahead ? PieceEnd(s, n, end) : n;
    uint64_t next_h = ahead ? hash_ahead(end, next) : 0;
    total += count_piece_with(encoding, cache, pieces, text, s + i, end - i, h);
    if (!ahead && end < n && total < limit) {
      next = PieceEnd(s, n, end);
      next_h = hash_ahead(end, next);
    }
    i = end;
    end = next;
    h = next_h;
  }
  return total;
}

template <size_t (*PieceEnd)(const unsigned char*, size_t, size_t)>
uint64_t pieces_with(const unsigned char* s, size_t n, uint64_t limit) {
  uint64_t pieces = 0;
  for (size_t i = 0; i < n && pieces < limit; ++pieces) i = PieceEnd(s, n, i);
  return pieces;
}

}  // namespace

uint64_t BytePairEncoding::pieces_up_to(std::string_view text, uint64_t limit) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  switch (pattern_) {
    case SplitPattern::kO200k:
      return pieces_with<o200k_piece_end>(s, text.size(), limit);
    case SplitPattern::kCl100k:
      return pieces_with<cl100k_piece_end>(s, text.size(), limit);
    case SplitPattern::kP50k:
      return pieces_with<p50k_piece_end>(s, text.size(), limit);
  }
  return 0;
}

uint64_t BytePairEncoding::count(std::string_view text) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  switch (pattern_) {
    case SplitPattern::kO200k:
      return count_with<o200k_piece_end>(*this, s, text.size());
    case SplitPattern::kCl100k:
      return count_with<cl100k_piece_end>(*this, s, text.size());
    case SplitPattern::kP50k:
      return count_with<p50k_piece_end>(*this, s, text.size());
  }
  return 0;
}

uint64_t BytePairEncoding::count_up_to(std::string_view text, uint64_t limit) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  switch (pattern_) {
    case SplitPattern::kO200k:
      return count_with<o200k_piece_end>(*this, s, text.size(), limit);
    case SplitPattern::kCl100k:
      return count_with<cl100k_piece_end>(*this, s, text.size(), limit);
    case SplitPattern::kP50k:
      return count_with<p50k_piece_end>(*this, s, text.size(), limit);
  }
  return 0;
}

namespace {

// The character of two or three bytes at p[0, n), with its code point and length; false when
// the bytes there are none (a shorter or longer character, or ill-formed bytes).
bool char_at(const unsigned char* p, size_t n, char32_t* cp, size_t* len) {
  const unsigned char a = p[0];
  if (a >= 0xC2 && a <= 0xDF && n >= 2 && (p[1] & 0xC0) == 0x80) {
    *cp = (char32_t{a & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    *len = 2;
    return true;
  }
  if (a >= 0xE0 && a <= 0xEF && n >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
      !(a == 0xE0 && p[1] < 0xA0) && !(a == 0xED && p[1] >= 0xA0)) {
    *cp = (char32_t{a & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    *len = 3;
    return true;
  }
  return false;
}

// The character of two or three bytes that ends p[0, n), as char_at.
bool char_before(const unsigned char* p, size_t n, char32_t* cp, size_t* len) {
  if (n >= 2 && char_at(p + n - 2, 2, cp, len)) return true;
  return n >= 3 && char_at(p + n - 3, 3, cp, len);
}

}  // namespace

uint32_t PartHazards::add(const std::vector<Hazard>& found, size_t n) {
  Group group;
  group.first = static_cast<uint32_t>(hazards_.size());
  group.count = static_cast<uint32_t>(found.size());
  for (const Hazard& h : found) {
    // The byte next to the part: the last before it, or the first after it.
    if (h.offset < 0) {
      group.before |= uint64_t{1} << (h.bytes[-h.offset - 1] & 63);
    } else {
      group.after |= uint64_t{1} << (h.bytes[n - h.offset] & 63);
    }
  }
  groups_.push_back(group);
  hazards_.insert(hazards_.end(), found.begin(), found.end());
  return static_cast<uint32_t>(groups_.size() - 1);
}

bool PartHazards::none_over(const unsigned char* p, size_t n, size_t i, const Group& g) const {
  const Hazard* h = hazards_.data() + g.first;
  for (const Hazard* end = h + g.count; h != end; ++h) {
    if (h->offset < 0 && i < static_cast<size_t>(-h->offset)) continue;
    const size_t from = i + h->offset;
    if (from > n || n - from < h->len) continue;
    if (internal::bytes_equal(p + from, h->bytes, h->len)) return false;
  }
  return true;
}

namespace {

// Lists entries by key, each key's in the order given: each(emit) calls emit(key, entry) for
// every entry (key < keys), the same calls each time. Key k's entries are then
// (*listed)[(*begin)[k], (*begin)[k + 1]).
template <typename Entry, typename Each>
void list_by_key(size_t keys, Each&& each, std::vector<uint32_t>* begin,
                 std::vector<Entry>* listed) {
  std::vector<uint32_t>& b = *begin;
  b.assign(keys + 1, 0);
  each([&](size_t k, const Entry&) { ++b[k + 1]; });
  for (size_t k = 0; k < keys; ++k) b[k + 1] += b[k];
  listed->resize(b[keys]);
  std::vector<uint32_t> fill(b.begin(), b.end() - 1);
  each([&](size_t k, const Entry& e) { (*listed)[fill[k]++] = e; });
}

// Tokens by what they end or start with, each list in rank order: one or two bytes (the
// token longer than that), a whole character of two or three bytes (the token longer), and a
// space with a character of two bytes (the token longer). Only tokens of two bytes or more
// with a byte beyond ASCII at an end, or that start with a space and such a byte, are listed.
struct EdgeTokenIndex {
  enum : size_t {
    kEnds1 = 0,
    kEnds2 = kEnds1 + 256,
    kStarts1 = kEnds2 + 65536,
    kStarts2 = kStarts1 + 256,
    kEndsWith = kStarts2 + 65536,
    kStartsWith = kEndsWith + 0x10000,
    kSpaceStartsWith = kStartsWith + 0x10000,  // a space and a character of two bytes
    kKeys = kSpaceStartsWith + 0x800,
  };
  std::vector<uint32_t> edged;   // the listed tokens, in rank order
  std::vector<uint32_t> begin;   // key k lists listed[begin[k], begin[k + 1])
  std::vector<uint32_t> listed;  // ranks
};

EdgeTokenIndex index_edge_tokens(const BpeTable& table) {
  using K = EdgeTokenIndex;
  auto keys_of = [&](uint32_t r, auto&& emit) {
    const std::string_view token = table.token(r);
    const auto* u = reinterpret_cast<const unsigned char*>(token.data());
    const size_t n = token.size();
    char32_t cp = 0;
    size_t len = 0;
    if (n > 3 && u[0] == ' ' && char_at(u + 1, n - 1, &cp, &len) && len == 2) {
      emit(K::kSpaceStartsWith + cp);
    }
    // A token with ASCII at both ends is under no other key a character asks for (those all
    // end in a lead byte, or start with a continuation byte, or with a character of two or
    // three bytes), and most tokens are such.
    if (n < 2 || (u[0] < 0x80 && u[n - 1] < 0x80)) return;
    emit(K::kEnds1 + u[n - 1]);
    emit(K::kStarts1 + u[0]);
    if (n > 2) {
      emit(K::kEnds2 + ((size_t{u[n - 2]} << 8) | u[n - 1]));
      emit(K::kStarts2 + ((size_t{u[0]} << 8) | u[1]));
    }
    if (char_before(u, n, &cp, &len) && n > len) emit(K::kEndsWith + cp);
    if (char_at(u, n, &cp, &len) && n > len) emit(K::kStartsWith + cp);
  };
  EdgeTokenIndex index;
  for (uint32_t r = 0; r < table.rank_count(); ++r) {
    const std::string_view token = table.token(r);
    const auto* u = reinterpret_cast<const unsigned char*>(token.data());
    if ((token.size() >= 2 && (u[0] >= 0x80 || u[token.size() - 1] >= 0x80)) ||
        (token.size() > 3 && u[0] == ' ' && u[1] >= 0x80)) {
      index.edged.push_back(r);
    }
  }
  list_by_key(
      K::kKeys,
      [&](auto&& emit) {
        for (uint32_t r : index.edged) keys_of(r, [&](size_t k) { emit(k, r); });
      },
      &index.begin, &index.listed);
  return index;
}

}  // namespace

CharParts::CharParts(const BpeTable& table)
    : entry_(0x10000, kNoRank),
      hazards_at_(0x10000, 0),
      space_entry_(0x800, kNoRank),
      space_hazards_at_(0x800, 0) {
  const EdgeTokenIndex index = index_edge_tokens(table);
  using K = EdgeTokenIndex;
  const std::vector<uint32_t>& begin = index.begin;
  const std::vector<uint32_t>& listed = index.listed;
  std::vector<PartHazards::Hazard> found;
  bool too_many = false;
  // Tokens of rank `most` or below under key k, as hazards of a token of n bytes; `inside` is
  // how many of their bytes lie over it (at its start when `before`, else at its end).
  auto collect = [&](size_t k, size_t n, size_t inside, bool before, uint32_t most) {
    for (uint32_t x = begin[k]; x < begin[k + 1] && listed[x] <= most; ++x) {
      const std::string_view t = table.token(listed[x]);
      const int32_t offset =
          before ? -static_cast<int32_t>(t.size() - inside) : static_cast<int32_t>(n - inside);
      if (found.size() == PartHazards::kMax) {
        too_many = true;
        return;
      }
      found.push_back(PartHazards::Hazard{reinterpret_cast<const unsigned char*>(t.data()),
                                          static_cast<uint32_t>(t.size()), offset});
    }
  };
  // The entry of rank r with the hazards found for a token of n bytes; *group_at set when
  // there are any.
  auto entry_of = [&](uint32_t r, size_t n, uint32_t* group_at) {
    if (found.empty()) return r;
    *group_at = hazards_.add(found, n);
    return r | kHasHazards;
  };
  for (uint32_t r : index.edged) {
    const std::string_view token = table.token(r);
    const auto* u = reinterpret_cast<const unsigned char*>(token.data());
    const size_t n = token.size();
    if (n < 2 || n > 3) continue;
    // The highest rank among the merges that form the token from its bytes alone.
    uint32_t most = r;
    if (n == 3) {
      const uint32_t first = std::min(table.pair_rank(u[0], u[1]), table.pair_rank(u[1], u[2]));
      if (first == kNoRank) continue;  // its bytes never join
      most = std::max(most, first);
    }
    found.clear();
    too_many = false;
    char32_t cp = 0;
    size_t len = 0;
    if (char_at(u, n, &cp, &len) && len == n) {
      collect(K::kEnds1 + u[0], n, 1, true, most);
      collect(K::kStarts1 + u[n - 1], n, 1, false, most);
      if (n == 3) {
        collect(K::kEnds2 + ((size_t{u[0]} << 8) | u[1]), n, 2, true, most);
        collect(K::kStarts2 + ((size_t{u[1]} << 8) | u[2]), n, 2, false, most);
      }
      collect(K::kEndsWith + cp, n, n, true, most);
      collect(K::kStartsWith + cp, n, n, false, most);
      if (too_many) continue;
      entry_[cp] = entry_of(r, n, &hazards_at_[cp]);
      ++size_;
    } else if (n == 3 && u[0] == ' ' && char_at(u + 1, 2, &cp, &len)) {
      // A space and a character, where merging starts (nothing before them): only the tokens
      // after them are hazards.
      collect(K::kStarts1 + u[2], n, 1, false, most);
      collect(K::kStarts2 + ((size_t{u[1]} << 8) | u[2]), n, 2, false, most);
      collect(K::kSpaceStartsWith + cp, n, n, false, most);
      if (too_many) continue;
      space_entry_[cp] = entry_of(r, n, &space_hazards_at_[cp]);
    }
  }
}

namespace {

// Pairs of bytes whose token ranks below this may start whole: the hazards of a pair are
// tokens ranked below it, and above this rank any common pair has more than a part may have.
constexpr uint32_t kPairRanks = uint32_t{1} << 14;

// Tokens of three bytes or more ranked below kPairRanks, each list in rank order, with where
// each would start relative to a pair it is a hazard of: by their last byte (a pair starting
// with it), by their first byte (a pair ending with it) and by each pair of bytes they hold.
struct PairHazardIndex {
  enum : size_t { kEnds = 0, kStarts = 256, kHolds = 512, kKeys = kHolds + 65536 };
  struct Entry {
    uint32_t rank;
    int32_t offset;
  };
  std::vector<uint32_t> begin;  // key k lists listed[begin[k], begin[k + 1])
  std::vector<Entry> listed;
};

PairHazardIndex index_pair_hazards(const BpeTable& table, uint32_t ranks) {
  using K = PairHazardIndex;
  auto entries_of = [&](uint32_t r, auto&& emit) {
    const std::string_view token = table.token(r);
    const auto* u = reinterpret_cast<const unsigned char*>(token.data());
    const size_t n = token.size();
    if (n < 3) return;
    emit(K::kEnds + u[n - 1], 1 - static_cast<int32_t>(n));
    emit(K::kStarts + u[0], 1);
    for (size_t k = 0; k + 1 < n; ++k) {
      emit(K::kHolds + ((size_t{u[k]} << 8) | u[k + 1]), -static_cast<int32_t>(k));
    }
  };
  PairHazardIndex index;
  list_by_key(
      K::kKeys,
      [&](auto&& emit) {
        for (uint32_t r = 0; r < ranks; ++r) {
          entries_of(r, [&](size_t k, int32_t offset) { emit(k, K::Entry{r, offset}); });
        }
      },
      &index.begin, &index.listed);
  return index;
}

}  // namespace

PairParts::PairParts(const BpeTable& table) : table_(&table), entry_(0x10000, kNever) {
  // One hazard group at most per pair examined, so every entry fits its 16 bits.
  static_assert(kFirstGroup + kPairRanks <= 0x10000);
  const uint32_t ranks = std::min(table.rank_count(), kPairRanks);
  const PairHazardIndex index = index_pair_hazards(table, ranks);
  using K = PairHazardIndex;
  std::vector<PartHazards::Hazard> found;
  for (uint32_t r = 0; r < ranks; ++r) {
    const std::string_view token = table.token(r);
    if (token.size() != 2) continue;
    const auto a = static_cast<unsigned char>(token[0]);
    const auto b = static_cast<unsigned char>(token[1]);
    found.clear();
    bool too_many = false;
    for (const size_t k : {K::kEnds + a, K::kStarts + b, K::kHolds + ((size_t{a} << 8) | b)}) {
      for (uint32_t x = index.begin[k]; x < index.begin[k + 1] && index.listed[x].rank <= r; ++x) {
        if (found.size() == PartHazards::kMax) {
          too_many = true;
          break;
        }
        const std::string_view t = table.token(index.listed[x].rank);
        found.push_back(PartHazards::Hazard{reinterpret_cast<const unsigned char*>(t.data()),
                                            static_cast<uint32_t>(t.size()),
                                            index.listed[x].offset});
      }
      if (too_many) break;
    }
    if (too_many) continue;
    entry_[(size_t{a} << 8) | b] =
        found.empty() ? kAlways : static_cast<uint16_t>(kFirstGroup + hazards_.add(found, 2));
    ++size_;
  }
}

namespace {

constexpr std::array<std::string_view, 4> kNames = {"o200k_base", "cl100k_base", "p50k_base",
                                                    "r50k_base"};

SplitPattern pattern_of(EncodingId id) {
  switch (id) {
    case EncodingId::kO200k:
      return SplitPattern::kO200k;
    case EncodingId::kCl100k:
      return SplitPattern::kCl100k;
    default:
      return SplitPattern::kP50k;
  }
}

}  // namespace

std::string_view encoding_name(EncodingId id) { return kNames[static_cast<size_t>(id)]; }

std::optional<EncodingId> encoding_id(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<EncodingId>(i);
  }
  return std::nullopt;
}

std::shared_ptr<const BytePairEncoding> shared_encoding(EncodingId id) {
  // Never destroyed: counters may still be in use on other threads while the process exits.
  static std::once_flag* const once = new std::once_flag[kNames.size()];
  static auto* const encodings = new std::shared_ptr<const BytePairEncoding>[kNames.size()];
  const size_t i = static_cast<size_t>(id);
  std::call_once(once[i], [&] {
    const std::string name(kNames[i]);
    std::string error;
    std::optional<BpeTable> table =
        BpeTable::open(internal::builtin_blob(id), static_cast<uint8_t>(i), &error);
    if (!table) fail(name + " init: " + error);
    encodings[i] = std::make_shared<const BytePairEncoding>(name, *table, pattern_of(id));
  });
  return encodings[i];
}

}  // namespace wisp::bpe
