// Crush plan execution: turns a keep planner's candidate set into the final kept indices of
// one array crush under the item budget k. Removes candidates whose fingerprint repeats, tops
// up a short plan with evenly spread items that repeat nothing kept, and trims a long plan
// by priority classes (errors, anomalies, deviations, protected and rare-valued items, then
// the first three and last two, then the least repeated candidates).
//
// Pure per call; thread-safe over shared read-only inputs. Every index handed in must be
// below the item count: a larger one is a violated invariant (InternalFailure).
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_ORCHESTRATION_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_ORCHESTRATION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transforms/smart_crusher/analyzer.h"
#include "transforms/smart_crusher/config.h"
#include "transforms/smart_crusher/statistics.h"
#include "util/json_value.h"

namespace wisp::crusher {

struct CrushPlan {
  std::vector<size_t> kept_indices;  // ascending, distinct, each below the item count
};

class ItemFingerprints;

// One array under a crush plan: its items with their texts and analysis, and the item
// budget. Views: the caller keeps everything alive for the call.
struct PlanInput {
  std::span<const json::Value> items;
  ItemTexts item_texts;
  const ArrayAnalysis& analysis;
  uint64_t k = 0;
  // Row fingerprints the caller shares (under the array's identifier fields), so each row is
  // hashed once per array; none: the plan execution keeps its own.
  ItemFingerprints* fingerprints = nullptr;
};

// An ordered set of item indices below a fixed bound: O(1) insert and lookup, ascending
// iteration in time linear in the bound.
class IndexSet {
 public:
  explicit IndexSet(size_t bound) : flags_(bound, 0) {}
  size_t bound() const { return flags_.size(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(size_t i) const { return i < flags_.size() && flags_[i] != 0; }
  // Adds i (ignored when at or beyond the bound); true when it was not there yet.
  bool insert(size_t i) {
    if (i >= flags_.size() || flags_[i]) return false;
    flags_[i] = 1;
    ++size_;
    return true;
  }
  std::vector<size_t> sorted() const;

 private:
  std::vector<uint8_t> flags_;
  size_t size_ = 0;
};

// One fingerprint slot per item, filled on first use (identifier fields left out of objects).
// A fingerprint is kept as its 16 hex digits read as a number: equal words, equal
// fingerprints. Words are only compared with each other: a container that no other item can
// equal (found by a cheap hash of its value, the same whatever the order of its members) gets
// a word of its own instead of the MD5 of its canonical text, which would equal no other
// item's either.
class ItemFingerprints {
 public:
  ItemFingerprints(std::span<const json::Value> items, const IdentifierFields& identifier_fields)
      : items_(items), ids_(identifier_fields), words_(items.size()), filled_(items.size(), 0) {}
  // The cache keeps a reference to the identifier fields: a temporary would dangle.
  ItemFingerprints(std::span<const json::Value>, IdentifierFields&&) = delete;
  uint64_t word(size_t index) {
    if (index >= items_.size()) fail_out_of_range();
    if (!filled_[index]) fill_one(index);
    return words_[index];
  }
  // Fills the slots of all the given indices (or of every item) at once: many rows are then
  // written and hashed together, which is far quicker than one at a time.
  void fill(std::span<const size_t> indices);
  void fill_all();
  // The fingerprint as text (always the MD5's).
  std::string get(size_t index);
  const IdentifierFields& identifier_fields() const { return ids_; }

 private:
  enum : uint8_t { kEmpty = 0, kHashed = 1, kOwnWord = 2 };
  [[noreturn]] static void fail_out_of_range();
  void fill_one(size_t index);
  uint64_t hashed_word(size_t index) const;
  void find_lone();
  std::span<const json::Value> items_;
  const IdentifierFields& ids_;
  std::vector<uint64_t> words_;
  std::vector<uint8_t> filled_;
  // Per item, 1 when it is a container no other item can equal; empty until first needed.
  std::vector<uint8_t> lone_;
};

// The fingerprint of one item (a copy; the cache keeps its own).
std::string cached_item_hash(ItemFingerprints& cache, size_t index);

// Kept indices, ascending.
std::vector<size_t> execute_crush_plan(const SmartCrusherConfig& config, const PlanInput& input,
                                       const IdentifierFields& identifier_fields,
                                       const IndexSet& candidates, const IndexSet& protected_items);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_ORCHESTRATION_H_
