// Row offload: when a crusher keeps only some elements of an array, the whole original array
// goes to the CCR store under its key and a marker object naming the key and the number of
// dropped elements is appended to what was kept.
//
// The payload is the compact JSON text of every original element (kept ones included); the
// key is sha256_hex24 of it; the marker object is {"_ccr_dropped": "<<ccr:KEY N_rows_offloaded>>"}.
// The write can happen at once (Put), be queued until the caller knows it keeps this
// rendering (Defer, done by flush_pending_ccr), or not happen at all (KeyOnly).
//
// Runs on the calling thread; the only shared effect is the store's put, which is
// thread-safe. Nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_ROW_OFFLOAD_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_ROW_OFFLOAD_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ccr/ccr_store.h"
#include "ccr/staged.h"
#include "transforms/smart_crusher/compaction/opaque.h"
#include "util/json_value.h"
#include "util/pyjson.h"

namespace wisp::crusher {

using compaction::DroppedRef;

enum class RowOffloadMode : uint8_t {
  kPut = 0,      // put into the store at once
  kDefer = 1,    // queued as a PendingPut for the caller to flush
  kKeyOnly = 2,  // key and marker only
};

struct PendingPut {
  std::string key;
  std::string payload;
};

// Every element's compact JSON text, written once, joined as the row-offload payload: "[", the
// texts separated by ",", "]"; the element texts are views into it. One growing text rather
// than a string per element: n elements cost a few allocations instead of n heap blocks with
// their headers, and the payload needs no copy of its own. The places of the elements'
// non-empty container members are recorded too: their texts are sliced from here by the
// column view and the table writers instead of being written again.
struct JoinedItemTexts {
  std::string joined;
  std::vector<std::string_view> views;  // into `joined`
  WrittenSpans members;                 // places in `joined`

  // The member texts, while `joined` still holds them.
  KnownTexts known() const { return KnownTexts{&members, joined}; }
};
JoinedItemTexts write_item_texts(std::span<const json::Value> items);

struct RowOffload {
  std::string key;                       // 24 hex digits
  std::string marker;                    // "<<ccr:{key} {dropped}_rows_offloaded>>"
  std::vector<PendingPut> pending_puts;  // one entry in Defer mode with a store
};

// Nothing when `dropped` is 0. Without a store nothing is written or queued, whatever the mode.
std::optional<RowOffload> offload_rows(CcrStore* store, std::span<const json::Value> items,
                                       uint64_t dropped, RowOffloadMode mode);
// The same, for a caller that already holds every element's compact JSON text (one per
// element, in order): the payload is joined from them instead of writing the elements again.
std::optional<RowOffload> offload_rows_from_texts(CcrStore* store,
                                                  std::span<const std::string_view> item_texts,
                                                  uint64_t dropped, RowOffloadMode mode);

// The same, for a caller that already holds the payload (the compact JSON text of every
// element, in order).
std::optional<RowOffload> offload_rows_from_payload(CcrStore* store, std::string payload,
                                                    uint64_t dropped, RowOffloadMode mode);

// Performs the queued writes in order (when there is a store) and empties the list.
void flush_pending_ccr(CcrStore* store, std::vector<PendingPut>& pending);

// Offloads with Put when fewer than all elements were kept; appends the RowDrop reference to
// `dropped_refs` and returns the marker object. Nothing when nothing was dropped.
std::optional<json::Value> offload_and_mark(CcrStore* store, std::span<const json::Value> items,
                                            uint64_t kept, std::vector<DroppedRef>& dropped_refs);

// {"_ccr_dropped": marker}
json::Value ccr_dropped_object(std::string marker);

// The hashes of the RowDrop references, in order (Opaque references are skipped).
std::vector<std::string> ccr_hashes(std::span<const DroppedRef> refs);

// Whether the store still holds the payload of every reference. The store is bounded, so
// calls running beside this one can fill it and evict this call's payloads; such a call
// returns its input unchanged rather than markers that lead nowhere. True without a store.
bool refs_held(const CcrStore* store, std::span<const DroppedRef> refs);

// Ends a call whose puts were staged. When the payloads that `refs` point at are more than
// the store keeps at once, nothing is put and false comes back: the call must then return its
// input. Otherwise those payloads are put, in the order they were staged, and the call's other
// puts (the opaque cells of a rendering that lost, say) are dropped: a call writes only what
// its output points at, and never more than the store keeps.
bool commit_referenced(StagedCcrStore& staged, std::span<const DroppedRef> refs);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_ROW_OFFLOAD_H_
