#include "transforms/smart_crusher/array_crush.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ccr/persist.h"
#include "sizing/adaptive_sizer.h"
#include "testing/smart_crusher_support.h"
#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

using wisp::testing::items_of;
using wisp::testing::parse_or_die;

// A token counter the test decides, with a lower bound when one is given.
class FuncCounter final : public TokenCounter {
 public:
  explicit FuncCounter(std::function<uint64_t(std::string_view)> f,
                       std::function<uint64_t(std::string_view)> bound = nullptr)
      : f_(std::move(f)), bound_(std::move(bound)) {}
  uint64_t count(std::string_view text) const override { return f_(text); }
  uint64_t lower_bound_up_to(std::string_view text, uint64_t) const override {
    return bound_ ? bound_(text) : 0;
  }
  bool is_estimate() const override { return true; }
  std::string debug_text() const override { return "FuncCounter"; }

 private:
  std::function<uint64_t(std::string_view)> f_;
  std::function<uint64_t(std::string_view)> bound_;
};

// Renderings that carry the row-offload marker (the lossy ones) cost nothing.
uint64_t lossy_is_free(std::string_view text) {
  return text.find("_ccr_dropped") != std::string_view::npos ? 0 : text.size();
}

SmartCrusher engine_with(SmartCrusherConfig cfg, bool lossless_stage,
                         std::function<uint64_t(std::string_view)> counter = nullptr) {
  SmartCrusher e = lossless_stage ? build_default_engine(cfg) : build_without_compaction(cfg);
  if (counter) e.token_counter = std::make_unique<FuncCounter>(std::move(counter));
  return e;
}

// 200 service rows: a table saves most of their bytes; the lossy crush keeps a few.
json::Array service_rows() {
  json::Array rows;
  for (int i = 0; i < 200; ++i) {
    rows.push_back(parse_or_die(R"({"id":)" + std::to_string(i) + R"(,"status":")" +
                                (i == 150 ? "error" : "ok") + R"(","latency_ms":)" +
                                std::to_string(100 + (i * 37) % 50) + R"(,"region":"eu-west-1"})"));
  }
  return rows;
}

std::string whole_key(std::span<const json::Value> items) {
  return sha256_hex24(py_json_dumps_list(items));
}

bool is_lossless(const CrushArrayResult& r) { return r.strategy_info.starts_with("lossless:"); }

TEST(ArrayRouting, LosslessFirstKeepsTheTableAndNeverWritesTheLossyPayload) {
  SmartCrusherConfig cfg;
  cfg.routing_policy = RoutingPolicy::kLosslessFirst;
  // Even with a lossy rendering that costs nothing.
  SmartCrusher engine = engine_with(cfg, true, lossy_is_free);
  json::Array items = service_rows();
  CrushArrayResult r = crush_array(engine, items, "", 1.0);
  EXPECT_EQ(r.strategy_info, "lossless:table");
  EXPECT_EQ(r.compaction_kind, "table");
  ASSERT_TRUE(r.compacted);
  EXPECT_TRUE(r.compacted->starts_with("[200]{"));
  EXPECT_EQ(py_json_dumps_list(r.items), py_json_dumps_list(items));
  EXPECT_TRUE(r.dropped_summary.empty());
  EXPECT_TRUE(r.dropped_refs.empty());
  EXPECT_FALSE(r.ccr_hash);
  EXPECT_FALSE(engine.store->get(whole_key(items)));
  EXPECT_EQ(engine.store->len(), 0u);
}

TEST(ArrayRouting, MinTokensPicksLossyOnlyWhenStrictlyCheaper) {
  json::Array items = service_rows();
  {
    SmartCrusher engine = engine_with({}, true, [](std::string_view) { return 7; });
    CrushArrayResult r = crush_array(engine, items, "", 1.0);
    EXPECT_EQ(r.strategy_info, "lossless:table");  // a tie goes to the table
    EXPECT_EQ(engine.store->len(), 0u);
  }
  {
    SmartCrusher engine = engine_with({}, true, lossy_is_free);
    CrushArrayResult r = crush_array(engine, items, "", 1.0);
    ASSERT_TRUE(r.ccr_hash) << r.strategy_info;
    EXPECT_FALSE(is_lossless(r));
    EXPECT_LT(r.items.size(), items.size());
    EXPECT_EQ(*r.ccr_hash, whole_key(items));
    EXPECT_EQ(r.dropped_refs, std::vector<DroppedRef>{DroppedRef::row_drop(*r.ccr_hash)});
    EXPECT_TRUE(r.dropped_summary.starts_with("<<ccr:" + *r.ccr_hash + " "));
    EXPECT_EQ(engine.store->get(*r.ccr_hash), py_json_dumps_list(items));  // flushed
  }
  {
    // The objects of a mixed array: key and marker only, the caller offloads the whole array.
    SmartCrusher engine = engine_with({}, true, lossy_is_free);
    RouteOutcome o = route_array_crush(engine, items, "", 1.0, RouteMode::kKeyOnly);
    ASSERT_TRUE(o.is_routed());
    EXPECT_EQ(o.routed->ccr_hash, whole_key(items));
    EXPECT_EQ(engine.store->len(), 0u);
  }
}

