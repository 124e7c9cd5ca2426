// Lossy crush of one array of objects: analyse it, plan the kept items under the budget,
// copy them, fold rows that differ only in identifier fields into one representative, offload
// the whole original behind a row-offload marker and, with a lossless stage, render the kept
// rows as a table when that is clearly shorter.
//
// The item texts are the compact JSON texts the routing wrote once; they are handed to the
// analysis and the planners and make the offload payload. With a deferred offload nothing is
// written here: the caller flushes the pending puts once it keeps this result.
//
// Runs on the calling thread with read-only access to the engine. Nothing fails: an array the
// analysis declines gives a Declined outcome with its reason text.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_LOSSY_CRUSH_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_LOSSY_CRUSH_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/analyzer.h"
#include "transforms/smart_crusher/array_crush.h"
#include "transforms/smart_crusher/engine.h"
#include "transforms/smart_crusher/row_offload.h"
#include "util/json_value.h"

namespace wisp::crusher {

struct ClaimFacts;  // kept_rows.h

// Crushed (`crushed` present, with the puts of a deferred offload) or Declined ("skip:REASON").
struct LossyOutcome {
  std::optional<CrushArrayResult> crushed;
  std::vector<PendingPut> pending_puts;
  std::string declined;
};

// `store` takes the opaque cells of a kept-row table (the call's staging store over the
// engine's); the offload itself is queued or key-only, never written here. Without
// `items_with_table`, a result rendered as a table comes without its kept items (for a caller
// that shows the table alone). `joined`, when given, is the offload payload the item texts
// make (and `item_texts` views into it): a queued offload takes it (leaving it empty) instead
// of writing a copy, after the last read of `item_texts` here. `members`, when given with
// `joined`, records where the items' container members lie in it (see write_item_texts).
// `facts`, when given, were recorded over `items` for the kept-row table's claims.
LossyOutcome crush_lossy(const SmartCrusher& engine, std::span<const json::Value> items,
                         std::string_view query, ItemTexts item_texts, uint64_t k,
                         bool allow_skip_override, RowOffloadMode offload_mode,
                         const std::shared_ptr<CcrStore>& store, bool items_with_table = true,
                         std::string* joined = nullptr, const WrittenSpans* members = nullptr,
                         const ClaimFacts* facts = nullptr);
// The same with the engine's store.
LossyOutcome crush_lossy(const SmartCrusher& engine, std::span<const json::Value> items,
                         std::string_view query, ItemTexts item_texts, uint64_t k,
                         bool allow_skip_override, RowOffloadMode offload_mode);

// Copies of the items at the indices, in ascending index order; indices beyond the items are
// passed over, repeated ones are not merged.
json::Array materialize_kept(std::span<const size_t> kept_indices,
                             std::span<const json::Value> items);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_LOSSY_CRUSH_H_
