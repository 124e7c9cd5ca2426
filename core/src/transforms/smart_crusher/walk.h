// The smart crusher's front door for whole JSON documents.
//
// crush and smart_crush_content parse the content, walk the value (process_value), hand
// every array and every large object to the crusher that fits it, and write the result back
// as compact JSON text. Along the way they collect the strategy trace (one entry per decision,
// joined with ",") and the recovery references of everything moved to the CCR store, in the
// order the walk created them.
//
// The walk stops at depth 50 (the root is depth 0; array elements, member values and the
// document inside an embedded-JSON string are one deeper): a deeper subtree comes back as it
// was. An array that a crusher or the routing handles is not descended into, so every value
// is visited at most once; the output text is written once, at the end. An array of strings,
// numbers or mixed values is replaced by its crush (kept elements and the row-offload marker)
// only when that is shorter than the array itself; otherwise it stays, with the crusher's
// passthrough word as its entry.
//
// Runs on the calling thread with read-only access to the engine; the only shared effects
// are store puts, which the store makes safe. They are held back until the walk ends: a call
// that would put more payloads than the store keeps puts none and returns its input as it
// was (as does a call whose payloads the store has let go of meanwhile). Nothing fails:
// content that does not parse comes back exactly as received.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_WALK_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_WALK_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/compaction/opaque.h"
#include "transforms/smart_crusher/engine.h"
#include "util/json_value.h"

namespace wisp::crusher {

inline constexpr size_t MAX_WALK_DEPTH = 50;

struct CrushResult {
  std::string compressed;
  std::string original;  // the content exactly as received
  std::string strategy;  // the trace, or "passthrough" when it is empty
  std::vector<compaction::DroppedRef> dropped_refs;
  bool was_modified = false;
};

struct ContentCrush {
  std::string compressed;
  std::string strategy;  // the trace, possibly empty
  bool was_modified = false;
  std::vector<compaction::DroppedRef> dropped_refs;
};

CrushResult crush(const SmartCrusher& engine, std::string_view content, std::string_view query,
                  double bias);

// crush with `original` left empty, for a caller that holds the content itself: a second copy
// of a text as large as the input would outlast the call.
CrushResult crush_without_input_copy(const SmartCrusher& engine, std::string_view content,
                                     std::string_view query, double bias);

ContentCrush smart_crush_content(const SmartCrusher& engine, std::string_view content,
                                 std::string_view query, double bias);

// What travels through one crush walk: the engine, the store its puts go to (the call's
// staging store), the caller's query and bias, the recovery references shipped so far,
// where the texts that replace values are kept while the tree views them (they must outlive
// the writing of the tree), and how many values the walk has replaced (a subtree that adds
// none is equal to what it was, so it needs no copy to compare with).
struct WalkContext {
  const SmartCrusher& engine;
  const std::shared_ptr<CcrStore>& store;
  std::string_view query;
  double bias;
  std::vector<compaction::DroppedRef>& dropped_refs;
  std::deque<std::string>& held_texts;
  size_t changes = 0;
  // Embedded documents being walked. `changes` is read only there, so only there is a
  // crushed array compared with what it was and counted when unequal; elsewhere it counts.
  size_t embedded = 0;
};

// Walks `value` at `depth`, replacing it in place by its crushed form; returns the joined
// trace of this subtree and appends the subtree's recovery references to the context's.
std::string process_value(WalkContext& walk, json::Value& value, size_t depth);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_WALK_H_