// Whatever lower bound the counter offers (none, exact, one short), "min-tokens" makes the
// choice the exact counts make: the lossy rendering only when strictly cheaper.
TEST(ArrayRouting, MinTokensChoiceIgnoresHowTightTheLowerBoundIs) {
  json::Array items = service_rows();
  auto is_lossy = [](std::string_view text) {
    return text.find("_ccr_dropped") != std::string_view::npos;
  };
  for (uint64_t lossy_tokens : {uint64_t{99}, uint64_t{100}, uint64_t{101}}) {
    for (int slack : {-1, 0, 1}) {  // no bound, exact, one short
      auto count = [&](std::string_view t) { return is_lossy(t) ? lossy_tokens : uint64_t{100}; };
      auto bound = [&](std::string_view t) -> uint64_t {
        return slack < 0 ? 0 : count(t) - static_cast<uint64_t>(slack);
      };
      SmartCrusher engine = build_default_engine({});
      engine.token_counter = std::make_unique<FuncCounter>(count, bound);
      CrushArrayResult r = crush_array(engine, items, "", 1.0);
      EXPECT_EQ(is_lossless(r), lossy_tokens >= 100) << lossy_tokens << " " << slack;
    }
  }
}

TEST(ArrayRouting, WithoutLosslessStageTheLossyResultIsStored) {
  SmartCrusher engine = engine_with({}, false);
  json::Array items = service_rows();
  CrushArrayResult r = crush_array(engine, items, "", 1.0);
  ASSERT_TRUE(r.ccr_hash) << r.strategy_info;
  EXPECT_FALSE(r.compacted);
  EXPECT_EQ(engine.store->get(*r.ccr_hash), py_json_dumps_list(items));
  // The same array again: the same key.
  EXPECT_EQ(crush_array(engine, items, "", 1.0).ccr_hash, r.ccr_hash);
}

TEST(ArrayRouting, LosslessOnly) {
  json::Array items = service_rows();
  SmartCrusherConfig cfg;
  cfg.lossless_only = true;
  CrushArrayResult table = crush_array(engine_with(cfg, true), items, "", 1.0);
  EXPECT_EQ(table.strategy_info, "lossless:table");
  EXPECT_EQ(py_json_dumps_list(table.items), py_json_dumps_list(items));

  cfg.lossless_min_savings_ratio = 0.99;  // the table cannot save that much
  SmartCrusher engine = engine_with(cfg, true);
  RouteOutcome o = route_array_crush(engine, items, "", 1.0, RouteMode::kDefer);
  EXPECT_FALSE(o.is_routed());
  EXPECT_EQ(o.declined, "skip:lossless_only");
  CrushArrayResult r = crush_array(engine, items, "", 1.0);
  EXPECT_EQ(r.strategy_info, "skip:lossless_only");
  EXPECT_EQ(py_json_dumps_list(r.items), py_json_dumps_list(items));
  EXPECT_TRUE(r.dropped_summary.empty());
  EXPECT_TRUE(r.dropped_refs.empty());
  EXPECT_FALSE(r.ccr_hash || r.compacted || r.compaction_kind);
  EXPECT_EQ(engine.store->len(), 0u);

  // Without a lossless stage there is never a candidate.
  EXPECT_EQ(crush_array(engine_with(cfg, false), items, "", 1.0).strategy_info,
            "skip:lossless_only");
}

// Six rows, two of which hold a key whose name has `pad` extra bytes: each byte of padding
// makes the table save one byte more.
json::Array rows_with_note(size_t pad) {
  json::Array rows;
  for (int i = 0; i < 6; ++i) {
    std::string note = i < 2 ? R"(,"note)" + std::string(pad, 'x') + R"(":1)" : "";
    rows.push_back(parse_or_die(R"({"id":)" + std::to_string(i) + R"(,"name":"user number )" +
                                std::to_string(i * 7) + R"(","status":"active_and_well")" + note +
                                "}"));
  }
  return rows;
}

