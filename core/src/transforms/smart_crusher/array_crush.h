// Routing of one array of objects: the lossless table, the lossy crush, or neither.
//
// route_array_crush writes every item's compact JSON text once, asks the adaptive sizer for
// the item budget, builds the lossless candidate (a plain table that passes the savings
// gate) when the engine has a lossless stage, runs the lossy crush, and keeps one rendering
// by the configuration (lossless_only, routing_policy) and, under "min-tokens", by token
// counts. The lossy crush only queues its store write; it is performed when the lossy result
// is the one returned, so a losing lossy rendering leaves nothing in the store.
//
// crush_array is the whole-array entry of the engine. Runs on the calling thread with
// read-only access to the engine; the only shared effects are store puts. Nothing fails:
// every route that changes nothing is a Declined outcome with its strategy text.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_ARRAY_CRUSH_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_ARRAY_CRUSH_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/tiktoken_impl.h"
#include "transforms/smart_crusher/compaction/opaque.h"
#include "transforms/smart_crusher/engine.h"
#include "transforms/smart_crusher/row_offload.h"
#include "util/json_value.h"

namespace wisp::crusher {

struct CrushArrayResult {
  // The kept items after a lossy crush; every input item, unchanged, otherwise. A lossless
  // table from route_array_crush leaves it empty (the table replaces the array); crush_array
  // fills it.
  json::Array items;
  std::string strategy_info;
  std::string dropped_summary;  // the row-offload marker text, or empty
  std::vector<DroppedRef> dropped_refs;
  std::optional<std::string> ccr_hash;         // present exactly when dropped_summary is not empty
  std::optional<std::string> compacted;        // the table text that replaces the array
  std::optional<std::string> compaction_kind;  // "table", exactly when compacted is present
};

// Declined: leave the items as they are and report `declined`.
struct RouteOutcome {
  std::optional<CrushArrayResult> routed;
  std::string declined;

  bool is_routed() const { return routed.has_value(); }
};

// How the lossy route backs its row-offload marker.
enum class RouteMode : uint8_t {
  kKeyOnly = 0,  // the objects of a mixed array: the caller offloads the whole array later
  kDefer = 1,    // crush_array: written once the lossy result is chosen
  kWalk = 2,     // the document walk: as kDefer, and a lossy result rendered as a table comes
                 // without its kept items (the walk writes the table text alone)
};

// Payloads (the lossless stage's opaque cells, the lossy offload once chosen) go to `store`:
// the call's staging store over the engine's, or none when the engine has none.
RouteOutcome route_array_crush(const SmartCrusher& engine, std::span<const json::Value> items,
                               std::string_view query, double bias, RouteMode mode,
                               const std::shared_ptr<CcrStore>& store);
// The same, writing straight to the engine's store.
RouteOutcome route_array_crush(const SmartCrusher& engine, std::span<const json::Value> items,
                               std::string_view query, double bias, RouteMode mode);

// route_array_crush with kDefer; a Declined outcome gives all items with its text. The puts
// wait until the route is decided, and only the payloads of the result are made: when they
// are more than the store keeps at once, none is, and all items come back with
// "none:store_capacity", so that earlier keys stay served.
CrushArrayResult crush_array(const SmartCrusher& engine, std::span<const json::Value> items,
                             std::string_view query, double bias);

// At most the tokens of the lossless table of `items` (their compact texts `texts`), should
// the table be a candidate, and found without building it; nonzero only when building the
// table would put nothing in `store` and find no opaque cell. 0 when no such bound is known.
uint64_t table_token_floor(const SmartCrusher& engine, std::span<const json::Value> items,
                           std::span<const std::string_view> texts,
                           const std::shared_ptr<CcrStore>& store);

// Tokens of the result as the output would show it: its compacted text, or the compact JSON
// array of its items followed by the marker object when there is one.
uint64_t result_token_count(const TokenCounter& counter, const CrushArrayResult& result);

namespace internal {

// Which rendering is made first when the route compares both by tokens. The outcome is the
// same either way: kTableFirst is there for the tests to show that.
enum class RouteOrder : uint8_t {
  kCheapestFirst = 0,  // the lossy crush first where the table then may not be needed
  kTableFirst = 1,     // always the table first
};

// route_array_crush making the renderings in `order`.
RouteOutcome route_array_crush_in_order(const SmartCrusher& engine,
                                        std::span<const json::Value> items, std::string_view query,
                                        double bias, RouteMode mode,
                                        const std::shared_ptr<CcrStore>& store, RouteOrder order);

}  // namespace internal

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_ARRAY_CRUSH_H_
