// Insertion-ordered index of distinct texts: text -> the position of its first insertion.
//
// Open addressing with linear probing over a per-process keyed hash, so texts chosen by an
// adversary cannot pile into one probe run; up to eight keys are simply scanned. Distinct
// keys are copied into one arena, so the index owns what it compares, unless it is made to
// borrow them: then every inserted text must outlive the index. Grows by doubling: its size
// follows the distinct texts actually seen. Not thread-safe (one per call).
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FLAT_INDEX_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FLAT_INDEX_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transforms/smart_crusher/compaction/prefetch.h"
#include "util/seeded_hash.h"
#include "util/short_equal.h"

namespace wisp::compaction::internal {

// Inline for the short texts that table cells and keys mostly are.
using ::wisp::same_text;

// Keyed hash of a text: texts up to 64 bytes (nearly all table cells and keys, URLs and
// e-mail addresses included) take keyed 128-bit multiplies of their bytes under the
// process's random key, longer ones SipHash. The bytes read determine a short text of a
// given length exactly, so only the key decides which texts collide.
inline uint64_t mix_keyed(uint64_t a, uint64_t b) {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * static_cast<unsigned __int128>(b);
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

inline uint64_t text_hash(std::string_view t) {
  static const uint64_t k0 = seeded_hash("flat index key 0") | 1;
  static const uint64_t k1 = seeded_hash("flat index key 1") | 1;
  static const uint64_t k2 = seeded_hash("flat index key 2") | 1;
  static const uint64_t k3 = seeded_hash("flat index key 3") | 1;
  size_t n = t.size();
  if (n > 64) return seeded_hash(t);
  const char* p = t.data();
  uint64_t a = 0, b = 0;
  if (n > 32) {
    // Four words from each end: together they cover every byte.
    static const uint64_t k4 = seeded_hash("flat index key 4") | 1;
    static const uint64_t k5 = seeded_hash("flat index key 5") | 1;
    static const uint64_t k6 = seeded_hash("flat index key 6") | 1;
    static const uint64_t k7 = seeded_hash("flat index key 7") | 1;
    uint64_t w[8];
    std::memcpy(w, p, 32);
    std::memcpy(w + 4, p + n - 32, 32);
    uint64_t x = mix_keyed(w[0] ^ k0, w[1] ^ k1 ^ n);
    uint64_t y = mix_keyed(w[2] ^ k2, w[3] ^ k3);
    uint64_t z = mix_keyed(w[4] ^ k4, w[5] ^ k5);
    uint64_t u = mix_keyed(w[6] ^ k6, w[7] ^ k7);
    return mix_keyed(mix_keyed(x ^ k4, y ^ k5) ^ k2, mix_keyed(z ^ k6, u ^ k7) ^ k1);
  }
  if (n > 16) {
    uint64_t c, d;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    std::memcpy(&c, p + n - 16, 8);
    std::memcpy(&d, p + n - 8, 8);
    uint64_t lo = mix_keyed(a ^ k0, b ^ k1 ^ n);
    uint64_t hi = mix_keyed(c ^ k2, d ^ k3);
    return mix_keyed(lo ^ k2, hi ^ k1);
  }
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
  }
  return mix_keyed(a ^ k0, b ^ k1 ^ n);
}

class FlatIndex {
 public:
  enum Keys : uint8_t { kCopy, kBorrow };

  FlatIndex() = default;
  // kBorrow: keys are viewed where the caller holds them, which must outlive the index.
  explicit FlatIndex(Keys keys) : borrow_(keys == kBorrow) {}

  // The position of `key` (inserting it with the next position when new), and whether it
  // was new.
  std::pair<uint64_t, bool> insert(std::string_view key) {
    if (slots_.empty()) {
      // Few keys: a scan of at most kSmall compact entries beats hashing the text.
      for (size_t k = 0; k < entries_.size(); ++k) {
        if (same_text(key_at(k), key)) return {k, false};
      }
      if (entries_.size() < kSmall) {
        append(key, 0);
        return {entries_.size() - 1, true};
      }
      for (Entry& e : entries_) e.hash = text_hash(key_at(&e - entries_.data()));
      slots_.resize(64);
      rehash();
    }
    return insert_slotted(key, text_hash(key));
  }

  // insert() for a caller that already holds text_hash(key). An index takes either only
  // insert() or only insert_hashed(): the hashes of the first keys are kept, not computed.
  std::pair<uint64_t, bool> insert_hashed(std::string_view key, uint64_t h) {
    if (slots_.empty()) {
      for (size_t k = 0; k < entries_.size(); ++k) {
        if (entries_[k].hash == h && same_text(key_at(k), key)) return {k, false};
      }
      if (entries_.size() < kSmall) {
        append(key, h);
        return {entries_.size() - 1, true};
      }
      slots_.resize(64);
      rehash();
    }
    return insert_slotted(key, h);
  }