TEST(ArrayRouting, BudgetCoveringAllItemsNeedsTwoHundredFiftySixBytesSaved) {
  SmartCrusher engine = engine_with({}, true);
  engine.store = nullptr;  // no lossy route: the table alone decides
  for (size_t pad = 10; pad < 16; ++pad) {
    json::Array items = rows_with_note(pad);
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    for (const json::Value& v : items) texts.push_back(compact_json(v));
    for (const std::string& t : texts) views.push_back(t);
    ASSERT_GE(compute_optimal_k(views, 3, 15, 1.0), items.size());
    std::string table = engine.compaction_config->formatter->format(
        compaction::compact_table(items, engine.compaction_config->compactor));
    size_t saved = py_json_dumps_list(items).size() - table.size();
    ASSERT_EQ(saved, 243 + pad);  // precondition of the fixture; the share is above 0.6
    CrushArrayResult r = crush_array(engine, items, "", 1.0);
    if (saved >= 256) {
      EXPECT_EQ(r.strategy_info, "lossless:table") << saved;
      EXPECT_EQ(r.compacted, table);
    } else {
      EXPECT_EQ(r.strategy_info, "none:adaptive_at_limit") << saved;
      EXPECT_FALSE(r.compacted);
    }
  }
}

// Distinct rows: the sizer keeps all of up to `max_items_after_crush`.
json::Array distinct_rows(int n) {
  json::Array items;
  for (int i = 0; i < n; ++i) {
    items.push_back(parse_or_die(R"({"id":)" + std::to_string(i) + R"(,"text":"item )" +
                                 std::string(1, static_cast<char>('a' + i)) +
                                 std::to_string(i * 7919 % 1000) + R"( unique words here"})"));
  }
  return items;
}

TEST(ArrayRouting, BudgetCoveringAllItemsTriesLossyAboveHalfTheBudget) {
  struct Case {
    int n;
    bool store;
    const char* expected;  // "lossy" for a lossy result
  };
  SmartCrusherConfig cfg;
  cfg.max_items_after_crush = 8;
  for (const Case& c : std::vector<Case>{{5, true, "none:adaptive_at_limit"},
                                         {6, true, "lossy"},
                                         {8, true, "lossy"},
                                         {8, false, "none:adaptive_at_limit"}}) {
    SmartCrusher engine = engine_with(cfg, false, lossy_is_free);
    if (!c.store) engine.store = nullptr;
    json::Array items = distinct_rows(c.n);
    CrushArrayResult r = crush_array(engine, items, "", 1.0);
    if (std::string_view(c.expected) == "lossy") {
      EXPECT_TRUE(r.ccr_hash) << c.n << " " << r.strategy_info;
      EXPECT_EQ(engine.store->get(*r.ccr_hash), py_json_dumps_list(items));
    } else {
      EXPECT_EQ(r.strategy_info, c.expected) << c.n;
      EXPECT_EQ(r.items.size(), items.size());
    }
  }
  // Under "lossless-first" the lossy route is never tried here.
  cfg.routing_policy = RoutingPolicy::kLosslessFirst;
  EXPECT_EQ(
      crush_array(engine_with(cfg, false, lossy_is_free), distinct_rows(8), "", 1.0).strategy_info,
      "none:adaptive_at_limit");
}

TEST(ArrayRouting, AtLimitTieKeepsTheItems) {
  // The lossy result must cost strictly fewer tokens than the whole array: a tie declines
  // and leaves the store empty, one token fewer takes the lossy route.
  SmartCrusherConfig cfg;
  cfg.max_items_after_crush = 8;
  SmartCrusher engine = engine_with(cfg, false, [](std::string_view) -> uint64_t { return 7; });
  json::Array items = distinct_rows(8);
  CrushArrayResult r = crush_array(engine, items, "", 1.0);
  EXPECT_EQ(r.strategy_info, "none:adaptive_at_limit");
  EXPECT_EQ(r.items.size(), items.size());
  EXPECT_FALSE(r.ccr_hash);
  EXPECT_EQ(engine.store->len(), 0u);

  engine = engine_with(cfg, false, [](std::string_view text) -> uint64_t {
    return text.find("_ccr_dropped") != std::string_view::npos ? 6 : 7;
  });
  r = crush_array(engine, items, "", 1.0);
  ASSERT_TRUE(r.ccr_hash) << r.strategy_info;
  EXPECT_EQ(engine.store->get(*r.ccr_hash), py_json_dumps_list(items));
}

TEST(ArrayRouting, EmptyArray) {
  for (bool lossless_only : {false, true}) {
    SCOPED_TRACE(lossless_only ? "lossless only" : "lossy allowed");
    SmartCrusherConfig cfg;
    cfg.lossless_only = lossless_only;
    CrushArrayResult r = crush_array(engine_with(cfg, true), {}, "", 1.0);
    EXPECT_EQ(r.strategy_info, "none:adaptive_at_limit");
    EXPECT_TRUE(r.items.empty());
  }
}

