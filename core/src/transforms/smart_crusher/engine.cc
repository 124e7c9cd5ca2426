/*
 * Assembles SmartCrusher engines. A builder gathers a config, an optional relevance scorer,
 * compaction config, store and token counter, and build_engine moves them into the engine. It
 * fills in a fresh hybrid BM25 scorer and a token counter for "gpt-4o" where none was given. When
 * compaction is set, the builder's store replaces the compactor's, and a lossless-only config
 * turns off opaque offload. compactor_for later swaps that shared store for a per-call one, and
 * the free functions chain the builder steps for common setups.
 */
#include "transforms/smart_crusher/engine.h"

#include <utility>

#include "ccr/in_memory.h"
#include "relevance/bm25.h"
#include "relevance/hybrid_scorer.h"

namespace wisp {

namespace {

// Each call makes a new scorer, so engines never share one.
std::unique_ptr<RelevanceScorer> default_scorer() {
  return std::make_unique<HybridScorer>(Bm25Scorer(1.5, 0.75, 10.0, true));
}

}  // namespace

// Only a compactor store that is the engine's own, as build_engine sets it, is redirected to the
// call's store; any other store stays. Requires compaction_config to hold a value.
compaction::CompactorConfig SmartCrusher::compactor_for(
    const std::shared_ptr<CcrStore>& call_store) const {
  compaction::CompactorConfig c = compaction_config->compactor;
  if (c.store && c.store == store) c.store = call_store;
  return c;
}

// The steps are &&-qualified, so they chain on a temporary or moved builder and hand it on by
// move.
SmartCrusherBuilder SmartCrusherBuilder::with_compaction(
    compaction::CompactionConfig compaction) && {
  compaction_config = std::move(compaction);
  return std::move(*this);
}

SmartCrusherBuilder SmartCrusherBuilder::attach_default_scorer() && {
  scorer = default_scorer();
  return std::move(*this);
}

SmartCrusherBuilder SmartCrusherBuilder::attach_default_store() && {
  store = default_in_memory_store();
  return std::move(*this);
}

SmartCrusher SmartCrusherBuilder::build_engine() && {
  SmartCrusher engine;
  engine.anchor_config = AnchorConfig{};
  engine.scorer = scorer ? std::move(scorer) : default_scorer();
  if (compaction_config) {
    // The lossless stage puts its opaque cells where the crusher offloads rows.
    if (store) compaction_config->compactor.store = store;
    // A lossless-only engine never replaces values by markers.
    if (config.lossless_only) compaction_config->compactor.offload_opaque = false;
  }
  engine.compaction_config = std::move(compaction_config);
  engine.token_counter = token_counter ? std::move(token_counter) : token_counter_for("gpt-4o");
  engine.config = config;
  engine.analyzer_config = config;
  engine.store = std::move(store);
  return engine;
}

std::optional<SmartCrusher> build_with_compaction_format(SmartCrusherConfig config,
                                                         std::string_view format_name) {
  std::optional<compaction::CompactionConfig> compaction =
      compaction::default_compaction_config(format_name);
  // A format name with no default config yields no engine.
  if (!compaction) return std::nullopt;
  return SmartCrusherBuilder(std::move(config))
      .attach_default_scorer()
      .with_compaction(std::move(*compaction))
      .attach_default_store()
      .build_engine();
}

SmartCrusher build_default_engine(SmartCrusherConfig config) {
  return SmartCrusherBuilder(std::move(config))
      .attach_default_scorer()
      .with_compaction(compaction::default_compaction_config())
      .attach_default_store()
      .build_engine();
}

SmartCrusher build_without_compaction(SmartCrusherConfig config) {
  return SmartCrusherBuilder(std::move(config))
      .attach_default_scorer()
      .attach_default_store()
      .build_engine();
}

}  // namespace wisp
