/*
 * Tests the keep planners by building arrays of JSON objects from text, running `analyze_array` on
 * them, and then overriding the strategy, change points or settings before planning. A stub scorer
 * returns fixed relevance scores and counts its batch calls, so a test can check whether the query
 * was scored at all. `Planner` holds the engine-side settings once and builds a fresh
 * `PlanContext` for each call. Expected kept indices are ascending. The final test runs NaN
 * settings and saturating budgets through every strategy and checks only that each plan is sorted,
 * free of duplicates and in range.
 */
#include "transforms/smart_crusher/planners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "testing/smart_crusher_support.h"

namespace wisp::crusher {
namespace {

using testing::items_of;

// Scores the i-th text of a batch with scores[i] (0 beyond), and counts batch calls.
class StubScorer : public RelevanceScorer {
 public:
  // With no scores given, every text scores 0, so no item counts as a relevance hit.
  explicit StubScorer(std::vector<double> scores = {}) : scores_(std::move(scores)) {}
  RelevanceScore score(std::string_view, std::string_view) const override { return {}; }
  std::vector<RelevanceScore> score_batch(std::span<const std::string_view> items,
                                          std::string_view) const override {
    // `calls` is mutable because `score_batch` is const; it counts batches, not texts.
    ++calls;
    std::vector<RelevanceScore> out(items.size());
    // For example, scores {0.9} over three texts give 0.9, 0, 0.
    for (size_t i = 0; i < items.size(); ++i) out[i].score = i < scores_.size() ? scores_[i] : 0.0;
    return out;
  }
  mutable int calls = 0;

 private:
  std::vector<double> scores_;
};

// The engine's part of a plan context; called with one array, the whole context.
struct Planner {
  const SmartCrusherConfig& config;
  const AnchorConfig& anchors;
  const RelevanceScorer& scorer;
  // The context keeps references to this object's config, anchors and scorer, so those must
  // outlive every context built here. `k` becomes the array's keep budget.
  PlanContext operator()(const ArrayAnalysis& analysis, std::span<const json::Value> items,
                         std::string_view query, uint64_t k, ItemTexts texts) const {
    return PlanContext{config, anchors, scorer, query, {items, texts, analysis, k}};
  }
};

// Joins body(i) for each index into one JSON array text and parses it: n = 2 with body "\"v\":1"
// gives [{"v":1},{"v":1}].
json::Array objects(size_t n, const std::function<std::string(size_t)>& body) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) text += (i ? ",{" : "{") + body(i) + "}";
  return items_of(text + "]");
}

// With both limits at zero, `select_position_anchors` clamps its budget to 0 and returns no
// anchors.
AnchorConfig no_anchors() {
  AnchorConfig a;
  a.min_anchors = 0;
  a.max_anchors = 0;
  return a;
}

TEST(KeepPlanners, SkipKeepsEverything) {
  const SmartCrusherConfig config;
  const AnchorConfig anchors;
  const StubScorer scorer;
  const Planner ctx{config, anchors, scorer};
  const json::Array items = objects(300, [](size_t i) { return "\"v\":" + std::to_string(i); });
  ArrayAnalysis analysis = analyze_array(config, items);
  // The strategy is forced after analysis; with it, all 300 items survive and the query is never
  // scored, even though it is not empty.
  analysis.strategy = CrushStrategy::kSkip;
  const CrushPlan plan = plan_kept(ctx(analysis, items, "query", 5, {}));
  ASSERT_EQ(plan.kept_indices.size(), 300u);
  EXPECT_EQ(plan.kept_indices.back(), 299u);
  EXPECT_EQ(scorer.calls, 0);
}

