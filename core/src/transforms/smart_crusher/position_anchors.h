// Position anchors of an array: a few items from its front, middle and back that a lossy
// keep plan always keeps, so the kept rows show where the array starts, how it goes on and
// where it ends. Region shares follow the array's pattern and time words in the query; the
// middle is chosen by an information score that prefers unusual items; items equal to an
// anchor already taken are skipped.
//
// Pure per call (the seen set belongs to one selection); thread-safe; nothing fails: counts
// saturate and NaN settings count as 0.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_POSITION_ANCHORS_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_POSITION_ANCHORS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transforms/smart_crusher/column_view.h"
#include "transforms/smart_crusher/config.h"
#include "transforms/smart_crusher/pattern.h"
#include "transforms/smart_crusher/text_hash.h"
#include "util/json_value.h"

namespace wisp::crusher {

struct RegionWeights {
  double front;
  double middle;
  double back;
};

// Fingerprints of the anchors taken so far in one selection, with a per-position cache so
// that an item is hashed at most once.
class AnchorSeenSet {
 public:
  bool contains(const std::string& fingerprint) const { return seen_.contains(fingerprint); }
  void insert(const std::string& fingerprint) { seen_.insert(fingerprint); }
  const std::string& fingerprint(std::span<const json::Value> items, size_t position);

 private:
  OwnedTextSet seen_;
  std::unordered_map<size_t, std::string> cache_;
};

// Ascending positions of the anchors. `item_texts` (compact JSON of each item, optional)
// saves re-writing items for their lengths; `columns` (a column view of the same items,
// optional) saves building one for the information score.
std::vector<size_t> select_position_anchors(const AnchorConfig& config,
                                            std::span<const json::Value> items, uint64_t target,
                                            ArrayPattern pattern,
                                            std::optional<std::string_view> query,
                                            std::span<const std::string_view> item_texts = {},
                                            const ColumnView* columns = nullptr);

RegionWeights adjust_weights_for_query(const AnchorConfig& config, RegionWeights weights,
                                       std::optional<std::string_view> query);

// The positions [start, end) of one region of the array, and how many anchors it should give.
struct AnchorRegion {
  size_t start = 0;
  size_t end = 0;
  uint64_t wanted = 0;
};

// How a region picks its anchors: evenly spaced positions, or the best information scores
// among candidate_multiplier x wanted evenly spaced candidates.
enum class RegionPick : uint8_t { kSpread, kInformation };

// Uses the config's candidate_multiplier and skip_identical_anchors.
std::vector<size_t> pick_region_anchors(const AnchorConfig& config,
                                        std::span<const json::Value> items, AnchorRegion region,
                                        RegionPick pick, AnchorSeenSet& seen,
                                        std::span<const std::string_view> item_texts = {},
                                        const ColumnView* columns = nullptr);

// Whether admitting an item also records it as seen, or only looks.
enum class SeenMark : uint8_t { kPeek, kRecord };

// True when the item at `position` may be an anchor: always, unless skip_identical_anchors is
// set and an identical object was already seen.
bool admit_unique_item(const AnchorConfig& config, std::span<const json::Value> items,
                       size_t position, AnchorSeenSet& seen, SeenMark mark);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_POSITION_ANCHORS_H_