// Rows whose "children" hold arrays of objects: a nested table is never a candidate.
json::Array nested_rows(int n) {
  json::Array rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back(parse_or_die(R"({"id":)" + std::to_string(i) +
                                R"(,"children":[{"a":1,"b":"x"},{"a":2,"b":"y"}],"tag":"same"})"));
  }
  return rows;
}

TEST(ArrayRouting, TablesThatAreNotPlainAreNeverCandidates) {
  SmartCrusherConfig cfg;
  cfg.routing_policy = RoutingPolicy::kLosslessFirst;
  for (int n : {6, 200}) {
    CrushArrayResult r = crush_array(engine_with(cfg, true), nested_rows(n), "", 1.0);
    EXPECT_FALSE(is_lossless(r)) << n << " " << r.strategy_info;
  }
  cfg.lossless_only = true;
  EXPECT_EQ(crush_array(engine_with(cfg, true), nested_rows(200), "", 1.0).strategy_info,
            "skip:lossless_only");
}

// Rows holding a long base64 blob each: the table has opaque cells.
json::Array blob_rows(int n) {
  json::Array rows;
  for (int i = 0; i < n; ++i) {
    std::string blob;
    for (int j = 0; j < 400; ++j) {
      blob.push_back(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 31 + j * 7) %
                                                                             64]);
    }
    rows.push_back(parse_or_die(R"({"id":)" + std::to_string(i) + R"(,"kind":"image","data":")" +
                                blob + R"("})"));
  }
  return rows;
}

TEST(ArrayRouting, OpaqueCellsWinOnlyWhenTheBudgetDropsItems) {
  SmartCrusherConfig cfg;
  cfg.routing_policy = RoutingPolicy::kLosslessFirst;
  SmartCrusher engine = engine_with(cfg, true);
  CrushArrayResult r = crush_array(engine, blob_rows(40), "", 1.0);
  ASSERT_EQ(r.strategy_info, "lossless:table");
  ASSERT_EQ(r.dropped_refs.size(), 40u);
  for (const DroppedRef& ref : r.dropped_refs) {
    EXPECT_EQ(ref.kind, DroppedRef::Kind::kOpaque);
    EXPECT_EQ(ref.opaque_kind, "base64");
    EXPECT_EQ(ref.byte_size, 400u);
    EXPECT_TRUE(engine.store->get(ref.hash));
  }
  EXPECT_FALSE(r.ccr_hash);

  CrushArrayResult small = crush_array(engine_with(cfg, true), blob_rows(4), "", 1.0);
  EXPECT_FALSE(is_lossless(small)) << small.strategy_info;
}

// Rows whose "data" is a long text of its own: every one an opaque cell of the table.
json::Array opaque_rows(int n) {
  json::Array rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back(parse_or_die(R"({"id":)" + std::to_string(i) + R"(,"data":"text )" +
                                std::to_string(i) + std::string(300, '.') + R"("})"));
  }
  return rows;
}

// A table of 1,001 opaque cells points at more payloads than the store keeps: nothing is
// put, the items come back with their own reason, and the earlier key still serves. With
// 1,000 it fits.
TEST(ArrayRouting, MorePayloadsThanTheStoreKeepsPutsNone) {
  SmartCrusherConfig cfg;
  cfg.routing_policy = RoutingPolicy::kLosslessFirst;
  SmartCrusher engine = engine_with(cfg, true);
  engine.store->put("earlier", "payload");

  const json::Array rows = opaque_rows(1001);
  CrushArrayResult r = crush_array(engine, rows, "", 1.0);
  EXPECT_EQ(r.strategy_info, "none:store_capacity");
  EXPECT_EQ(r.items, rows);
  EXPECT_TRUE(r.dropped_refs.empty());
  EXPECT_FALSE(r.ccr_hash || r.compacted || r.compaction_kind);
  EXPECT_TRUE(r.dropped_summary.empty());
  EXPECT_EQ(engine.store->len(), 1u);
  EXPECT_EQ(engine.store->get("earlier"), "payload");

  CrushArrayResult fits = crush_array(engine, opaque_rows(1000), "", 1.0);
  EXPECT_EQ(fits.strategy_info, "lossless:table");
  EXPECT_EQ(fits.dropped_refs.size(), 1000u);
  EXPECT_EQ(engine.store->len(), 1000u);
}

// Only what the result points at is put: the opaque cells of a table that lost to the lossy
// rendering, or of a route that declined, are not.
TEST(ArrayRouting, PayloadsOfALosingTableAreNotPut) {
  json::Array rows = service_rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].as_object().push_back(json::Member{
        "note", json::Value::string("note " + std::to_string(i) + std::string(300, '.'))});
  }
  SmartCrusher engine = engine_with({}, true, lossy_is_free);
  CrushArrayResult r = crush_array(engine, rows, "", 1.0);
  ASSERT_TRUE(r.ccr_hash) << r.strategy_info;
  ASSERT_EQ(r.dropped_refs.size(), 1u);
  EXPECT_EQ(engine.store->len(), 1u);
  EXPECT_TRUE(engine.store->get(*r.ccr_hash));
}

