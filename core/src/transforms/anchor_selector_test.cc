/*
 * Checks anchor selection over JSON arrays: `select_anchors` returns indices to keep from an
 * array's front, middle and back regions; `adjust_weights_for_query` moves region weight between
 * front and back when the query names a time direction; and `pick_region_anchors` spaces picks
 * over an index range while an AnchorSeenSet refuses objects already taken. Most cases use arrays
 * of distinct objects, so repeats only arise where a test writes them out.
 */
#include "transforms/anchor_selector.h"

#include <gtest/gtest.h>

#include <string>

#include "transforms/smart_crusher/test_support.h"

namespace wisp {
namespace {

using testing::items_of;

// Builds [{"i":0},{"i":1},…] with n items that all differ, so the seen set never refuses one; n =
// 0 gives "[]".
json::Array distinct_objects(size_t n) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) text += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
  return items_of(text + "]");
}

TEST(AnchorSelector, SmallCases) {
  const AnchorConfig config;
  // An empty array yields no anchors, whatever count is asked for.
  EXPECT_TRUE(select_anchors(config, {}, 5, ArrayPattern::kGeneric, std::nullopt).empty());
  const json::Array three = distinct_objects(3);
  // Three items with three asked for come back whole, in order.
  EXPECT_EQ(select_anchors(config, three, 3, ArrayPattern::kGeneric, std::nullopt),
            (std::vector<size_t>{0, 1, 2}));
  const json::Array two = distinct_objects(2);
  // With two items and one asked for, the later index 1 is returned rather than 0.
  EXPECT_EQ(select_anchors(config, two, 1, ArrayPattern::kGeneric, std::nullopt),
            (std::vector<size_t>{1}));
  AnchorConfig zero;
  // With both anchor bounds at zero nothing is picked, even from 50 items with 10 asked for.
  zero.min_anchors = 0;
  zero.max_anchors = 0;
  EXPECT_TRUE(select_anchors(zero, distinct_objects(50), 10, ArrayPattern::kGeneric, std::nullopt).empty());
}

TEST(AnchorSelector, TwoHundredItems) {
  const AnchorConfig config;
  const json::Array items = distinct_objects(200);
  // Default settings on 200 distinct items with 40 passed give ten anchors.
  const std::vector<size_t> got = select_anchors(config, items, 40, ArrayPattern::kGeneric, std::nullopt);
  // Front {1,3,5,6,8}, back {193,195,196,198}, and one of the middle candidates 52, 100, 148.
  ASSERT_EQ(got.size(), 10u);
  const std::vector<size_t> front(got.begin(), got.begin() + 5);
  EXPECT_EQ(front, (std::vector<size_t>{1, 3, 5, 6, 8}));
  const std::vector<size_t> back(got.end() - 4, got.end());
  EXPECT_EQ(back, (std::vector<size_t>{193, 195, 196, 198}));
  EXPECT_TRUE(got[5] == 52 || got[5] == 100 || got[5] == 148) << got[5];
  // 100 and 148 are the longest texts of the region and tie; the stable sort keeps 100.
  EXPECT_EQ(got[5], 100u);

  // Counts by pattern: logs 1/7/2, time series 4/4/2.
  AnchorConfig off = config;
  // Information scoring is switched off for the pattern runs below, whose exact indices are
  // asserted.
  off.use_information_scoring = false;
  const auto logs = select_anchors(off, items, 40, ArrayPattern::kLogs, std::nullopt);
  // Logs: 1 front pick (1), 2 middle picks (65, 129) and 7 back picks from 187 to 198.
  EXPECT_EQ(logs, (std::vector<size_t>{1, 65, 129, 187, 189, 191, 193, 194, 196, 198}));
  const auto ts = select_anchors(off, items, 40, ArrayPattern::kTimeSeries, std::nullopt);
  EXPECT_EQ(ts.size(), 10u);
  // For time series only the total and the four front picks are asserted.
  EXPECT_EQ(std::vector<size_t>(ts.begin(), ts.begin() + 4), (std::vector<size_t>{1, 3, 4, 6}));
}

