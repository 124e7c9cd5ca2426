/*
 * Tests position-anchor selection from several sides: empty and tiny arrays, region counts per
 * array pattern, query-word weighting, evenly spaced and information-scored picks with skipping of
 * repeated objects, NaN and saturating settings, and a randomized comparison of the information
 * pick with a plain transcription of its scoring. Many tests assert exact positions, so a change
 * to spacing, rounding, tie order or scoring shows up as a specific position mismatch rather than
 * a vague failure.
 */
#include "transforms/smart_crusher/position_anchors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "testing/smart_crusher_support.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

using testing::anchor_config;
using testing::items_of;

// Builds n objects {"i":k} that all differ, so no anchor is ever refused as a repeat and the
// expected positions depend only on spacing and scoring.
json::Array distinct_objects(size_t n) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) text += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
  return items_of(text + "]");
}

TEST(PositionAnchors, SmallCases) {
  const AnchorConfig config;
  EXPECT_TRUE(select_position_anchors(config, {}, 5, ArrayPattern::kGeneric, std::nullopt).empty());
  const json::Array three = distinct_objects(3);
  EXPECT_EQ(select_position_anchors(config, three, 3, ArrayPattern::kGeneric, std::nullopt),
            (std::vector<size_t>{0, 1, 2}));
  const json::Array two = distinct_objects(2);
  // With two items and a target of one, a single anchor comes back, and it is the later item.
  EXPECT_EQ(select_position_anchors(config, two, 1, ArrayPattern::kGeneric, std::nullopt),
            (std::vector<size_t>{1}));
  // A zero cap on anchors wins over a large array and a positive target.
  AnchorConfig zero;
  zero.min_anchors = 0;
  zero.max_anchors = 0;
  EXPECT_TRUE(
      select_position_anchors(zero, distinct_objects(50), 10, ArrayPattern::kGeneric, std::nullopt)
          .empty());
}

TEST(PositionAnchors, TwoHundredItems) {
  const AnchorConfig config;
  const json::Array items = distinct_objects(200);
  const std::vector<size_t> got =
      select_position_anchors(config, items, 40, ArrayPattern::kGeneric, std::nullopt);
  // Front {1,3,5,6,8}, back {193,195,196,198}, and one of the middle candidates 52, 100, 148.
  ASSERT_EQ(got.size(), 10u);
  // The result is ascending, so the first five entries are the front anchors and the last four the
  // back ones.
  const std::vector<size_t> front(got.begin(), got.begin() + 5);
  EXPECT_EQ(front, (std::vector<size_t>{1, 3, 5, 6, 8}));
  const std::vector<size_t> back(got.end() - 4, got.end());
  EXPECT_EQ(back, (std::vector<size_t>{193, 195, 196, 198}));
  EXPECT_TRUE(got[5] == 52 || got[5] == 100 || got[5] == 148) << got[5];
  // 100 and 148 are the longest texts of the region and tie; the stable sort keeps 100.
  EXPECT_EQ(got[5], 100u);

  // Counts by pattern: logs 1/7/2, time series 4/4/2.
  AnchorConfig off = config;
  // With information scoring off the middle is evenly spaced too, so every position below is fixed
  // by arithmetic alone.
  off.use_information_scoring = false;
  const auto logs = select_position_anchors(off, items, 40, ArrayPattern::kLogs, std::nullopt);
  // Read by position, logs give one front anchor (1), two middle (65, 129) and seven back.
  EXPECT_EQ(logs, (std::vector<size_t>{1, 65, 129, 187, 189, 191, 193, 194, 196, 198}));
  const auto ts = select_position_anchors(off, items, 40, ArrayPattern::kTimeSeries, std::nullopt);
  EXPECT_EQ(ts.size(), 10u);
  EXPECT_EQ(std::vector<size_t>(ts.begin(), ts.begin() + 4), (std::vector<size_t>{1, 3, 4, 6}));
}

