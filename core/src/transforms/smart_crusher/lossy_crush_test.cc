/*
 * Tests for crush_lossy and materialize_kept. Each test drives crush_lossy over a generated array
 * and compares the kept rows, strategy text, offload marker, key and pending puts with exact
 * expected values. The helpers build the compact item texts, views into them, and the bracketed,
 * comma-joined payload whose sha256_hex24 is the expected offload key. Cases that remove
 * engine.store show how the budget and the skip override depend on a store. The first test reuses
 * one engine across calls, and its store stays empty because neither a deferred nor a key-only
 * offload writes to it.
 */
#include "transforms/smart_crusher/lossy_crush.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ccr/persist.h"
#include "testing/smart_crusher_support.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

using wisp::testing::items_of;
using wisp::testing::parse_or_die;

// One compact JSON text per item, in item order; these are the item texts crush_lossy receives.
std::vector<std::string> texts_of(std::span<const json::Value> items) {
  std::vector<std::string> out;
  for (const json::Value& v : items) out.push_back(compact_json(v));
  return out;
}

// The views point into `texts`, so that vector must outlive every crush call that uses them.
std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

// Zero-padded lowercase hex of fixed width, filled from the right; digits beyond `width` are
// dropped. For example, hex(255, 4) writes 'f' at index 3, then 'f' at index 2, and stops with v
// at 0, giving "00ff".
std::string hex(uint64_t v, int width) {
  std::string out(width, '0');
  for (int i = width - 1; i >= 0 && v != 0; --i, v >>= 4) out[i] = "0123456789abcdef"[v & 15];
  return out;
}

// Distinct entities without any signal: unique_entities_no_signal.
json::Array entity_rows(int n) {
  json::Array rows;
  for (int i = 0; i < n; ++i) {
    // Each row gets a distinct uuid-like id; for i = 1 the first part is 0x1a2b3c00 + 7919 =
    // 0x1a2b5aef, and the name is "Person 31 B" since 31 % 97 = 31.
    std::string uuid =
        hex(0x1a2b3c00u + i * 7919u, 8) + "-4b2c-4d5e-8f90-" + hex(0x5e6f70u + i * 104729u, 12);
    rows.push_back(parse_or_die(R"({"id":")" + std::string(uuid) + R"(","name":"Person )" +
                                std::to_string(i * 31 % 97) + " " + std::string(1, 'A' + i % 26) +
                                R"(","email":"p)" + std::to_string(i) + R"(@example.org"})"));
  }
  return rows;
}

// 100 rows built so that each duplicate-group case shows up once in the crush output.
json::Array grouped_rows() {
  const char* groups[] = {"alpha", "beta", "gamma", "delta"};
  json::Array rows;
  for (int i = 0; i < 100; ++i) {
    std::string id = std::to_string(i + 1);
    // Rows 0 to 95 cycle through four groups, 24 rows each, with distinct ids; rows 96 and 97 form
    // "omega", and rows 98 and 99 form "zeta".
    std::string group = i < 96 ? groups[i % 4] : i < 98 ? "omega" : "zeta";
    // Row 96 already has id 97 (i + 1), so both omega rows share one id value, and their
    // representative keeps it instead of "<varies>".
    if (i == 97) id = "97";
    // Rows 1 and 5, both beta, carry an extra member and so get their own fingerprint: a group of
    // two, which leaves 22 in the rest of beta.
    std::string extra = (i == 1 || i == 5) ? R"(,"_dup_count":"own")" : "";
    // Row 99 has no id, so the zeta group's id count falls short of its size and the id varies.
    std::string text =
        i == 99 ? R"({"group":"zeta","kind":"user"})"
                : R"({"id":)" + id + R"(,"group":")" + group + R"(","kind":"user")" + extra + "}";
    rows.push_back(parse_or_die(text));
  }
  return rows;
}

// Builds the same bracketed, comma-joined text the offload payload is expected to be, so its hash
// is the expected key.
std::string joined(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
  return out + "]";
}

