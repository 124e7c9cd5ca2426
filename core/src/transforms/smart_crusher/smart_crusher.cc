#include "transforms/smart_crusher/smart_crusher.h"

#include <memory>
#include <utility>

#include "ccr/staged.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/row_offload.h"
#include "util/json_reader.h"
#include "util/pyjson.h"

namespace wisp {

std::variant<ArrayJsonCrush, JsonRefusal> crush_array_json(const SmartCrusher& engine,
                                                           std::string_view items_json,
                                                           std::string_view query, double bias) {
  json::ParseResult parsed = json::parse(items_json);
  if (!parsed.ok) return JsonRefusal{"items_json must be JSON: " + parsed.error};
  if (!parsed.value.is_array()) {
    return JsonRefusal{"items_json must be a JSON array, got " +
                       std::string(json::kind_name(parsed.value.kind()))};
  }
  ArrayJsonCrush out;
  out.result = crusher::crush_array(engine, parsed.value.as_array(), query, bias);
  out.items = py_json_dumps_list(out.result.items);
  return out;
}

std::variant<DocumentJsonCompaction, JsonRefusal> compact_document_json(const SmartCrusher& engine,
                                                                        std::string_view doc_json) {
  // The text outlives every value read from it here: its long texts are read in place. The
  // arena outlives them too (declared first).
  json::TreeArena arena;
  json::ParseResult parsed = json::parse_borrowing(doc_json, arena);
  if (!parsed.ok) return JsonRefusal{"doc_json must be JSON: " + parsed.error};
  compaction::CompactionConfig config = compaction::default_compaction_config();
  // The walk's puts wait in a staging store and are made only when the store keeps them all.
  std::shared_ptr<StagedCcrStore> staged;
  if (engine.store) {
    staged = std::make_shared<StagedCcrStore>(engine.store);
    config = compaction::with_store(std::move(config), staged);
  }
  DocumentJsonCompaction out;
  json::Value compacted = compaction::compact_value(std::move(parsed.value), config, out.refs);
  const bool fits = !staged || crusher::commit_referenced(*staged, out.refs);
  if (!fits || !crusher::refs_held(engine.store_ptr(), out.refs)) {
    // More payloads than the store keeps, or the store has already let go of some: nothing
    // is substituted.
    out.refs.clear();
    compacted = std::move(json::parse_borrowing(doc_json, arena).value);
  }
  py_json_dumps(compacted, out.text, kPyJsonCompact);
  return out;
}

std::optional<RoutingPolicy> parse_routing_policy(std::string_view name) {
  if (name == "min-tokens") return RoutingPolicy::kMinTokens;
  if (name == "lossless-first") return RoutingPolicy::kLosslessFirst;
  return std::nullopt;
}

std::string_view routing_policy_name(RoutingPolicy policy) {
  return policy == RoutingPolicy::kLosslessFirst ? "lossless-first" : "min-tokens";
}

}  // namespace wisp