TEST(PositionAnchors, QueryWeights) {
  const AnchorConfig config;
  const RegionWeights logs{0.15, 1 - 0.15 - 0.75, 0.75};
  // "LATEST" in capitals still shifts weight toward the back, so the time-word match ignores case.
  RegionWeights w = adjust_weights_for_query(config, logs, "show the LATEST entries");
  EXPECT_NEAR(w.front, 0.1, 1e-12);
  EXPECT_NEAR(w.middle, 0.1, 1e-12);
  EXPECT_NEAR(w.back, 0.8, 1e-12);
  // A recency word and an age word together cancel, leaving the weights exactly as given.
  w = adjust_weights_for_query(config, logs, "latest and first");
  EXPECT_EQ(w.front, 0.15);
  EXPECT_EQ(w.back, 0.75);
  w = adjust_weights_for_query(config, RegionWeights{0.5, 0.1, 0.4}, "nowhere");  // holds "now"
  EXPECT_NEAR(w.back, 0.55, 1e-12);
  // An age word moves weight from back to front by the same amount: 0.5 to 0.65 and 0.4 to 0.25.
  w = adjust_weights_for_query(config, RegionWeights{0.5, 0.1, 0.4}, "the oldest");
  EXPECT_NEAR(w.front, 0.65, 1e-12);
  EXPECT_NEAR(w.back, 0.25, 1e-12);
  w = adjust_weights_for_query(config, RegionWeights{0.5, 0.1, 0.4}, std::nullopt);
  EXPECT_EQ(w.front, 0.5);
}

TEST(PositionAnchors, EvenSpacingSkipsRepeats) {
  // Positions 0..9; the item at 5 repeats item 1, so the pick tries 6 next.
  const json::Array items = items_of(
      R"([{"a":0},{"a":1},{"a":2},{"a":3},{"a":4},{"a":1},{"a":6},{"a":7},{"a":8},{"a":9}])");
  AnchorSeenSet seen;
  // Evenly spaced pick in [0, 10) for one anchor: step 10 / (1 + 1) = 5, so position 5 is tried
  // and admitted.
  EXPECT_EQ(
      pick_region_anchors(anchor_config(3, true), items, {0, 10, 1}, RegionPick::kSpread, seen),
      (std::vector<size_t>{5}));
  // The same seen set is reused, so item 5 recorded above now blocks position 1, which holds an
  // equal object.
  EXPECT_EQ(
      pick_region_anchors(anchor_config(3, true), items, {0, 3, 1}, RegionPick::kSpread, seen),
      (std::vector<size_t>{2}));  // 1 seen
  // The first pick was 5 (which equals 1): j=1 is tried in [0, 3) with step 1.5 and refused.
  AnchorSeenSet fresh;
  // In [4, 10) the step is 6 / 2 = 3, giving 4 + 3 = 7, which is not a repeat in a fresh set.
  EXPECT_EQ(
      pick_region_anchors(anchor_config(3, true), items, {4, 10, 1}, RegionPick::kSpread, fresh),
      (std::vector<size_t>{7}));
  // Non-objects are never de-duplicated; with skipping off nothing is.
  const json::Array strings = items_of(R"(["x","x","x","x"])");
  AnchorSeenSet s2;
  // Four wanted in [0, 4): step 4 / 5 = 0.8 gives 0.8, 1.6, 2.4 and 3.2, which floor to 0, 1, 2
  // and 3.
  EXPECT_EQ(
      pick_region_anchors(anchor_config(3, true), strings, {0, 4, 4}, RegionPick::kSpread, s2),
      (std::vector<size_t>{0, 1, 2, 3}));
  const json::Array same = items_of(R"([{"a":1},{"a":1},{"a":1}])");
  AnchorSeenSet s3;
  // Step 3 / 4 = 0.75 gives 0, 1 and 2, but every object equals the first, so only 0 survives.
  EXPECT_EQ(pick_region_anchors(anchor_config(3, true), same, {0, 3, 3}, RegionPick::kSpread, s3),
            (std::vector<size_t>{0}));
  AnchorSeenSet s4;
  EXPECT_EQ(pick_region_anchors(anchor_config(3, false), same, {0, 3, 3}, RegionPick::kSpread, s4),
            (std::vector<size_t>{0, 1, 2}));
}

