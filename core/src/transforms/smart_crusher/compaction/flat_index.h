// Insertion-ordered index of distinct texts: text -> the position of its first insertion.
//
// Open addressing with linear probing over the process's keyed hash, so texts chosen by an
// adversary cannot pile into one probe run; up to eight keys are simply scanned. Distinct
// keys are copied into one arena, so the index owns what it compares. Grows by doubling: its
// size follows the distinct texts actually seen. Not thread-safe (one per call).
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FLAT_INDEX_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FLAT_INDEX_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/seeded_hash.h"

namespace wisp::compaction::internal {

// Byte equality of two texts, inline for the short texts that table cells and keys mostly
// are (a library memcmp call costs more than the comparison itself there).
inline bool same_text(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8 && n <= 16) {
    uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, p, 8);
    std::memcpy(&y0, q, 8);
    std::memcpy(&x1, p + n - 8, 8);
    std::memcpy(&y1, q + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  return std::memcmp(p, q, n) == 0;
}

class FlatIndex {
 public:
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
      for (Entry& e : entries_) e.hash = seeded_hash(key_at(&e - entries_.data()));
      slots_.resize(64);
      rehash();
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      slots_.assign(slots_.size() * 2, Slot{});
      rehash();
    }
    uint64_t h = seeded_hash(key);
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

  // The position of `key`, or -1.
  int64_t find(std::string_view key) const {
    if (slots_.empty()) {
      for (size_t k = 0; k < entries_.size(); ++k) {
        if (same_text(key_at(k), key)) return static_cast<int64_t>(k);
      }
      return -1;
    }
    uint64_t h = seeded_hash(key);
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

  // 8 bytes a slot: the high half of the hash, and 1 + the key's position (0: empty).
  struct Slot {
    uint32_t tag = 0;
    uint32_t pos = 0;
  };
  struct Entry {
    uint64_t hash;
    size_t offset;
    size_t len;
  };

  std::string_view key_at(size_t position) const {
    const Entry& e = entries_[position];
    return std::string_view(arena_).substr(e.offset, e.len);
  }

  // Keys are copied into one arena: comparisons read compact memory instead of wherever the
  // texts of the rows lie.
  void append(std::string_view key, uint64_t h) {
    entries_.push_back(Entry{h, arena_.size(), key.size()});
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
};

}  // namespace wisp::compaction::internal

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FLAT_INDEX_H_