TEST(LossyCrush, FoldsRowsThatDifferOnlyInIdentifiersAndDefersTheOffload) {
  SmartCrusher engine = build_without_compaction({});
  json::Array items = grouped_rows();
  std::vector<std::string> texts = texts_of(items);
  // With a store, k = 15 becomes min(15, max(5, 7)) = 7 kept rows, so 100 - 7 = 93 rows are
  // reported offloaded.
  LossyOutcome o =
      crush_lossy(engine, items, "", views_of(texts), 15, true, RowOffloadMode::kDefer);
  ASSERT_TRUE(o.crushed) << o.declined;
  const CrushArrayResult& r = *o.crushed;
  EXPECT_EQ(r.strategy_info, "smart_sample");
  // One representative per group: the identifier shows "<varies>" unless every member holds
  // the same value (omega); a member without it (zeta) makes it vary too. Row 1 groups with
  // row 5 (both carry their own "_dup_count", which they keep).
  EXPECT_EQ(py_json_dumps_list(r.items),
            R"([{"id":"<varies>","group":"alpha","kind":"user","_dup_count":24},)"
            R"({"id":"<varies>","group":"beta","kind":"user","_dup_count":"own"},)"
            R"({"id":"<varies>","group":"beta","kind":"user","_dup_count":22},)"
            R"({"id":"<varies>","group":"gamma","kind":"user","_dup_count":24},)"
            R"({"id":"<varies>","group":"delta","kind":"user","_dup_count":24},)"
            R"({"id":97,"group":"omega","kind":"user","_dup_count":2},)"
            R"({"id":"<varies>","group":"zeta","kind":"user","_dup_count":2}])");
  std::string payload = joined(texts);
  std::string key = sha256_hex24(payload);
  EXPECT_EQ(r.dropped_summary, "<<ccr:" + key + " 93_rows_offloaded>>");
  EXPECT_EQ(r.ccr_hash, key);
  EXPECT_EQ(r.dropped_refs, std::vector<DroppedRef>{DroppedRef::row_drop(key)});
  EXPECT_FALSE(r.compacted);
  EXPECT_FALSE(r.compaction_kind);
  ASSERT_EQ(o.pending_puts.size(), 1u);
  EXPECT_EQ(o.pending_puts[0].key, key);
  EXPECT_EQ(o.pending_puts[0].payload, payload);
  EXPECT_EQ(engine.store->len(), 0u);  // deferred: written by whoever keeps the result

  // Given the payload the texts make, a queued offload takes it instead of writing a copy; a
  // key-only one leaves it.
  for (RowOffloadMode mode : {RowOffloadMode::kDefer, RowOffloadMode::kKeyOnly}) {
    // A fresh copy for each mode, so a deferred offload that empties `given` does not affect the
    // next mode.
    std::string given = payload;
    std::vector<std::string_view> views;
    // Each view starts one past the '[' and advances by the text's size plus one for the comma, so
    // the views match the layout `joined` produces.
    for (size_t i = 0, at = 1; i < texts.size(); at += texts[i].size() + 1, ++i) {
      views.push_back(std::string_view(given).substr(at, texts[i].size()));
    }
    LossyOutcome taken =
        crush_lossy(engine, items, "", views, 15, true, mode, engine.store, true, &given);
    ASSERT_TRUE(taken.crushed);
    EXPECT_EQ(py_json_dumps_list(taken.crushed->items), py_json_dumps_list(r.items));
    EXPECT_EQ(taken.crushed->dropped_summary, r.dropped_summary);
    if (mode == RowOffloadMode::kDefer) {
      EXPECT_TRUE(given.empty());
      ASSERT_EQ(taken.pending_puts.size(), 1u);
      EXPECT_EQ(taken.pending_puts[0].payload, payload);
    } else {
      EXPECT_EQ(given, payload);
      EXPECT_TRUE(taken.pending_puts.empty());
    }
  }

  // A key-only offload still computes the key and marker but queues no put.
  LossyOutcome key_only =
      crush_lossy(engine, items, "", views_of(texts), 15, true, RowOffloadMode::kKeyOnly);
  ASSERT_TRUE(key_only.crushed);
  EXPECT_EQ(key_only.crushed->ccr_hash, key);
  EXPECT_TRUE(key_only.pending_puts.empty());
  EXPECT_EQ(engine.store->len(), 0u);
}

TEST(LossyCrush, BudgetIsHalvedWithAStore) {
  struct Case {
    bool store;
    uint64_t k;
    size_t kept;
  };
  json::Array items = entity_rows(50);
  // Without this changed name the store-less cases would be declined as unique_entities_no_signal,
  // as the next test shows for the unchanged rows.
  items[3].as_object()[1].value = json::Value::string("Person failed with error");
  std::vector<std::string> texts = texts_of(items);
  // With a store, k = 15 gives min(15, max(5, 7)) = 7, k = 8 gives max(5, 4) = 5, and k = 4 stays
  // 4 because the floor of 5 exceeds it; without a store k is used as given.
  for (const Case& c : std::vector<Case>{{true, 15, 7},
                                         {true, 8, 5},
                                         {true, 4, 4},
                                         {false, 15, 15},
                                         {false, 8, 8},
                                         {false, 4, 4}}) {
    SmartCrusher engine = build_without_compaction({});
    if (!c.store) engine.store = nullptr;
    LossyOutcome o =
        crush_lossy(engine, items, "", views_of(texts), c.k, true, RowOffloadMode::kDefer);
    ASSERT_TRUE(o.crushed) << o.declined;
    EXPECT_EQ(o.crushed->items.size(), c.kept) << c.store << " " << c.k;
    // Without a store the key and marker are made all the same; nothing is queued.
    EXPECT_EQ(o.crushed->ccr_hash, sha256_hex24(joined(texts)));
    EXPECT_EQ(o.pending_puts.size(), c.store ? 1u : 0u);
  }
}

