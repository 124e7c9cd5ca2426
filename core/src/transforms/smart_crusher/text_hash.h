// Hash containers keyed by outside text (object keys, value texts, fingerprints), hashed
// under the per-process key so crafted input cannot force collisions.
//
// TextCounter is the hot one: a flat open-addressing table that counts distinct texts whose
// seeded hash the caller usually already has (the column view hashes every string and number
// once), so per-field counting costs no allocation per value and no re-hashing. Not
// thread-safe (one per call); cannot fail.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_TEXT_HASH_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_TEXT_HASH_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transforms/smart_crusher/compaction/flat_index.h"
#include "util/json_value.h"
#include "util/seeded_hash.h"

namespace wisp::crusher {

// Equality of two texts, inline for the short keys and values of real rows.
using compaction::internal::same_text;

template <typename V>
using TextMap = std::unordered_map<std::string_view, V, SeededHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string_view, SeededHash, std::equal_to<>>;
template <typename V>
using OwnedTextMap = std::unordered_map<std::string, V, SeededHash, std::equal_to<>>;
using OwnedTextSet = std::unordered_set<std::string, SeededHash, std::equal_to<>>;

// The slot count a table of distinct texts grows to from `slots` (open addressing, at most
// half full). It doubles; but a table past the cache (from 512 KiB of slots) whose texts were
// nearly all new since it last grew (ids, timestamps, messages) takes room at once for the rest
// to be new as well: the size it would reach anyway, without rehashing at every size on the
// way. Texts that begin to repeat (values of a bounded range) keep the steps, so the table stays
// as small as they need; smaller tables, quicker to probe while they stay in cache, too.
// `distinct` texts are held, `fresh` of them new among the `added` since the last growth;
// `seen` texts were added in all, of `expected` to come.
inline size_t grown_table_size(size_t slots, size_t distinct, size_t fresh, size_t added,
                               size_t seen, size_t expected) {
  constexpr size_t kJumpFromSlots = size_t{1} << 16;
  size_t size = slots * 2;
  if (slots >= kJumpFromSlots && 10 * fresh >= 9 * added && expected > seen) {
    const size_t most = distinct + (expected - seen);
    while (size < 2 * most) size <<= 1;
  }
  return size;
}

// Distinct texts with their counts. Texts are views: they must outlive the counter. Each
// distinct text gets a dense id (0, 1, 2, ... in order of first appearance).
class TextCounter {
 public:
  struct Entry {
    std::string_view text;
    uint64_t hash;
    uint64_t count;
  };

  explicit TextCounter(size_t expected_distinct = 8);
  TextCounter(const TextCounter&) = delete;
  TextCounter& operator=(const TextCounter&) = delete;

  // Counts one occurrence of `text` (whose seeded_hash is `hash`); returns its id.
  uint32_t add(uint64_t hash, std::string_view text) { return add_n(hash, text, 1); }
  uint32_t add_n(uint64_t hash, std::string_view text, uint64_t times);
  // The id of `text`, or kAbsent.
  uint32_t find(uint64_t hash, std::string_view text) const;
  uint64_t count_of(uint64_t hash, std::string_view text) const {
    const uint32_t id = find(hash, text);
    return id == kAbsent ? 0 : entries_[id].count;
  }
  const std::vector<Entry>& entries() const { return entries_; }
  size_t distinct() const { return entries_.size(); }

  static constexpr uint32_t kAbsent = 0xffffffffu;

 private:
  void grow();
  // Per slot: the id in the low 32 bits (kAbsent when empty) and the hash's high 32 bits
  // above it, so a probe rejects most other texts without touching their entries.
  std::vector<uint64_t> slots_;
  std::vector<Entry> entries_;
  uint64_t mask_ = 0;
  size_t expected_;                                    // texts to come, as the caller told
  size_t adds_ = 0;                                    // texts added so far
  size_t entries_at_growth_ = 0, adds_at_growth_ = 0;  // at the last growth
};

// A 64-bit finalizer: every input bit reaches every output bit.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A quick unkeyed hash of a text for the shape prefilter: eight bytes at a time, the last
// word read overlapping its predecessor.
inline uint64_t quick_text_hash(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  const auto word = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 < n; i += 8) h = (h ^ word(p + i)) * 0xff51afd7ed558ccdULL;
    h ^= word(p + n - 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    h ^= (uint64_t{a} << 32) | b;
  } else if (n != 0) {
    h ^= (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
         (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
         static_cast<unsigned char>(p[n - 1]);
  }
  return mix64(h);
}

// value_shape_hash of a value that is not a container, inline for row-by-row callers.
inline uint64_t scalar_shape_hash(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNumber:
      return mix64(quick_text_hash(v.number_text()) ^ 0x44);
    case json::Kind::kString:
      return mix64(quick_text_hash(v.as_string()) ^ 0x55);
    case json::Kind::kBool:
      return v.as_bool() ? 0x22 : 0x33;
    default:
      return 0x11;
  }
}

// A hash that agrees with value equality (numbers by their text, object members in any order):
// equal values hash alike. Only a prefilter before an exact comparison: it has no secret key,
// so a caller bounds the work that crafted collisions could cause.
uint64_t value_shape_hash(const json::Value& v);

// A hash of the bytes of a text taken in any order. Equal values written compactly with their
// members in other orders give texts that are permutations of each other's bytes, so they hash
// alike: the same prefilter as value_shape_hash, read from the compact texts a column holds
// rather than by walking the values. No secret key either.
uint64_t byte_multiset_hash(std::string_view text);

// 64-bit fingerprint words with dense ids (0, 1, 2, ... in order of first appearance) and
// counts: a flat open-addressing table, one probe run per word and no allocation per entry.
// Words come from outside text, so slots are chosen under the per-process key.
class WordCounter {
 public:
  explicit WordCounter(size_t expected_distinct = 8);
  WordCounter(const WordCounter&) = delete;
  WordCounter& operator=(const WordCounter&) = delete;

  // Counts one occurrence of `word`; returns its id.
  uint32_t add(uint64_t word);
  // Adds `word` with no count of its own when new; true when it was not there yet.
  bool insert(uint64_t word);
  // The id of `word`, or kAbsent.
  uint32_t find(uint64_t word) const;
  uint64_t count(uint32_t id) const { return counts_[id]; }
  size_t distinct() const { return counts_.size(); }

  static constexpr uint32_t kAbsent = 0xffffffffu;

 private:
  size_t slot_of(uint64_t word) const;
  void grow();
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> ids_;  // kAbsent: empty slot
  std::vector<uint64_t> counts_;
  int shift_ = 0;
};

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_TEXT_HASH_H_
