// Insertion-ordered index of distinct texts: text -> the position of its first insertion.
//
// Open addressing with linear probing over the process's keyed hash, so texts chosen by an
// adversary cannot pile into one probe run. Views are stored, not copied: the texts must
// outlive the index. Starts small and doubles, so its size follows the number of distinct
// texts actually seen. Not thread-safe (one per call).
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FLAT_INDEX_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FLAT_INDEX_H_

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "util/seeded_hash.h"

namespace wisp::compaction::internal {

class FlatIndex {
 public:
  FlatIndex() : slots_(16) {}

  // The position of `key` (inserting it with the next position when new), and whether it
  // was new.
  std::pair<uint64_t, bool> insert(std::string_view key) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    uint64_t h = seeded_hash(key);
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.pos == 0) {
        keys_.push_back(key);
        hashes_.push_back(h);
        s = Slot{tag, static_cast<uint32_t>(keys_.size())};
        return {keys_.size() - 1, true};
      }
      if (s.tag == tag && keys_[s.pos - 1] == key) return {s.pos - 1, false};
    }
  }

  // The position of `key`, or -1.
  int64_t find(std::string_view key) const {
    uint64_t h = seeded_hash(key);
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos == 0) return -1;
      if (s.tag == tag && keys_[s.pos - 1] == key) return s.pos - 1;
    }
  }

  uint64_t size() const { return keys_.size(); }
  // The distinct keys in order of first insertion.
  const std::vector<std::string_view>& keys() const { return keys_; }

 private:
  // 8 bytes a slot: the high half of the hash, and 1 + the key's position (0: empty).
  struct Slot {
    uint32_t tag = 0;
    uint32_t pos = 0;
  };

  void grow() {
    std::vector<Slot> fresh(slots_.size() * 2);
    size_t mask = fresh.size() - 1;
    for (size_t k = 0; k < keys_.size(); ++k) {
      uint64_t h = hashes_[k];
      size_t i = h & mask;
      while (fresh[i].pos != 0) i = (i + 1) & mask;
      fresh[i] = Slot{static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(k + 1)};
    }
    slots_.swap(fresh);
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> keys_;
  std::vector<uint64_t> hashes_;
};

}  // namespace wisp::compaction::internal

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FLAT_INDEX_H_
