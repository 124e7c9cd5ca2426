// Word pairs: the stream of distinct consecutive word pairs over a list of items, whose
// cumulative count levels off where the items stop bringing new content (the adaptive
// sizer's knee). Words are the runs between Unicode white space of the lower-cased text.
//
// Pure functions; a PairSet serves one thread. Nothing fails.
#ifndef WISP_SIZING_WORD_PAIRS_H_
#define WISP_SIZING_WORD_PAIRS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sizing/fingerprints.h"
#include "sizing/sizer_internal.h"

namespace wisp {

// After each item, the number of distinct consecutive word pairs seen so far.
std::vector<uint64_t> bigram_curve(std::span<const std::string_view> items);

namespace sizer_internal {

// Set of word pairs stored as pairs of word hashes, open addressing. Slots are chosen by the
// per-process keyed hash, since the words come from outside text. Pairs are queued item by item
// and inserted in batches, so that the cache misses of a batch's slots overlap.
class PairSet {
 public:
  PairSet() : keys_(slot_keys()), slots_(64) {}

  void queue(uint64_t a, uint64_t b) {
    Queued& q = queue_.emplace_back();
    q.a = a;
    q.b = b;
  }

  // Marks the end of an item's pairs.
  void end_item() { ends_.push_back(queue_.size()); }

  size_t queued() const { return queue_.size(); }

  // Inserts the queued pairs, appending the set's size after each item to `curve`.
  void drain(std::vector<uint64_t>& curve) {
    // Room for every queued pair first, so that no slot moves within the batch.
    while ((stored_ + queue_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (Queued& q : queue_) {
      q.slot = slot_of(q.a, q.b) & mask;
      __builtin_prefetch(&slots_[q.slot]);
    }
    size_t i = 0;
    for (size_t end : ends_) {
      for (; i < end; ++i) insert(queue_[i]);
      curve.push_back(size_);
    }
    queue_.clear();
    ends_.clear();
  }

 private:
  struct Slot {
    uint64_t a = 0;
    uint64_t b = 0;
  };
  struct Queued {
    uint64_t a, b;
    size_t slot;
  };

  size_t slot_of(uint64_t a, uint64_t b) const {
    return static_cast<size_t>(mix(a ^ keys_.k0, b ^ keys_.k1));
  }

  void insert(const Queued& q) {
    // (0, 0) marks an empty slot, so that pair is kept aside.
    if (q.a == 0 && q.b == 0) {
      size_ += has_zero_ ? 0 : 1;
      has_zero_ = true;
      return;
    }
    if (place(q.slot, q.a, q.b)) {
      ++stored_;
      ++size_;
    }
  }

  bool place(size_t i, uint64_t a, uint64_t b) {
    const size_t mask = slots_.size() - 1;
    for (;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.a == a && s.b == b) return false;
      if (s.a == 0 && s.b == 0) {
        s = Slot{a, b};
        return true;
      }
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.a != 0 || s.b != 0) place(slot_of(s.a, s.b) & mask, s.a, s.b);
    }
  }

  const SlotKeys& keys_;
  std::vector<Slot> slots_;
  std::vector<Queued> queue_;
  std::vector<size_t> ends_;
  uint64_t stored_ = 0;
  uint64_t size_ = 0;
  bool has_zero_ = false;
};

// Queues the word pairs of one item's lower-cased text.
void queue_pairs_lowered(std::string_view lowered, bool ascii, PairSet& pairs);

// Pairs are inserted once this many are queued.
inline constexpr size_t kPairBatch = 256;

}  // namespace sizer_internal
}  // namespace wisp

#endif  // WISP_SIZING_WORD_PAIRS_H_