TEST(ArrayRouting, ResultTokenCountCountsTheShownText) {
  std::vector<std::string> seen;
  FuncCounter counter([&](std::string_view t) {
    seen.emplace_back(t);
    return 1;
  });
  CrushArrayResult r;
  r.items = items_of(R"([{"a":1,"b":"é"}])");
  result_token_count(counter, r);
  r.dropped_summary = "M";
  result_token_count(counter, r);
  r.items.clear();
  result_token_count(counter, r);
  r.compacted = "table text";
  result_token_count(counter, r);
  EXPECT_EQ(seen, (std::vector<std::string>{R"([{"a":1,"b":"é"}])",
                                            R"([{"a":1,"b":"é"},{"_ccr_dropped":"M"}])",
                                            R"([{"_ccr_dropped":"M"}])", "table text"}));
}

// Large, wide and deep arrays go through every stage (sizer, table, analysis, planners,
// grouping, kept-row table and its claim checks) and come out crushed, their original stored.
TEST(ArrayRouting, BadInputIsCrushedWhole) {
  std::vector<std::pair<const char*, json::Array>> cases;
  json::Array many;
  for (int i = 0; i < 100000; ++i) {
    many.push_back(parse_or_die(R"({"id":)" + std::to_string(i) + R"(,"v":)" +
                                std::to_string(i % 97) + R"(,"s":"row )" + std::to_string(i % 13) +
                                R"("})"));
  }
  cases.emplace_back("100k rows", std::move(many));
  json::Array keys;
  for (int i = 0; i < 20000; ++i) {
    keys.push_back(parse_or_die(R"({"k)" + std::to_string(i) + R"(":)" + std::to_string(i) + "}"));
  }
  cases.emplace_back("all keys different", std::move(keys));
  // One row wider than all others together: it is kept, and its columns are checked against
  // every original row.
  json::Array wide;
  std::string w = R"({"id":-1)";
  for (int j = 0; j < 20000; ++j) w += R"(,"w)" + std::to_string(j) + R"(":"v")";
  wide.push_back(parse_or_die(w + "}"));
  for (int i = 0; i < 20000; ++i) {
    wide.push_back(parse_or_die(R"({"id":)" + std::to_string(i) + R"(,"s":"row )" +
                                std::to_string(i % 13) + R"("})"));
  }
  cases.emplace_back("one wide row", std::move(wide));
  json::Array deep;
  std::string nest = std::string(120, '[') + "1" + std::string(120, ']');
  for (int i = 0; i < 2000; ++i) {
    deep.push_back(parse_or_die(R"({"id":)" + std::to_string(i) + R"(,"d":)" + nest + "}"));
  }
  cases.emplace_back("deep values", std::move(deep));

  for (auto& [name, items] : cases) {
    SmartCrusher engine = build_default_engine({});
    CrushArrayResult r = crush_array(engine, items, "", 1.0);
    ASSERT_TRUE(r.ccr_hash) << name << " " << r.strategy_info;
    EXPECT_LE(r.items.size(), 15u) << name;
    EXPECT_EQ(engine.store->get(*r.ccr_hash), py_json_dumps_list(items)) << name;
  }
}

// Whatever the bias, the budget stays between the minimum and the maximum item count.
TEST(ArrayRouting, OddBiasValues) {
  for (double bias : {std::nan(""), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), -1.0, 0.0, 1e300}) {
    for (bool stage : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "bias " << bias << (stage ? ", staged" : ", unstaged"));
      SmartCrusher engine = engine_with({}, stage);
      CrushArrayResult r = crush_array(engine, service_rows(), "", bias);
      ASSERT_TRUE(r.ccr_hash) << bias << " " << r.strategy_info;
      EXPECT_GE(r.items.size(), 3u) << bias;  // never below the sizer's minimum
      EXPECT_LE(r.items.size(), 15u) << bias;
      EXPECT_EQ(engine.store->get(*r.ccr_hash), py_json_dumps_list(service_rows()));
    }
  }
}