TEST(KeepPlanners, ChangePointWindowsAtBothEnds) {
  SmartCrusherConfig config;
  config.dedup_identical_items = false;  // identical items: the top-up adds nothing either
  const AnchorConfig anchors = no_anchors();
  const StubScorer scorer;
  const Planner ctx{config, anchors, scorer};
  const json::Array items = objects(30, [](size_t) { return std::string("\"v\":1"); });
  ArrayAnalysis analysis = analyze_array(config, items);
  ASSERT_EQ(analysis.field_stats.size(), 1u);
  // Change points go on the only field, one next to each end of the 30 items.
  analysis.field_stats[0].change_points = {1, 29};
  const IdentifierFields ids;
  EXPECT_EQ(plan_time_series(ctx(analysis, items, "", 29, {}), ids).kept_indices,
            (std::vector<size_t>{0, 1, 2, 3, 27, 28, 29}));
  EXPECT_EQ(plan_smart_sample(ctx(analysis, items, "", 29, {}), ids).kept_indices,
            (std::vector<size_t>{0, 1, 2, 28, 29}));
  // With change points ignored, smart_sample falls to the single top-up item, while time_series
  // still keeps its seven.
  config.preserve_change_points = false;
  // No candidates at all: the top-up brings one item, and every other repeats it.
  EXPECT_EQ(plan_smart_sample(ctx(analysis, items, "", 29, {}), ids).kept_indices,
            std::vector<size_t>{0});
  EXPECT_EQ(plan_time_series(ctx(analysis, items, "", 29, {}), ids).kept_indices.size(), 7u);
}

TEST(KeepPlanners, ClusterKeepsTwoPerGroup) {
  SmartCrusherConfig config;
  config.dedup_identical_items = false;
  const AnchorConfig anchors = no_anchors();
  const StubScorer scorer;
  const Planner ctx{config, anchors, scorer};
  // The 48 characters plus "#" and one digit make a 50-character prefix; i % 3 splits the 30 items
  // into three groups, and the first two of each (0 and 3, 1 and 4, 2 and 5) give the expected 0
  // to 5.
  const std::string stem(48, 'w');
  // Three prefixes of 50 characters; the texts differ only after them. Item 30 has no string.
  json::Array items = objects(30, [&](size_t i) {
    return "\"level\":\"INFO\",\"message\":\"" + stem + "#" + std::to_string(i % 3) + " tail " +
           std::to_string(i) + "\"";
  });
  // A number as the message leaves this item outside every string group, yet the expected plan
  // keeps it.
  items.push_back(testing::parse_or_die(R"({"level":"INFO","message":7})"));
  // Neither is this object, which has no message field; it is kept too.
  items.push_back(testing::parse_or_die(R"({"level":"INFO"})"));
  const ArrayAnalysis analysis = analyze_array(config, items);
  // With the message as an identifier every row has one fingerprint, so the top-up adds none.
  const IdentifierFields ids = {"message"};
  EXPECT_EQ(plan_cluster(ctx(analysis, items, "", 31, {}), ids).kept_indices,
            (std::vector<size_t>{0, 1, 2, 3, 4, 5, 30, 31}));

  // No string field above 0.3 uniqueness: no groups; only the top-up's one item.
  const json::Array flat =
      objects(20, [](size_t i) { return "\"level\":\"L" + std::to_string(i % 2) + "\""; });
  // Only two distinct levels over 20 rows is a uniqueness of 0.1.
  const ArrayAnalysis flat_analysis = analyze_array(config, flat);
  EXPECT_EQ(
      plan_cluster(ctx(flat_analysis, flat, "", 19, {}), IdentifierFields{"level"}).kept_indices,
      std::vector<size_t>{0});
}

// Formats each score with two decimals (0.05 stays "0.05"), so the analysis sees a numeric score
// field beside a title unique to each row.
json::Array search_rows(size_t n, const std::function<double(size_t)>& score,
                        const std::function<std::string(size_t)>& extra) {
  return objects(n, [&](size_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", score(i));
    return "\"score\":" + std::string(buf) + ",\"title\":\"doc " + std::to_string(i) + "\"" +
           extra(i);
  });
}

