// The mixed-array crusher: arrays whose elements are of more than one kind (or all null).
//
// The elements are grouped by kind (null, bool, number, string, array, object) in order of
// first appearance. Number groups keep their head, tail and outliers; string groups go
// through the string crusher, and every copy of a kept text stays; object groups go through
// the array-of-objects routing (with key-only offload: the caller offloads the whole mixed
// array afterwards); groups of other kinds, and groups smaller than min_items_to_analyze,
// are kept whole. The kept elements come back in input order with one strategy text.
//
// Runs on the calling thread with read-only access to the engine; the only shared effects
// are the store puts of an object group's lossless table (its opaque cells). Nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_MIXED_CRUSHER_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_MIXED_CRUSHER_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/compaction/opaque.h"
#include "transforms/smart_crusher/engine.h"
#include "util/json_value.h"

namespace wisp::crusher {

struct MixedCrush {
  json::Array kept;  // in input order; a lossless object group is one string
  std::string strategy;
};

// Appends the opaque references of an object group rendered as a lossless table to
// `dropped_refs`; its opaque cells go to `store` (the call's staging store over the engine's).
MixedCrush crush_mixed_array(const SmartCrusher& engine, std::span<const json::Value> elements,
                             std::string_view query, double bias,
                             std::vector<compaction::DroppedRef>& dropped_refs,
                             const std::shared_ptr<CcrStore>& store);
// The same with the engine's store.
MixedCrush crush_mixed_array(const SmartCrusher& engine, std::span<const json::Value> elements,
                             std::string_view query, double bias,
                             std::vector<compaction::DroppedRef>& dropped_refs);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_MIXED_CRUSHER_H_