// Extreme settings give a result, never a failure: an unbounded or huge item budget, a
// savings ratio that no table meets (NaN compares false), any other.
TEST(ArrayRouting, ExtremeSettings) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const double nan = std::nan("");
  struct Case {
    uint64_t max_items;
    uint64_t min_items;
    double ratio;
    bool lossless_only;
    const char* strategy;
    size_t kept;
  };
  json::Array items = service_rows();
  for (const Case& c : std::vector<Case>{
           {0, 5, 0.3, false, "smart_sample+compact:table", 51},
           {kMax, 5, 0.3, false, "smart_sample+compact:table", 51},
           {15, kMax, 0.3, false, "none+compact:table", 7},  // too few items to analyse
           {15, 5, nan, false, "smart_sample+compact:table", 7},
           {15, 5, nan, true, "skip:lossless_only", 200},
           {0, 0, -1.0, true, "lossless:table", 200},
           {1, 0, 2.0, false, "smart_sample+compact:table", 3}}) {
    SmartCrusherConfig cfg;
    cfg.max_items_after_crush = c.max_items;
    cfg.min_items_to_analyze = c.min_items;
    cfg.lossless_min_savings_ratio = c.ratio;
    cfg.lossless_only = c.lossless_only;
    CrushArrayResult r = crush_array(engine_with(cfg, true), items, "", 1.0);
    EXPECT_EQ(r.strategy_info, c.strategy) << c.max_items << " " << c.min_items << " " << c.ratio;
    EXPECT_EQ(r.items.size(), c.kept) << c.max_items << " " << c.min_items << " " << c.ratio;
  }
}

