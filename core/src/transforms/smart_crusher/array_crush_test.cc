#include "transforms/smart_crusher/array_crush.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ccr/persist.h"
#include "sizing/adaptive_sizer.h"
#include "testing/smart_crusher_support.h"
#include "transforms/smart_crusher/compaction/compactor.h"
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

}  // namespace
}  // namespace wisp::crusher