TEST(KeepPlanners, TopN) {
  const SmartCrusherConfig config;
  const AnchorConfig anchors;
  const StubScorer scorer;
  const Planner ctx{config, anchors, scorer};
  // Each score appears twice, descending, so every cut at k falls between tied pairs.
  const double pairs[] = {0.9, 0.9, 0.8, 0.8, 0.7, 0.7, 0.6, 0.6, 0.5,  0.5,
                          0.4, 0.4, 0.3, 0.3, 0.2, 0.2, 0.1, 0.1, 0.05, 0.05};
  const json::Array items = search_rows(
      20, [&](size_t i) { return pairs[i]; },
      [](size_t i) { return i == 17 ? std::string(",\"x\":\"failed\"") : ""; });
  const ArrayAnalysis analysis = analyze_array(config, items);
  ASSERT_EQ(analysis.strategy, CrushStrategy::kTopN);
  // k = 3: nothing for the score; only the error item.
  EXPECT_EQ(plan_kept(ctx(analysis, items, "", 3, {})).kept_indices, (std::vector<size_t>{17}));
  // k = 10: the seven highest (6 beats 7 on the tie) plus the error item.
  EXPECT_EQ(plan_kept(ctx(analysis, items, "", 10, {})).kept_indices,
            (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 17}));

  // No score-like field: exactly the smart_sample plan.
  const json::Array plain =
      objects(20, [](size_t i) { return "\"v\":\"x" + std::to_string(i % 4) + "\""; });
  ArrayAnalysis plain_analysis = analyze_array(config, plain);
  const IdentifierFields none;
  // With no score-like field, top_n falls back to the smart_sample plan.
  EXPECT_EQ(plan_top_n(ctx(plain_analysis, plain, "", 6, {}), none).kept_indices,
            plan_smart_sample(ctx(plain_analysis, plain, "", 6, {}), none).kept_indices);
}

TEST(KeepPlanners, TopNOverBudgetKeepsAnchorsFirst) {
  const SmartCrusherConfig config;
  const AnchorConfig anchors;
  const StubScorer scorer;
  const Planner ctx{config, anchors, scorer};
  const json::Array items = search_rows(
      20, [](size_t i) { return i < 16 ? 0.95 - 0.05 * static_cast<double>(i) : 0.0; },
      [](size_t i) {
        if (i >= 12 && i <= 15) return std::string(",\"tag\":\"zeta\"");
        if (i >= 16 && i <= 18) return std::string(",\"tag\":\"timeout\"");
        return std::string();
      });
  const ArrayAnalysis analysis = analyze_array(config, items);
  ASSERT_EQ(analysis.strategy, CrushStrategy::kTopN);
  // With k = 5, the four 'zeta' rows and the top row fill the budget, and the higher-scored rows 1
  // to 11 lose out.
  EXPECT_EQ(plan_kept(ctx(analysis, items, "find 'zeta'", 5, {})).kept_indices,
            (std::vector<size_t>{0, 12, 13, 14, 15}));
  EXPECT_EQ(scorer.calls, 1);
}