// One engine shared by several threads: every call gives the single-threaded result.
TEST(ArrayRoutingConcurrent, ThreadsShareOneEngine) {
  SmartCrusher engine = build_default_engine({});
  const json::Array inputs[2] = {service_rows(), blob_rows(40)};
  CrushArrayResult want[2];
  for (int a = 0; a < 2; ++a) want[a] = crush_array(engine, inputs[a], "", 1.0);
  std::vector<int> same(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        const CrushArrayResult r = crush_array(engine, inputs[t % 2], "", 1.0);
        const CrushArrayResult& w = want[t % 2];
        if (py_json_dumps_list(r.items) == py_json_dumps_list(w.items) &&
            r.strategy_info == w.strategy_info && r.compacted == w.compacted &&
            r.ccr_hash == w.ccr_hash && r.dropped_refs == w.dropped_refs) {
          ++same[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(same, std::vector<int>(8, 4));
  for (const CrushArrayResult& w : want) {
    for (const DroppedRef& ref : w.dropped_refs) EXPECT_TRUE(engine.store->get(ref.hash));
  }
}

// ---- The table's token floor and the lossy-first road ------------------------------------

// A store over another that records every put, in order.
class RecordingStore final : public CcrStore {
 public:
  explicit RecordingStore(std::shared_ptr<CcrStore> target) : target_(std::move(target)) {}
  void put(std::string_view key, std::string payload) override {
    puts.emplace_back(std::string(key), payload);
    target_->put(key, std::move(payload));
  }
  std::optional<std::string> get(std::string_view key) const override { return target_->get(key); }
  size_t len() const override { return target_->len(); }
  uint64_t capacity() const override { return target_->capacity(); }

  std::vector<std::pair<std::string, std::string>> puts;

 private:
  std::shared_ptr<CcrStore> target_;
};

// Cell texts that try the splits: commas, quotes, line feeds (quoted cells hold them), "/"
// (o200k_base runs a piece on across a line feed into it), White_Space beyond ASCII, letters
// and digits of other scripts, contractions.
std::string random_cell_text(std::mt19937& rng) {
  static const char* const kParts[] = {"a",
                                       "Zq",
                                       "7",
                                       "42",
                                       " ",
                                       "  ",
                                       "\t",
                                       "\n",
                                       "\r\n",
                                       "/",
                                       "//",
                                       ",",
                                       "\"",
                                       "'s",
                                       "=",
                                       "__null__",
                                       "-",
                                       ".",
                                       "é",
                                       "東京",
                                       "\xC2\xA0",
                                       "\xE2\x80\xA8",
                                       "\xE3\x80\x80",
                                       "🚀",
                                       "{",
                                       "[1]",
                                       ":",
                                       "x/y",
                                       "\\",
                                       "''"};
  std::uniform_int_distribution<size_t> len(0, 6);
  std::uniform_int_distribution<size_t> part(0, std::size(kParts) - 1);
  std::string out;
  for (size_t i = len(rng); i > 0; --i) out += kParts[part(rng)];
  return out;
}

// Rows of a random shape: string columns that vary (or not), constants, sequences, numbers,
// nulls, absent keys, small objects (spread into columns), arrays, and now and then a string
// long enough to be opaque.
json::Array random_rows(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> pct(0, 99);
  if (pct(rng) < 25) {
    // Calm rows: few worth keeping.
    json::Array rows;
    for (size_t i = 0; i < n; ++i) {
      rows.push_back(parse_or_die(R"({"id":)" + std::to_string(i) +
                                  R"(,"level":"INFO","path":"/api/)" + std::to_string(i % 7) +
                                  R"(","host":"web-)" + std::to_string(i % 3) + R"(","ms":)" +
                                  std::to_string(i * 37 % 50) + "}"));
    }
    return rows;
  }
  const int p_missing = pct(rng) % 3 == 0 ? 10 : 0;
  const int p_vary = pct(rng);
  const bool long_strings = pct(rng) < 15;
  const bool same_msg = pct(rng) < 20;
  json::Array rows;
  for (size_t i = 0; i < n; ++i) {
    json::Object o;
    auto put = [&](const char* key, json::Value v) {
      if (pct(rng) >= p_missing) o.push_back(json::Member{key, std::move(v)});
    };
    put("id", json::Value::number(std::to_string(1000 + 3 * i)));
    put("msg", json::Value::string(same_msg ? std::string("same") : random_cell_text(rng)));
    put("level",
        json::Value::string(pct(rng) < p_vary ? (pct(rng) < 50 ? "INFO" : "ERROR") : "INFO"));
    put("host", json::Value::string("web-1"));
    put("path", json::Value::string(pct(rng) < 30 ? "/" : "/api/" + std::to_string(pct(rng))));
    put("ms", json::Value::number(std::to_string(pct(rng) * 7)));
    if (pct(rng) < 50) put("score", json::Value::number(std::to_string(pct(rng)) + ".5"));
    if (pct(rng) < 20) put("parent", json::Value::null());
    put("geo", parse_or_die(R"({"lat":)" + std::to_string(pct(rng)) + R"(,"zone":"z"})"));
    if (pct(rng) < 30) put("tags", parse_or_die(R"(["a","b"])"));
    if (long_strings && pct(rng) < 10) put("blob", json::Value::string(std::string(300, 'q')));
    rows.push_back(json::Value::object(std::move(o)));
  }
  return rows;
}

// Where the floor is known, the table (when plain) costs at least that many tokens in every
// encoding, and building it puts nothing in the store.
TEST(TableTokenFloor, NeverAboveTheTablesTokenCount) {
  const char* const models[] = {"gpt-4o", "gpt-4", "text-davinci-003", "davinci"};
  std::mt19937 rng(15);
  size_t checked = 0;
  for (int round = 0; round < 300; ++round) {
    const json::Array rows = random_rows(rng, 2 + rng() % 120);
    JoinedItemTexts written = write_item_texts(rows);
    for (const char* model : models) {
      SmartCrusher engine = build_default_engine({});
      engine.token_counter = token_counter_for(model);
      auto store = std::make_shared<RecordingStore>(engine.store);
      const uint64_t floor = table_token_floor(engine, rows, written.views, store);
      if (floor == 0) continue;
      EXPECT_EQ(floor, rows.size());
      compaction::Compaction c = compaction::compact_table(rows, engine.compactor_for(store));
      EXPECT_TRUE(store->puts.empty());
      EXPECT_FALSE(compaction::has_opaque_cell(c));
      if (!compaction::census_cells(c).plain) continue;
      const std::string text = engine.compaction_config->formatter->format(c);
      EXPECT_GE(engine.token_counter->count(text), floor) << model << "\n" << text;
      ++checked;
    }
  }
  EXPECT_GT(checked, 200u);
}

// Line feeds each followed by a comma before the next: one token per line at least, whatever
// lies around them.
TEST(TableTokenFloor, CommaLinesCostATokenEach) {
  const char* const models[] = {"gpt-4o", "gpt-4", "text-davinci-003", "davinci"};
  std::mt19937 rng(16);
  for (const char* model : models) {
    std::unique_ptr<TokenCounter> counter = token_counter_for(model);
    for (int round = 0; round < 400; ++round) {
      const uint64_t lines = rng() % 40;
      std::string text = random_cell_text(rng);
      for (uint64_t i = 0; i < lines; ++i) {
        text += "\n" + random_cell_text(rng) + "," + random_cell_text(rng);
      }
      EXPECT_GE(counter->count(text), counter->lower_bound_of_comma_lines(lines)) << text;
      EXPECT_EQ(counter->lower_bound_of_comma_lines(lines), lines);
    }
  }
  // Not for any line: in o200k_base a piece runs on from punctuation over line feeds and "/".
  EXPECT_EQ(token_counter_for("gpt-4o")->lower_bound_up_to("x.\n/\n/\n/\n/\n/\n/", 100), 2u);
  EXPECT_EQ(token_counter_for("unknown-model")->lower_bound_of_comma_lines(10), 0u);
}

struct RouteRun {
  RouteOutcome outcome;
  std::vector<std::pair<std::string, std::string>> puts;
  size_t store_len = 0;
};

RouteRun run_route(const SmartCrusherConfig& cfg, const char* model, bool with_store,
                   std::span<const json::Value> rows, std::string_view query, RouteMode mode,
                   internal::RouteOrder order) {
  SmartCrusher engine = build_default_engine(cfg);
  engine.token_counter = token_counter_for(model);
  if (!with_store) {
    engine.store = nullptr;
    engine.compaction_config->compactor.store = nullptr;
  }
  std::shared_ptr<RecordingStore> store;
  if (engine.store) store = std::make_shared<RecordingStore>(engine.store);
  RouteRun run;
  run.outcome = internal::route_array_crush_in_order(engine, rows, query, 1.0, mode, store, order);
  if (store) run.puts = store->puts;
  if (engine.store) run.store_len = engine.store->len();
  return run;
}

// Both orders give the same outcome, byte for byte, and put the same payloads in the same
// order: over random arrays (tables with opaque cells, short arrays the table wins, arrays
// the lossy crush declines), each route mode, policy, counter and budget.
TEST(TableTokenFloor, LossyFirstRouteChangesNothing) {
  const char* const models[] = {"gpt-4o", "gpt-4", "davinci"};
  const RouteMode modes[] = {RouteMode::kDefer, RouteMode::kKeyOnly, RouteMode::kWalk};
  std::mt19937 rng(17);
  std::map<std::string, size_t> seen;
  for (int round = 0; round < 240; ++round) {
    // Long arrays too: there a lossy result costs fewer tokens than the table has rows.
    const json::Array rows =
        random_rows(rng, rng() % 5 == 0 ? 300 + rng() % 1200 : 2 + rng() % 200);
    SmartCrusherConfig cfg;
    cfg.max_items_after_crush = std::vector<uint64_t>{15, 4, 40, 0}[rng() % 4];
    if (rng() % 8 == 0) cfg.routing_policy = RoutingPolicy::kLosslessFirst;
    if (rng() % 10 == 0) cfg.lossless_only = true;
    if (rng() % 4 == 0) cfg.lossless_min_savings_ratio = 0.9;
    const char* model = models[rng() % 3];
    const bool with_store = rng() % 4 != 0;
    const RouteMode mode = modes[rng() % 3];
    const std::string query = rng() % 2 ? "" : "ERROR";
    const RouteRun a =
        run_route(cfg, model, with_store, rows, query, mode, internal::RouteOrder::kTableFirst);
    const RouteRun b =
        run_route(cfg, model, with_store, rows, query, mode, internal::RouteOrder::kCheapestFirst);
    ASSERT_EQ(a.outcome.is_routed(), b.outcome.is_routed()) << round;
    EXPECT_EQ(a.outcome.declined, b.outcome.declined) << round;
    EXPECT_EQ(a.puts, b.puts) << round;
    EXPECT_EQ(a.store_len, b.store_len) << round;
    JoinedItemTexts written = write_item_texts(rows);
    SmartCrusher probe = build_default_engine(cfg);
    probe.token_counter = token_counter_for(model);
    const uint64_t floor = table_token_floor(probe, rows, written.views, probe.store);
    if (!a.outcome.is_routed()) {
      ++seen[floor != 0 ? "floor known, declined" : "declined"];
      continue;
    }
    const CrushArrayResult& x = *a.outcome.routed;
    const CrushArrayResult& y = *b.outcome.routed;
    EXPECT_EQ(x.strategy_info, y.strategy_info) << round;
    EXPECT_EQ(py_json_dumps_list(x.items), py_json_dumps_list(y.items)) << round;
    EXPECT_EQ(x.dropped_summary, y.dropped_summary) << round;
    EXPECT_EQ(x.dropped_refs, y.dropped_refs) << round;
    EXPECT_EQ(x.ccr_hash, y.ccr_hash) << round;
    EXPECT_EQ(x.compacted, y.compacted) << round;
    EXPECT_EQ(x.compaction_kind, y.compaction_kind) << round;
    const bool lossless = x.strategy_info.starts_with("lossless:");
    ++seen[lossless ? "lossless" : "lossy"];
    if (floor != 0 && lossless) ++seen["floor known, table won"];
    if (floor != 0 && !lossless) {
      const bool settled = result_token_count(*probe.token_counter, x) < floor;
      ++seen[settled ? "floor known, lossy won without the table" : "floor known, lossy won"];
    }
  }
  for (const char* kind : {"lossless", "lossy", "floor known, table won", "floor known, lossy won",
                           "floor known, lossy won without the table", "floor known, declined"}) {
    EXPECT_GT(seen[kind], 3u) << kind;
  }
}

}  // namespace
}  // namespace wisp::crusher
