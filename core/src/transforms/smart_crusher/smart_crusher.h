// The smart crusher's public face: what a caller outside the engine needs, in one header.
//
// The engine and its constructions (engine.h), whole-document crushes (walk.h), and three
// entries over outside JSON text that report bad input as a value rather than an exception:
// crush_array_json (one array), compact_document_json (the lossless document walk against
// the crusher's own store), and the routing-policy names.
//
// Thread-safety and failure as the engine's: any number of threads may call these on one
// engine at once; the only shared effects are store puts. Text that is not JSON, or not of
// the kind asked for, gives a JsonRefusal with the reason.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_SMART_CRUSHER_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_SMART_CRUSHER_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transforms/smart_crusher/array_crush.h"
#include "transforms/smart_crusher/config.h"
#include "transforms/smart_crusher/engine.h"
#include "transforms/smart_crusher/walk.h"

namespace wisp {

// Why a text given as JSON was refused: "{argument} must be JSON: {reader's error}" or
// "{argument} must be a JSON array, got {kind}".
struct JsonRefusal {
  std::string message;
};

struct ArrayJsonCrush {
  std::string items;  // the kept items as one compact JSON array
  crusher::CrushArrayResult result;
};

// crush_array over the array `items_json` holds; `items_json` names the argument in errors.
std::variant<ArrayJsonCrush, JsonRefusal> crush_array_json(const SmartCrusher& engine,
                                                           std::string_view items_json,
                                                           std::string_view query, double bias);

struct DocumentJsonCompaction {
  std::string text;  // compact JSON
  std::vector<compaction::DroppedRef> refs;
};

// The lossless document walk with the default lossless settings and this engine's store,
// whatever stage the engine was built with. When the walk would put more payloads than the
// store keeps, none is put; then, as when the store no longer holds every payload the walk
// shipped, nothing is substituted: the document comes back rewritten, unchanged.
std::variant<DocumentJsonCompaction, JsonRefusal> compact_document_json(const SmartCrusher& engine,
                                                                        std::string_view doc_json);

// "min-tokens" and "lossless-first"; nothing for any other text.
std::optional<RoutingPolicy> parse_routing_policy(std::string_view name);
std::string_view routing_policy_name(RoutingPolicy policy);

}  // namespace wisp

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_SMART_CRUSHER_H_