TEST(KeepPlanners, AtMostThreeProtected) {
  const SmartCrusherConfig config;
  const AnchorConfig anchors;
  std::vector<double> scores(12, 0.0);
  for (size_t i : {2, 4, 6, 8, 10}) scores[i] = 0.9;
  // This score is enough to make row 11 a candidate, but not a protected hit.
  scores[11] = 0.35;  // a candidate, not protected
  const StubScorer scorer(scores);
  const Planner ctx{config, anchors, scorer};
  const json::Array items = objects(12, [](size_t i) { return "\"v\":" + std::to_string(i); });
  // The candidate set is sized to the array and starts empty.
  IndexSet k_set(items.size());
  const IndexSet p = relevance_keep(ctx(ArrayAnalysis{}, items, "anything", 0, {}), k_set);
  EXPECT_EQ(p.sorted(), (std::vector<size_t>{2, 4, 6}));
  EXPECT_EQ(k_set.sorted(), (std::vector<size_t>{2, 4, 6, 8, 10, 11}));
  // An empty query scores nothing and protects nothing.
  IndexSet empty_k(items.size());
  EXPECT_TRUE(relevance_keep(ctx(ArrayAnalysis{}, items, "", 0, {}), empty_k).empty());
  EXPECT_TRUE(empty_k.empty());
  // Still one call: the empty query never reached the scorer.
  EXPECT_EQ(scorer.calls, 1);

  // top_n adds only three strong hits, and only those not kept already.
  std::vector<double> strong(20, 0.0);
  // Row 0 is already among the top five scores, so the three hits added are 9, 11 and 13; row 15
  // is left out.
  for (size_t i : {0, 9, 11, 13, 15}) strong[i] = 0.9;
  const StubScorer top_scorer(strong);
  const Planner top_ctx{config, anchors, top_scorer};
  const json::Array rows = search_rows(
      20, [](size_t i) { return 0.95 - 0.04 * static_cast<double>(i); },
      [](size_t) { return std::string(); });
  const ArrayAnalysis analysis = analyze_array(config, rows);
  ASSERT_EQ(analysis.strategy, CrushStrategy::kTopN);
  // With k = 8, the five highest rows 0 to 4 plus the three new hits give eight.
  EXPECT_EQ(plan_kept(top_ctx(analysis, rows, "q", 8, {})).kept_indices,
            (std::vector<size_t>{0, 1, 2, 3, 4, 9, 11, 13}));
}

}  // namespace
}  // namespace wisp::crusher

namespace wisp::crusher {
namespace {

TEST(KeepPlanners, NaNSettingsAndHugeBudgets) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SmartCrusherConfig config;
  config.variance_threshold = nan;
  config.relevance_threshold = nan;
  AnchorConfig anchors;
  anchors.anchor_budget_fraction = nan;
  anchors.generic_front_weight = nan;
  anchors.logs_back_weight = -5;
  // Both limits at UINT64_MAX push the saturating multiplications in anchor selection to their
  // cap.
  anchors.max_anchors = UINT64_MAX;
  anchors.candidate_multiplier = UINT64_MAX;
  // Every relevance score is NaN, so thresholds compare NaN with NaN.
  const StubScorer scorer(std::vector<double>(40, nan));
  const Planner ctx{config, anchors, scorer};
  const json::Array items = objects(40, [](size_t i) {
    // The score text runs from "0.90" for i = 0 down to "0.51" for i = 39; v is 1000 on every
    // seventh row and 3 elsewhere, so deviations exist.
    return "\"score\":0." + std::to_string(90 - i) + ",\"level\":\"L" + std::to_string(i % 3) +
           "\",\"message\":\"a fairly long message number " + std::to_string(i) +
           "\",\"v\":" + std::to_string(i % 7 == 0 ? 1000 : 3);
  });
  const ArrayAnalysis analysis = analyze_array(config, items);
  for (CrushStrategy s : {CrushStrategy::kSmartSample, CrushStrategy::kTimeSeries,
                          CrushStrategy::kCluster, CrushStrategy::kTopN, CrushStrategy::kNone}) {
    // Each strategy gets a fresh analysis, so no override leaks into the next run.
    ArrayAnalysis a = analyze_array(config, items);
    a.strategy = s;
    // The budgets cover none, one, fewer than the items, and more than any array can hold.
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{7}, UINT64_MAX}) {
      SCOPED_TRACE("k " + std::to_string(k));
      const CrushPlan plan = plan_kept(ctx(a, items, "message 12345 'x'", k, {}));
      EXPECT_TRUE(std::is_sorted(plan.kept_indices.begin(), plan.kept_indices.end()));
      EXPECT_TRUE(std::adjacent_find(plan.kept_indices.begin(), plan.kept_indices.end()) ==
                  plan.kept_indices.end());
      if (!plan.kept_indices.empty()) {
        EXPECT_LT(plan.kept_indices.back(), items.size());
      }
    }
  }
}

}  // namespace
}  // namespace wisp::crusher