  // Hints for a later insert_hashed(key, h) in an index whose keys lie all over memory, in
  // three steps some inserts apart: the slot it starts at; then, with that slot at hand, the
  // entry the slot names; then that entry's key. Each reads only what the step before
  // asked for, and a slot or entry that turns out different costs nothing but the hint.
  void prefetch_slot(uint64_t h) const {
    if (!slots_.empty()) prefetch(&slots_[h & (slots_.size() - 1)]);
  }
  void prefetch_entry(uint64_t h) const {
    if (slots_.empty()) return;
    const Slot& s = slots_[h & (slots_.size() - 1)];
    if (s.pos != 0) prefetch(&entries_[s.pos - 1]);
  }
  void prefetch_key(uint64_t h) const {
    if (slots_.empty()) return;
    const Slot& s = slots_[h & (slots_.size() - 1)];
    if (s.pos != 0) prefetch(key_at(s.pos - 1).data());
  }

  // Room for about `n` keys without growing; called on an empty index (n comes from the
  // texts at hand, never from a setting).
  void reserve(size_t n) {
    if (n <= kSmall || !entries_.empty()) return;
    size_t want = 64;
    while (want < n * 2 + 2) want *= 2;
    entries_.reserve(n);
    slots_.assign(want, Slot{});
  }

  // The position of `key`, or -1.
  int64_t find(std::string_view key) const {
    if (slots_.empty()) {
      for (size_t k = 0; k < entries_.size(); ++k) {
        if (same_text(key_at(k), key)) return static_cast<int64_t>(k);
      }
      return -1;
    }
    uint64_t h = text_hash(key);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos == 0) return -1;
      if (s.tag == static_cast<uint32_t>(h >> 32) && matches(s.pos - 1, h, key)) {
        return s.pos - 1;
      }
    }
  }

  uint64_t size() const { return entries_.size(); }
  // The key at `position`; valid until the next insert.
  std::string_view key(uint64_t position) const { return key_at(position); }

 private:
  static constexpr size_t kSmall = 8;

  std::pair<uint64_t, bool> insert_slotted(std::string_view key, uint64_t h) {
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      slots_.assign(slots_.size() * 2, Slot{});
      rehash();
    }
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.pos == 0) {
        append(key, h);
        s = Slot{static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(entries_.size())};
        return {entries_.size() - 1, true};
      }
      if (s.tag == static_cast<uint32_t>(h >> 32) && matches(s.pos - 1, h, key)) {
        return {s.pos - 1, false};
      }
    }
  }

  // 8 bytes a slot: the high half of the hash, and 1 + the key's position (0: empty).
  struct Slot {
    uint32_t tag = 0;
    uint32_t pos = 0;
  };
  struct Entry {
    uint64_t hash;
    const char* data;  // borrowed key, or nullptr: the key is at `offset` in the arena
    size_t offset;
    size_t len;
  };

  std::string_view key_at(size_t position) const {
    const Entry& e = entries_[position];
    if (borrow_) return std::string_view(e.data, e.len);
    return std::string_view(arena_.data() + e.offset, e.len);
  }

  // Unless borrowed, keys are copied into one arena: comparisons read compact memory instead
  // of wherever the texts of the rows lie.
  void append(std::string_view key, uint64_t h) {
    if (borrow_) {
      entries_.push_back(Entry{h, key.data(), 0, key.size()});
      return;
    }
    entries_.push_back(Entry{h, nullptr, arena_.size(), key.size()});
    arena_.append(key);
  }

  bool matches(uint64_t position, uint64_t h, std::string_view key) const {
    return entries_[position].hash == h && same_text(key_at(position), key);
  }

  // Places every entry into the (empty) slots.
  void rehash() {
    size_t mask = slots_.size() - 1;
    for (size_t k = 0; k < entries_.size(); ++k) {
      uint64_t h = entries_[k].hash;
      size_t i = h & mask;
      while (slots_[i].pos != 0) i = (i + 1) & mask;
      slots_[i] = Slot{static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(k + 1)};
    }
  }

  std::vector<Slot> slots_;  // empty while the index holds at most kSmall keys
  std::vector<Entry> entries_;
  std::string arena_;
  bool borrow_ = false;
};

}  // namespace wisp::compaction::internal

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FLAT_INDEX_H_