TEST(AnchorSelector, QueryWeights) {
  const AnchorConfig config;
  // Log-like weights: 0.15 front, 0.10 middle, 0.75 back.
  const RegionWeights logs{0.15, 1 - 0.15 - 0.75, 0.75};
  // "LATEST" in upper case still moves weight to the back: 0.05 leaves the front, giving
  // 0.1/0.1/0.8 with the middle unchanged.
  RegionWeights w = adjust_weights_for_query(config, logs, "show the LATEST entries");
  EXPECT_NEAR(w.front, 0.1, 1e-12);
  EXPECT_NEAR(w.middle, 0.1, 1e-12);
  EXPECT_NEAR(w.back, 0.8, 1e-12);
  // A query naming both directions leaves the weights exactly as given.
  w = adjust_weights_for_query(config, logs, "latest and first");
  EXPECT_EQ(w.front, 0.15);
  EXPECT_EQ(w.back, 0.75);
  w = adjust_weights_for_query(config, RegionWeights{0.5, 0.1, 0.4}, "nowhere");  // holds "now"
  // Matching is by substring, so "nowhere" counts as "now"; from 0.5/0.1/0.4 the back gains 0.15,
  // three times the shift in the logs case.
  EXPECT_NEAR(w.back, 0.55, 1e-12);
  w = adjust_weights_for_query(config, RegionWeights{0.5, 0.1, 0.4}, "the oldest");
  // "oldest" moves 0.15 the other way: the front goes from 0.5 to 0.65 and the back from 0.4 to
  // 0.25.
  EXPECT_NEAR(w.front, 0.65, 1e-12);
  EXPECT_NEAR(w.back, 0.25, 1e-12);
  w = adjust_weights_for_query(config, RegionWeights{0.5, 0.1, 0.4}, std::nullopt);
  EXPECT_EQ(w.front, 0.5);
}

TEST(AnchorSelector, EvenSpacingSkipsRepeats) {
  // Positions 0..9; the item at 5 repeats item 1, so the pick tries 6 next.
  const json::Array items = items_of(R"([{"a":0},{"a":1},{"a":2},{"a":3},{"a":4},{"a":1},{"a":6},{"a":7},{"a":8},{"a":9}])");
  AnchorSeenSet seen;
  // One pick over [0, 10) lands on 5, halfway across, and records that object in `seen`.
  EXPECT_EQ(pick_region_anchors(3, true, items, 0, 10, 1, seen, false), (std::vector<size_t>{5}));
  EXPECT_EQ(pick_region_anchors(3, true, items, 0, 3, 1, seen, false), (std::vector<size_t>{2}));  // 1 seen
  // The first pick was 5 (which equals 1): j=1 is tried in [0, 3) with step 1.5 and refused.
  AnchorSeenSet fresh;
  // With a fresh set, one pick over [4, 10) lands on 7, a spacing of 6/2 = 3 from 4, just as [0,
  // 10) gave 5.
  EXPECT_EQ(pick_region_anchors(3, true, items, 4, 10, 1, fresh, false), (std::vector<size_t>{7}));
  // Non-objects are never de-duplicated; with skipping off nothing is.
  const json::Array strings = items_of(R"(["x","x","x","x"])");
  AnchorSeenSet s2;
  EXPECT_EQ(pick_region_anchors(3, true, strings, 0, 4, 4, s2, false), (std::vector<size_t>{0, 1, 2, 3}));
  const json::Array same = items_of(R"([{"a":1},{"a":1},{"a":1}])");
  AnchorSeenSet s3;
  // Three equal objects with three picks wanted give only index 0 once repeats are refused.
  EXPECT_EQ(pick_region_anchors(3, true, same, 0, 3, 3, s3, false), (std::vector<size_t>{0}));
  AnchorSeenSet s4;
  // With the de-duplication flag false, the same three objects all come back.
  EXPECT_EQ(pick_region_anchors(3, false, same, 0, 3, 3, s4, false), (std::vector<size_t>{0, 1, 2}));
}

TEST(AnchorSelector, InformationPickSpendsTurnsOnRepeats) {
  // Candidates at 1 and 2 (c = 2, step 4/3 over [0,4)); both equal, one big item elsewhere.
  const json::Array items = items_of(R"([{"a":1},{"a":2,"b":"xxxxxxxx"},{"a":2,"b":"xxxxxxxx"},{"a":4}])");
  AnchorSeenSet seen;
  // With information picking on, one pick over [0, 4) returns 1, one of the two equal candidates.
  EXPECT_EQ(pick_region_anchors(2, true, items, 0, 4, 1, seen, true), (std::vector<size_t>{1}));
  AnchorSeenSet seen2;
  // Two turns: 1 is taken, 2 repeats it and uses up the second turn.
  EXPECT_EQ(pick_region_anchors(1, true, items, 0, 4, 2, seen2, true), (std::vector<size_t>{1}));
}

TEST(AnchorSelector, NaNSettingsDoNotBreak) {
  AnchorConfig config;
  // A NaN budget fraction and a NaN back weight must still give a non-empty, ascending result for
  // 60 items.
  config.anchor_budget_fraction = std::numeric_limits<double>::quiet_NaN();
  config.generic_back_weight = std::numeric_limits<double>::quiet_NaN();
  const json::Array items = distinct_objects(60);
  const auto got = select_anchors(config, items, 20, ArrayPattern::kGeneric, std::nullopt);
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Maximal counts and a huge budget fraction, together with a "latest" query, must still return
  // at least one anchor.
  config.candidate_multiplier = UINT64_MAX;
  config.max_anchors = UINT64_MAX;
  config.anchor_budget_fraction = 1e300;
  EXPECT_EQ(select_anchors(config, items, 59, ArrayPattern::kGeneric, "latest").size() > 0, true);
}

}  // namespace
}  // namespace wisp