TEST(LossyCrush, SkipVerdictOverriddenOnlyWithStoreAndPermission) {
  struct Case {
    bool store;
    bool allow;
    const char* expected;  // strategy, or the declined text
  };
  json::Array items = entity_rows(50);
  std::vector<std::string> texts = texts_of(items);
  // The skip verdict is overridden only when both a store and permission are present; otherwise
  // the declined text is "skip:" plus the reason name.
  for (const Case& c : std::vector<Case>{{true, true, "smart_sample"},
                                         {true, false, "skip:unique_entities_no_signal"},
                                         {false, true, "skip:unique_entities_no_signal"}}) {
    SmartCrusher engine = build_without_compaction({});
    if (!c.store) engine.store = nullptr;
    LossyOutcome o =
        crush_lossy(engine, items, "", views_of(texts), 15, c.allow, RowOffloadMode::kDefer);
    EXPECT_EQ(o.crushed ? o.crushed->strategy_info : o.declined, c.expected);
  }
}

TEST(LossyCrush, PlanKeepingEverythingOffloadsNothing) {
  SmartCrusher engine = build_default_engine({});
  json::Array items = entity_rows(6);
  items[3].as_object()[1].value = json::Value::string("Person failed with error");
  // Six rows under a store-halved budget of 7 drop nothing, so no offload or compaction runs even
  // though this engine has compaction.
  LossyOutcome o =
      crush_lossy(engine, items, "", views_of(texts_of(items)), 15, true, RowOffloadMode::kDefer);
  ASSERT_TRUE(o.crushed) << o.declined;
  const CrushArrayResult& r = *o.crushed;
  EXPECT_EQ(r.strategy_info, "smart_sample");
  EXPECT_EQ(py_json_dumps_list(r.items), py_json_dumps_list(items));
  EXPECT_TRUE(r.dropped_summary.empty());
  EXPECT_TRUE(r.dropped_refs.empty());
  EXPECT_FALSE(r.ccr_hash);
  EXPECT_FALSE(r.compacted);
  EXPECT_TRUE(o.pending_puts.empty());
}

TEST(LossyCrush, KeptRowsCompactedWithALosslessStage) {
  SmartCrusher engine = build_default_engine({});
  json::Array items = entity_rows(50);
  std::vector<std::string> texts = texts_of(items);
  // 50 rows, 7 kept and 43 offloaded; the marker is appended to the table as a "_ccr_dropped"
  // object.
  LossyOutcome o =
      crush_lossy(engine, items, "", views_of(texts), 15, true, RowOffloadMode::kDefer);
  ASSERT_TRUE(o.crushed) << o.declined;
  const CrushArrayResult& r = *o.crushed;
  EXPECT_EQ(r.strategy_info, "smart_sample+compact:table");
  EXPECT_EQ(r.compaction_kind, "table");
  EXPECT_EQ(r.items.size(), 7u);  // the items stay beside the compacted text
  std::string key = sha256_hex24(joined(texts));
  EXPECT_EQ(r.compacted,
            "[7/50]{email:string^,id:string,name:string^}\n"
            "__affix:email=p,@example.org\n"
            "__affix:name=Person ,\n"
            "0,1a2b3c00-4b2c-4d5e-8f90-0000005e6f70,0 A\n"
            "1,1a2b5aef-4b2c-4d5e-8f90-000000600889,31 B\n"
            "10,1a2c7156-4b2c-4d5e-8f90-0000006e6a6a,19 K\n"
            "13,1a2cce23-4b2c-4d5e-8f90-0000007335b5,15 N\n"
            "20,1a2da6ac-4b2c-4d5e-8f90-0000007e6564,38 U\n"
            "29,1a2ebd13-4b2c-4d5e-8f90-0000008cc745,26 D\n"
            "49,1a3127bf-4b2c-4d5e-8f90-000000acbd39,64 X\n"
            "\n"
            R"({"_ccr_dropped":"<<ccr:)" +
                key + R"( 43_rows_offloaded>>"})");

  // For a caller that shows the table alone: the same result without the items.
  LossyOutcome bare = crush_lossy(engine, items, "", views_of(texts), 15, true,
                                  RowOffloadMode::kDefer, engine.store, /*items_with_table=*/false);
  ASSERT_TRUE(bare.crushed);
  EXPECT_TRUE(bare.crushed->items.empty());
  EXPECT_EQ(bare.crushed->compacted, r.compacted);
  EXPECT_EQ(bare.crushed->dropped_summary, r.dropped_summary);
}

TEST(LossyCrush, MaterializeKept) {
  json::Array items = items_of(R"([{"a":0},{"a":1},{"a":2}])");
  // Indices are sorted to 0, 2, 2, 7: index 7 is past the items and is skipped, and the repeated 2
  // is copied twice.
  std::vector<size_t> idx = {2, 0, 7, 2};
  EXPECT_EQ(py_json_dumps_list(materialize_kept(idx, items)), R"([{"a":0},{"a":2},{"a":2}])");
  EXPECT_TRUE(materialize_kept({}, items).empty());
}

}  // namespace
}  // namespace wisp::crusher
