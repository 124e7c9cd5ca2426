/*
 * Tests how engines are built: only the three exact formatter names are accepted, the default
 * engine's lossless stage has the expected settings, lossless_only turns off opaque offload, and
 * the builder keeps parts it was given while filling in the rest. They also check store wiring.
 * The lossless stage's compactor writes into its own engine's store. Two engines built separately
 * get separate stores, so values offloaded by one cannot be read from the other.
 */
#include "transforms/smart_crusher/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "testing/smart_crusher_support.h"

namespace wisp::crusher {
namespace {

TEST(SmartCrusherEngine, FormatNamesAreExact) {
  struct Case {
    const char* name;
    bool ok;
  };
  // The refused cases differ from an accepted name only by case, an underscore, emptiness or a
  // trailing space, so the match must be byte-exact.
  for (const Case& c : std::vector<Case>{{"json", true},
                                         {"markdown-kv", true},
                                         {"csv-schema", true},
                                         {"JSON", false},
                                         {"markdown_kv", false},
                                         {"csv_schema", false},
                                         {"", false},
                                         {"json ", false}}) {
    std::optional<SmartCrusher> engine = build_with_compaction_format({}, c.name);
    ASSERT_EQ(engine.has_value(), c.ok) << c.name;
    // A refused name yields no engine, so there is nothing more to check for it.
    if (!c.ok) continue;
    ASSERT_TRUE(engine->compaction_config);
    // The built formatter reports the same name it was chosen by, for example "markdown-kv" gives
    // back "markdown-kv".
    EXPECT_EQ(engine->compaction_config->formatter->name(), c.name);
    EXPECT_TRUE(engine->store);
    EXPECT_TRUE(engine->scorer);
    EXPECT_TRUE(engine->token_counter);
  }
}

TEST(SmartCrusherEngine, DefaultAndWithoutCompaction) {
  SmartCrusherConfig cfg;
  // A non-default value shows that the given config reaches both the crusher's copy and the
  // analysis copy.
  cfg.max_items_after_crush = 9;
  SmartCrusher engine = build_default_engine(cfg);
  ASSERT_TRUE(engine.compaction_config);
  const compaction::CompactionConfig& cc = *engine.compaction_config;
  EXPECT_EQ(cc.formatter->name(), "csv-schema");
  EXPECT_EQ(cc.compactor.opaque.min_len, 256u);
  EXPECT_EQ(cc.compactor.min_rows, 2u);
  EXPECT_TRUE(cc.compactor.offload_opaque);
  EXPECT_EQ(engine.config.max_items_after_crush, 9u);
  EXPECT_EQ(engine.analyzer_config.max_items_after_crush, 9u);
  EXPECT_EQ(engine.anchor_config.max_anchors, AnchorConfig{}.max_anchors);
  EXPECT_FALSE(engine.token_counter->is_estimate());  // gpt-4o counts exactly

  // Even without the lossless stage, this construction still attaches a store and a scorer.
  SmartCrusher bare = build_without_compaction(cfg);
  EXPECT_FALSE(bare.compaction_config);
  EXPECT_TRUE(bare.store);
  EXPECT_TRUE(bare.scorer);
}

TEST(SmartCrusherEngine, LosslessOnlyKeepsTheStageWithoutOpaqueOffload) {
  for (bool lossless_only : {false, true}) {
    SCOPED_TRACE(lossless_only ? "lossless only" : "lossy allowed");
    SmartCrusherConfig cfg;
    cfg.lossless_only = lossless_only;
    SmartCrusher engine = build_default_engine(cfg);
    ASSERT_TRUE(engine.compaction_config);
    EXPECT_EQ(engine.compaction_config->compactor.offload_opaque, !lossless_only);
  }
}

TEST(SmartCrusherEngine, BuilderFillsDefaultsAndKeepsGivenParts) {
  SmartCrusherBuilder builder(SmartCrusherConfig{});
  // An estimating counter is given here, so build_engine must keep it rather than put the exact
  // default counter in its place.
  builder.token_counter = std::make_unique<EstimatingCounter>(4.0);
  SmartCrusher engine = std::move(builder).build_engine();
  EXPECT_TRUE(engine.scorer);  // the default scorer
  EXPECT_TRUE(engine.token_counter->is_estimate());
  EXPECT_FALSE(engine.store);  // a bare builder has none
  EXPECT_FALSE(engine.compaction_config);

  // A store given after the compaction stage still reaches it.
  SmartCrusher both = SmartCrusherBuilder(SmartCrusherConfig{})
                          .with_compaction(compaction::default_compaction_config())
                          .attach_default_store()
                          .build_engine();
  // with_compaction runs before attach_default_store, yet the compactor ends up holding the
  // engine's store, so the stage must be wired to the store when the engine is built.
  EXPECT_EQ(both.compaction_config->compactor.store.get(), both.store.get());
}

// Rows whose "blob" cells are long enough to be offloaded as opaque values.
json::Array opaque_rows() {
  // Each row's blob is 401 bytes with its index appended, above the 256-byte opaque minimum
  // checked earlier. The letters cycle with stride 7 (a, h, o, ...), so the blob is not a single
  // repeated character.
  std::string blob(400, 'x');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>('a' + (i * 7) % 26);
  json::Array rows;
  for (int i = 0; i < 3; ++i) {
    json::Object o;
    o.push_back({"id", json::Value::number(std::to_string(i))});
    o.push_back({"blob", json::Value::string(blob + std::to_string(i))});
    rows.push_back(json::Value::object(std::move(o)));
  }
  return rows;
}

TEST(SmartCrusherEngine, LosslessStageSharesTheEngineStoreAndEnginesDoNotShare) {
  SmartCrusher a = build_default_engine({});
  SmartCrusher b = build_default_engine({});
  ASSERT_NE(a.store.get(), b.store.get());
  EXPECT_EQ(a.compaction_config->compactor.store.get(), a.store.get());

  json::Array rows = opaque_rows();
  // Compacting through engine a's compactor offloads the blobs into a's store only.
  compaction::Compaction c = compaction::compact_table(rows, a.compaction_config->compactor);
  std::vector<compaction::DroppedRef> refs;
  compaction::collect_opaque_refs(c, refs);
  ASSERT_FALSE(refs.empty());
  for (const compaction::DroppedRef& r : refs) {
    EXPECT_TRUE(a.store->get(r.hash).has_value());
    EXPECT_FALSE(b.store->get(r.hash).has_value());
  }
  // Engine b was never used, so its store must stay empty.
  EXPECT_EQ(b.store->len(), 0u);
}

}  // namespace
}  // namespace wisp::crusher
