// Built-in byte-pair token tables: a read-only view over the blobs that
// tools/gen_bpe_tables.py compiles into the library from the published tables, and the
// lookups that byte-pair merging needs (bytes -> rank).
//
// The blobs are laid out at build time (an open-addressing hash table, token starts, the
// ranks of every two-byte pair and every single byte, the token bytes), so opening a table
// only checks its header: nothing is parsed or allocated at run time. The one thing built at
// run time is an optional filter of the tokens' hashes (build_filter()), a few hundred kB.
//
// Thread-safety: a BpeTable is an immutable view; any number of threads may use it at once.
// Failure: open() reports a malformed blob through its error text; lookups never fail.
#ifndef WISP_TOKENIZER_BPE_TABLE_H_
#define WISP_TOKENIZER_BPE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/short_equal.h"

namespace wisp::bpe {

enum class EncodingId : uint8_t { kO200k, kCl100k, kP50k, kR50k };

inline constexpr uint32_t kNoRank = 0xFFFFFFFF;

namespace internal {

// The compiled-in blob of an encoding (defined in the generated bpe_blobs.cc).
std::span<const unsigned char> builtin_blob(EncodingId id);

// The blob layout that tools/gen_bpe_tables.py writes. The generated bpe_blobs.cc
// static_asserts these and bpe_hash() against the generator's own values, so the two cannot
// drift apart without the build failing.
inline constexpr uint32_t kBlobMagic = 0x45504257;  // "WBPE"
inline constexpr uint32_t kBlobVersion = 2;
inline constexpr unsigned kBlobRankBits = 20;  // a slot's rank field
inline constexpr unsigned kBlobLenBits = 8;    // a slot's token length field

// Little-endian loads; byte by byte only where the build evaluates a hash (the check above).
constexpr uint64_t load64(const unsigned char* p) {
  if (std::is_constant_evaluated()) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr uint32_t load32(const unsigned char* p) {
  if (std::is_constant_evaluated()) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint64_t mum(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// The first min(n, 8) bytes of p as a little-endian number, zero-padded (n >= 1); overlapping
// loads of the same bytes OR together harmlessly.
inline uint64_t head8(const unsigned char* p, size_t n) {
  if (n >= 8) return load64(p);
  if (n >= 4) return load32(p) | (static_cast<uint64_t>(load32(p + n - 4)) << (8 * (n - 4)));
  return p[0] | (static_cast<uint64_t>(p[n >> 1]) << (8 * (n >> 1))) |
         (static_cast<uint64_t>(p[n - 1]) << (8 * (n - 1)));
}

// a[0, n) == b[0, n), without a call for the short strings tokens mostly are.
inline bool bytes_equal(const unsigned char* a, const unsigned char* b, size_t n) {
  return same_bytes<16>(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), n);
}

}  // namespace internal

// The table's hash of a byte string (n >= 1). Must stay identical to bpe_hash() in
// tools/gen_bpe_tables.py, which placed every token by it (the build checks that they agree).
constexpr uint64_t bpe_hash(const unsigned char* p, size_t n) {
  using internal::load32;
  using internal::load64;
  constexpr uint64_t kP0 = 0xA0761D6478BD642Full;
  constexpr uint64_t kP1 = 0xE7037ED1A0B428DBull;
  uint64_t seed = kP0;
  uint64_t a;
  uint64_t b;
  if (n <= 16) {
    if (n >= 4) {
      const size_t q = (n >> 3) << 2;
      a = (static_cast<uint64_t>(load32(p)) << 32) | load32(p + q);
      b = (static_cast<uint64_t>(load32(p + n - 4)) << 32) | load32(p + n - 4 - q);
    } else {
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[n >> 1]) << 8) | p[n - 1];
      b = 0;
    }
  } else {
    size_t i = 0;
    while (n - i > 16) {
      seed = internal::mum(load64(p + i) ^ kP1, load64(p + i + 8) ^ seed);
      i += 16;
    }
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  return internal::mum(kP1 ^ n, internal::mum(a ^ kP1, b ^ seed));
}

class BpeTable {
 public:
  // A view over a blob; nullopt with *error set when its header does not describe it. The tag
  // (0 to 3) tells the tables of one process apart in per-thread caches.
  static std::optional<BpeTable> open(std::span<const unsigned char> blob, uint8_t tag,
                                      std::string* error);

  // Rank of the token whose bytes are [p, p + n), or kNoRank.
  uint32_t rank_of(const unsigned char* p, size_t n) const {
    if (n == 0 || n > max_token_len_) return kNoRank;
    return rank_of_hashed(p, n, bpe_hash(p, n));
  }

