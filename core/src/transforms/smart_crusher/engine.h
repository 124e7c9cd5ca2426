// The smart crusher engine: everything one crush runs against, assembled once.
//
// A SmartCrusher bundles the crusher's settings (and the identical copy the array analysis
// reads), the position anchors' settings, the optional lossless stage, a relevance scorer, a
// token counter and a CCR store. SmartCrusherBuilder collects the parts; build_engine fills
// in defaults for what was not given. The three constructions at the bottom are the engines
// behind the Python constructors.
//
// A built engine never changes: any number of threads may crush with it at once. The only
// state reachable from it that changes is its store, which locks itself. When a lossless
// stage and a store are both present the stage's compactor holds a handle to the same store,
// so opaque values and offloaded rows land in one place. Construction never fails; the one
// refusal is an unknown formatter name (no engine).
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_ENGINE_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_ENGINE_H_

#include <memory>
#include <optional>
#include <string_view>

#include "ccr/ccr_store.h"
#include "relevance/relevance_scorer.h"
#include "tokenizer/tiktoken_impl.h"
#include "transforms/smart_crusher/compaction/model.h"
#include "transforms/smart_crusher/config.h"

namespace wisp {

struct SmartCrusher {
  AnchorConfig anchor_config;  // always the defaults
  SmartCrusherConfig config;
  SmartCrusherConfig analyzer_config;  // the copy the array analysis reads
  std::optional<compaction::CompactionConfig> compaction_config;  // absent: no lossless stage
  std::unique_ptr<RelevanceScorer> scorer;
  std::unique_ptr<TokenCounter> token_counter;
  std::shared_ptr<CcrStore> store;

  CcrStore* store_ptr() const { return store.get(); }
  // The lossless stage's compactor settings with its puts going to `call_store` (a call's
  // staging store over this engine's store) where they would go to this engine's store.
  compaction::CompactorConfig compactor_for(const std::shared_ptr<CcrStore>& call_store) const;
};

// Each step takes the builder by value and returns it, so steps chain:
//   SmartCrusherBuilder(cfg).attach_default_scorer().attach_default_store().build_engine()
struct SmartCrusherBuilder {
  explicit SmartCrusherBuilder(SmartCrusherConfig cfg) : config(std::move(cfg)) {}

  SmartCrusherConfig config;
  std::optional<compaction::CompactionConfig> compaction_config;
  std::unique_ptr<RelevanceScorer> scorer;
  std::unique_ptr<TokenCounter> token_counter;
  std::shared_ptr<CcrStore> store;

  SmartCrusherBuilder with_compaction(compaction::CompactionConfig compaction) &&;
  // A hybrid scorer over BM25 with k1 1.5, b 0.75, max score 10 and normalisation.
  SmartCrusherBuilder attach_default_scorer() &&;
  // A fresh in-memory store: 1000 entries, 1800 seconds.
  SmartCrusherBuilder attach_default_store() &&;
  SmartCrusher build_engine() &&;
};

// The engine behind SmartCrusher(config): lossless stage rendering "csv-schema".
SmartCrusher build_default_engine(SmartCrusherConfig config);
// The engine with the lossless stage rendering `format_name` ("json", "markdown-kv" or
// "csv-schema", exact bytes); nothing for any other name.
std::optional<SmartCrusher> build_with_compaction_format(SmartCrusherConfig config,
                                                         std::string_view format_name);
// The engine with no lossless stage (still its own scorer, counter and store).
SmartCrusher build_without_compaction(SmartCrusherConfig config);

}  // namespace wisp

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_ENGINE_H_