TEST(PositionAnchors, InformationPickSpendsTurnsOnRepeats) {
  // Candidates at 1 and 2 (c = 2, step 4/3 over [0,4)); both equal, one big item elsewhere.
  const json::Array items =
      items_of(R"([{"a":1},{"a":2,"b":"xxxxxxxx"},{"a":2,"b":"xxxxxxxx"},{"a":4}])");
  AnchorSeenSet seen;
  // Multiplier 2 and one wanted give c = 2 candidates at floor(4/3) = 1 and floor(8/3) = 2; the
  // pick is the lower of the two equal large items.
  EXPECT_EQ(
      pick_region_anchors(anchor_config(2, true), items, {0, 4, 1}, RegionPick::kInformation, seen),
      (std::vector<size_t>{1}));
  AnchorSeenSet seen2;
  // Two turns: 1 is taken, 2 repeats it and uses up the second turn.
  EXPECT_EQ(pick_region_anchors(anchor_config(1, true), items, {0, 4, 2}, RegionPick::kInformation,
                                seen2),
            (std::vector<size_t>{1}));
}

TEST(PositionAnchors, NaNSettingsDoNotBreak) {
  AnchorConfig config;
  // NaN in a fraction and in a weight must still give a non-empty, ascending result.
  config.anchor_budget_fraction = std::numeric_limits<double>::quiet_NaN();
  config.generic_back_weight = std::numeric_limits<double>::quiet_NaN();
  const json::Array items = distinct_objects(60);
  const auto got = select_position_anchors(config, items, 20, ArrayPattern::kGeneric, std::nullopt);
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // multiplier x wanted would overflow 64 bits here, so this checks that the counts saturate
  // instead of wrapping.
  config.candidate_multiplier = UINT64_MAX;
  config.max_anchors = UINT64_MAX;
  config.anchor_budget_fraction = 1e300;
  EXPECT_EQ(select_position_anchors(config, items, 59, ArrayPattern::kGeneric, "latest").size() > 0,
            true);
}

}  // namespace
}  // namespace wisp::crusher