  // rank_of() for 1 <= n <= max_token_len() when h is bpe_hash(p, n) already. Always inlined:
  // the counting loop asks it for every piece, and a call there costs a tenth of the count.
  [[gnu::always_inline]] uint32_t rank_of_hashed(const unsigned char* p, size_t n,
                                                 uint64_t h) const {
    if (!may_hold(h)) return kNoRank;
    const uint32_t want = static_cast<uint32_t>(((h & kFingerprintMask) << kLenBits) | n);
    const uint64_t head = internal::head8(p, n);
    size_t i = static_cast<size_t>(h >> slot_shift_);
    for (;;) {
      const unsigned char* slot = slots_ + kSlotBytes * i;
      const uint32_t meta = internal::load32(slot + 8);
      if ((meta >> kRankBits) == want && internal::load64(slot) == head) {
        const uint32_t rank = meta & kRankMask;
        if (n <= 8 ||
            internal::bytes_equal(tokens_ + internal::load32(starts_ + 4 * size_t{rank}) + 8, p + 8,
                                  n - 8)) {
          return rank;
        }
      } else if ((meta & kLenMask) == 0) {
        return kNoRank;
      }
      i = (i + 1) & slot_mask_;
    }
  }

  // False when no token has the hash h; true for every token's hash and a few others. Cheap:
  // the filter stays in the cache, where the slots do not.
  bool may_hold(uint64_t h) const {
    if (filter_ == nullptr) return true;
    const uint64_t bits = filter_bits(h);
    return (filter_[filter_word(h)] & bits) == bits;
  }

  // Starts loading what rank_of_hashed(.., h) reads first.
  void prefetch(uint64_t h) const {
    if (filter_ != nullptr) __builtin_prefetch(filter_ + filter_word(h));
    __builtin_prefetch(slots_ + kSlotBytes * static_cast<size_t>(h >> slot_shift_));
  }

  // Builds the filter behind may_hold(), which rank_of_hashed() asks first: two bits per
  // token in one word picked by the hash, 16 bits or more per token. Most byte strings that
  // counting asks about (pieces of rare words, joins in merging) are no token, and the filter
  // answers those without a walk into the slots. About a millisecond for the largest
  // table; copies of the table share it. Without it may_hold() is always true.
  void build_filter();

  // Rank of the two-byte token "ab", or kNoRank.
  uint32_t pair_rank(unsigned char a, unsigned char b) const {
    return internal::load32(pairs_ + 4 * ((size_t{a} << 8) | b));
  }

  // Rank of the one-byte token "b" (every byte is a token).
  uint32_t byte_rank(unsigned char b) const { return internal::load32(singles_ + 4 * size_t{b}); }

  // Bytes of a rank (empty for a rank the table skips, or one out of range).
  std::string_view token(uint32_t rank) const;

  size_t max_token_len() const { return max_token_len_; }
  uint8_t tag() const { return tag_; }
  uint32_t rank_count() const { return rank_count_; }
  uint32_t token_count() const { return token_count_; }
  // Bytes the table occupies (all of it is read-only data of the library).
  size_t size_bytes() const { return size_bytes_; }

 private:
  static constexpr unsigned kRankBits = internal::kBlobRankBits;
  static constexpr unsigned kLenBits = internal::kBlobLenBits;
  static constexpr size_t kSlotBytes = 12;
  static constexpr uint32_t kRankMask = (uint32_t{1} << kRankBits) - 1;
  static constexpr uint32_t kLenMask = ((uint32_t{1} << kLenBits) - 1) << kRankBits;
  static constexpr uint64_t kFingerprintMask = (uint64_t{1} << (32 - kRankBits - kLenBits)) - 1;

  BpeTable() = default;

  size_t filter_word(uint64_t h) const { return static_cast<size_t>(h >> 20) & filter_mask_; }
  static uint64_t filter_bits(uint64_t h) {
    return (uint64_t{1} << ((h >> 4) & 63)) | (uint64_t{1} << ((h >> 10) & 63));
  }

  const unsigned char* slots_ = nullptr;
  const unsigned char* starts_ = nullptr;
  const unsigned char* pairs_ = nullptr;
  const unsigned char* singles_ = nullptr;
  const unsigned char* tokens_ = nullptr;
  size_t slot_mask_ = 0;
  unsigned slot_shift_ = 63;
  size_t max_token_len_ = 0;
  uint32_t rank_count_ = 0;
  uint32_t token_count_ = 0;
  size_t token_bytes_ = 0;
  size_t size_bytes_ = 0;
  uint8_t tag_ = 0;
  const uint64_t* filter_ = nullptr;
  size_t filter_mask_ = 0;
  std::shared_ptr<const std::vector<uint64_t>> filter_owner_;
};

}  // namespace wisp::bpe

#endif  // WISP_TOKENIZER_BPE_TABLE_H_