namespace wisp::crusher {
namespace {

// The information-scored pick written plainly over canonical texts, for comparison.
std::vector<size_t> reference_information_pick(std::span<const json::Value> items, size_t start,
                                               size_t end, uint64_t w, uint64_t multiplier) {
  // The region length d also counts non-objects, and it is the denominator of the uniqueness term
  // below.
  const size_t d = end - start;
  // At most d candidates, so the step d / (c + 1) stays positive and each candidate position falls
  // inside the region.
  const uint64_t c = std::min<uint64_t>(d, multiplier * w);
  const double step = static_cast<double>(d) / (static_cast<double>(c) + 1.0);
  // Strings count by their raw text and everything else by canonical JSON, so a string can share a
  // value count with a non-string that renders to the same text.
  auto text_of = [](const json::Value& v) {
    if (v.is_string()) return std::string(v.as_string());
    std::string out;
    py_json_dumps(v, out, kPyJsonCanonical);
    return out;
  };
  // Length bounds and key counts cover objects only; lo starts at SIZE_MAX so the first object
  // sets both bounds.
  size_t objects = 0, lo = SIZE_MAX, hi = 0;
  std::map<std::string, size_t> key_count;
  std::map<std::pair<std::string, std::string>, size_t> value_count;
  auto length = [&](size_t i) {
    std::string out;
    py_json_dumps(items[i], out, kPyJsonCompact);
    return out.size();
  };
  for (size_t i = start; i < end; ++i) {
    if (!items[i].is_object()) continue;
    ++objects;
    lo = std::min(lo, length(i));
    hi = std::max(hi, length(i));
    for (const json::Member& m : items[i].as_object()) {
      ++key_count[m.key];
      ++value_count[{m.key, text_of(m.value)}];
    }
  }
  std::set<std::string> common, rare;
  for (const auto& [k, n] : key_count) {
    // Common keys are in at least 80% of the objects, rare ones in under 20%: with ten objects a
    // key in eight is common and a key in one is rare.
    if (static_cast<double>(n) >= 0.8 * static_cast<double>(objects)) common.insert(k);
    if (static_cast<double>(n) < 0.2 * static_cast<double>(objects)) rare.insert(k);
  }
  std::vector<std::pair<size_t, double>> cands;
  for (uint64_t k = 1; k <= c; ++k) {
    const size_t p =
        std::min<size_t>(start + static_cast<size_t>(static_cast<double>(k) * step), end - 1);
    // A non-object candidate keeps the flat score 0.5.
    double score = 0.5;
    if (items[p].is_object()) {
      const json::Object& ms = items[p].as_object();
      double u = 0.5;
      if (d > 1 && !ms.empty()) {
        double sum = 0;
        // Uniqueness is the mean over members of 1 - count/d: a value held by 3 of 12 items adds
        // 0.75.
        for (const json::Member& m : ms) {
          sum += 1.0 - static_cast<double>(value_count[{m.key, text_of(m.value)}]) /
                           static_cast<double>(d);
        }
        u = sum / static_cast<double>(ms.size());
      }
      double s = 0.15;
      // When every object has the same length the size term is a flat 0.15; the hi != lo check
      // also avoids dividing by zero.
      if (d > 1 && objects > 0 && hi != lo) {
        s = 0.3 * static_cast<double>(length(p) - lo) / static_cast<double>(hi - lo);
      }
      double t = 0.5;
      if (objects >= 2) {
        size_t r = 0, cm = 0;
        for (const json::Member& m : ms) {
          r += rare.count(m.key);
          cm += common.count(m.key);
        }
        // The structure term adds half the share of rare keys the item has and half the share of
        // common keys it lacks, capped at 1.
        const double rr =
            rare.empty() ? 0.0 : 0.5 * static_cast<double>(r) / static_cast<double>(rare.size());
        const double mm = common.empty() ? 0.0
                                         : 0.5 * static_cast<double>(common.size() - cm) /
                                               static_cast<double>(common.size());
        t = std::fmin(1.0, rr + mm);
      }
      score = std::clamp(0.4 * u + s + 0.3 * t, 0.0, 1.0);
    }
    cands.emplace_back(p, score);
  }
  // Stable sort keeps earlier candidates first among equal scores, which decides ties such as 100
  // against 148 above.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::set<size_t> out;
  // The top w are gathered in a set, so the result is ascending and free of repeats.
  for (size_t i = 0; i < cands.size() && i < w; ++i) out.insert(cands[i].first);
  return std::vector<size_t>(out.begin(), out.end());
}

TEST(PositionAnchors, InformationPickMatchesPlainTranscription) {
  // A fixed seed makes every round reproducible, and the failing array text is printed with each
  // mismatch.
  std::mt19937 rng(11);
  // Values are mixed with strings that spell a JSON text, so rounds test which ones count as the
  // same value.
  const char* values[] = {R"({"a":1,"b":2})",
                          R"({"b":2,"a":1})",
                          R"("{\"a\": 1, \"b\": 2}")",
                          "[1.0]",
                          "[1]",
                          R"("[1]")",
                          "null",
                          R"("null")",
                          "true",
                          R"("true")",
                          "7",
                          R"("7")",
                          R"("x")",
                          R"([{"k":"\u00e9"}])",
                          R"("[{\"k\": \"\\u00e9\"}]")"};
  for (int round = 0; round < 300; ++round) {
    // Arrays of 3 to 27 items, about one in ten a bare number, with each of the keys p, q and r
    // left out one time in four.
    const size_t n = 3 + rng() % 25;
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i) text += ",";
      if (rng() % 10 == 0) {
        text += "5";
        continue;
      }
      text += "{";
      bool first = true;
      for (const char* key : {"p", "q", "r"}) {
        if (rng() % 4 == 0) continue;
        if (!first) text += ",";
        first = false;
        text += std::string("\"") + key + "\":" + values[rng() % std::size(values)];
      }
      text += "}";
    }
    const json::Array items = testing::items_of(text + "]");
    const size_t start = rng() % 2;
    const uint64_t w = 1 + rng() % 4;
    // Both text-class settings of the column view must agree with the reference, since the view is
    // passed in and used instead of a fresh one.
    for (TextClasses classes : {TextClasses::kShared, TextClasses::kSeparate}) {
      SCOPED_TRACE(classes == TextClasses::kShared ? "shared column view" : "own column view");
      const ColumnView view(items, classes);
      AnchorSeenSet seen;
      // Skipping is off because the reference never refuses repeats, and the multiplier 3 matches
      // the one passed to it.
      EXPECT_EQ(pick_region_anchors(anchor_config(3, false), items, {start, n, w},
                                    RegionPick::kInformation, seen, {}, &view),
                reference_information_pick(items, start, n, w, 3))
          << text;
    }
  }
}

}  // namespace
}  // namespace wisp::crusher
