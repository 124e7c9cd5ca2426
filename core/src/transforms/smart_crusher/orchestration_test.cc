#include "transforms/smart_crusher/orchestration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "testing/smart_crusher_support.h"
#include "util/failure.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

using testing::items_of;

json::Array objects(size_t n, const std::function<std::string(size_t)>& body) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) text += (i ? ",{" : "{") + body(i) + "}";
  return items_of(text + "]");
}

IndexSet set_of(size_t bound, std::initializer_list<size_t> members) {
  IndexSet s(bound);
  for (size_t i : members) s.insert(i);
  return s;
}

struct PlanRun {
  SmartCrusherConfig config;
  json::Array items;
  ArrayAnalysis analysis;
  IdentifierFields ids;

  explicit PlanRun(json::Array it, bool with_ids = false) : items(std::move(it)) {
    analysis = analyze_array(config, items);
    if (with_ids) ids = identifier_fields(analysis.field_stats, analysis.columns);
  }
  std::vector<size_t> exec(const IndexSet& k_set, uint64_t k, const IndexSet* p = nullptr) {
    const IndexSet none(items.size());
    return execute_crush_plan(config, {items, {}, analysis, k}, ids, k_set, p ? *p : none);
  }
};

TEST(CrushPlanExecution, TopUp) {
  PlanRun r(objects(20, [](size_t i) { return "\"v\":" + std::to_string(i * i); }));
  EXPECT_EQ(r.exec(set_of(20, {0, 19}), 6), (std::vector<size_t>{0, 1, 4, 7, 10, 19}));
  // Budget without bound: every distinct item comes in (and the step arithmetic holds).
  EXPECT_EQ(r.exec(set_of(20, {}), UINT64_MAX).size(), 20u);

  PlanRun same(objects(10, [](size_t) { return std::string("\"v\":1"); }));
  EXPECT_EQ(same.exec(set_of(10, {0}), 5), (std::vector<size_t>{0}));
  same.config.dedup_identical_items = false;
  EXPECT_EQ(same.exec(set_of(10, {0, 3}), 5), (std::vector<size_t>{0, 3}));  // duplicates stay
}

TEST(CrushPlanExecution, IdentifiersDoNotMakeItemsDistinct) {
  PlanRun r(objects(20,
                    [](size_t i) {
                      return "\"id\":" + std::to_string(i + 1) + ",\"v\":" + std::to_string(i % 2);
                    }),
            true);
  ASSERT_TRUE(r.ids.contains("id"));
  EXPECT_EQ(r.exec(set_of(20, {2, 4, 5}), 3), (std::vector<size_t>{2, 5}));
  ItemFingerprints fp(r.items, r.ids);
  EXPECT_EQ(cached_item_hash(fp, 2), cached_item_hash(fp, 4));
  EXPECT_NE(cached_item_hash(fp, 2), cached_item_hash(fp, 5));
  EXPECT_THROW(fp.get(20), InternalFailure);
}

TEST(CrushPlanExecution, Fingerprints) {
  const json::Array items = items_of(R"([null, true, 1.50, "ab", {"b":1,"a":2}, [1]])");
  const IdentifierFields no_ids;
  ItemFingerprints fp(items, no_ids);
  EXPECT_EQ(fp.get(0).size(), 16u);
  EXPECT_EQ(fp.get(4), item_hash(items[4]));
  EXPECT_EQ(fp.get(5), item_hash(items[5]));
  // Scalars hash their plain text: the string 1.50 and the number 1.50 share a fingerprint.
  const json::Array twins = items_of(R"([1.50, "1.50", "None", null, "true", true])");
  ItemFingerprints t(twins, no_ids);
  EXPECT_EQ(t.get(0), t.get(1));
  EXPECT_EQ(t.get(2), t.get(3));
  EXPECT_EQ(t.get(4), t.get(5));
  EXPECT_EQ(t.get(3), "6adf97f83acf6453");  // md5("None")

  // Filled many at once (repeats and scalars among them), as one at a time.
  const IdentifierFields ids = {"id"};
  const json::Array rows = items_of(R"([{"id":1,"v":2}, [3], {"v":2,"id":9}, "x", {"id":4}])");
  ItemFingerprints bulk(rows, ids), lazy(rows, ids);
  const std::vector<size_t> some = {4, 0, 4, 3};
  bulk.fill(some);
  bulk.fill_all();
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(bulk.get(i), lazy.get(i)) << i;
  EXPECT_EQ(bulk.word(0), bulk.word(2));
  EXPECT_EQ(bulk.get(4), "99914b932bd37a50");  // every member left out: "{}"
  const std::vector<size_t> beyond = {5};
  EXPECT_THROW(bulk.fill(beyond), InternalFailure);
}

// Filled in bulk, a row no other can equal gets a word of its own: words must still be equal
// exactly where the MD5 fingerprints are (rows equal but for their identifiers or member
// order, nested or not; arrays; a string spelling a row's canonical text).
TEST(CrushPlanExecution, BulkWordsMatchFingerprints) {
  std::mt19937 rng(7);
  const std::vector<std::string> members = {"\"a\":1", "\"b\":\"x\"",
                                            "\"c\":{\"d\":[1,2],\"e\":null}",
                                            "\"f\":[{\"g\":true}]", "\"h\":\"\\u00e9\""};
  for (int round = 0; round < 20; ++round) {
    std::string text = "[";
    const size_t n = 100 + rng() % 100;
    for (size_t i = 0; i < n; ++i) {
      if (i != 0) text += ',';
      if (i == 5) {
        text += "{\"a\":1,\"id\":5}";
        continue;
      }
      if (i == 6 && round % 2 == 0) {
        text += "\"{\\\"a\\\": 1}\"";  // the canonical text of row 5 less its identifier
        continue;
      }
      if (rng() % 16 == 0) {
        text += rng() % 2 ? "[1,{\"a\":1}]" : "[{\"a\":1},1]";
        continue;
      }
      std::vector<std::string> row = {"\"id\":" + std::to_string(i)};
      for (const std::string& m : members) {
        if (rng() % 3 != 0) row.push_back(m);
      }
      if (rng() % 4 == 0) row.push_back("\"n\":" + std::to_string(rng() % 1000));
      std::shuffle(row.begin(), row.end(), rng);
      text += '{';
      for (size_t j = 0; j < row.size(); ++j) text += (j ? "," : "") + row[j];
      text += '}';
    }
    const json::Array items = items_of(text + "]");
    const IdentifierFields ids = {"id"};
    ItemFingerprints bulk(items, ids), lazy(items, ids);
    bulk.fill_all();
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bulk.get(i), lazy.get(i)) << i;
      for (size_t j = 0; j < i; ++j) {
        ASSERT_EQ(bulk.word(i) == bulk.word(j), lazy.word(i) == lazy.word(j)) << i << " " << j;
      }
    }
  }
}

TEST(CrushPlanExecution, TrimKeepsForcedClasses) {
  // k = 3 with 5 distinct error items: all five stay, no first/last or rest items.
  PlanRun r(objects(30, [](size_t i) {
    return "\"g\":\"" + std::to_string(i % 3) + "\",\"m\":\"" + (i % 6 == 5 ? "failed" : "fine") +
           "\"";
  }));
  ASSERT_EQ(r.analysis.crushability->error_indices.size(), 5u);
  IndexSet all(30);
  for (size_t i = 0; i < 30; ++i) all.insert(i);
  r.config.dedup_identical_items = false;
  EXPECT_EQ(r.exec(all, 3), (std::vector<size_t>{5, 11, 17, 23, 29}));

  // Anomalies: 12 of 20 are more than half and are not forced; 10 of 20 are.
  for (size_t anomalous : {12u, 10u}) {
    SCOPED_TRACE("anomalous " + std::to_string(anomalous));
    PlanRun a(objects(20, [](size_t i) { return "\"x\":" + std::to_string(i % 2); }));
    a.config.dedup_identical_items = false;
    a.analysis.crushability->anomaly_indices.clear();
    for (size_t i = 0; i < anomalous; ++i)
      a.analysis.crushability->anomaly_indices.push_back(19 - i);
    IndexSet cand(20);
    for (size_t i = 0; i < 20; ++i) cand.insert(i);
    const auto got = a.exec(cand, 2);
    if (anomalous == 12) {
      EXPECT_EQ(got, (std::vector<size_t>{0, 1}));
    } else {
      EXPECT_EQ(got.size(), 10u);
      EXPECT_EQ(got.front(), 10u);
    }
  }
}

TEST(CrushPlanExecution, FirstLastAndRest) {
  // n = 4, everything a candidate with no forced class: 0, 1, 2 then 2, 3 as room allows.
  PlanRun four(objects(4, [](size_t i) { return "\"x\":" + std::to_string(i % 2); }));
  four.config.dedup_identical_items = false;
  EXPECT_EQ(four.exec(set_of(4, {0, 1, 2, 3}), 3), (std::vector<size_t>{0, 1, 2}));

  // Rest: among the candidates beyond the ends, content seen once (item 8) beats content seen
  // three times (items 5 to 7), whatever the index.
  auto body = [](size_t i) -> std::string {
    if (i >= 5 && i <= 7) return "\"x\":50,\"y\":1";
    if (i == 8) return "\"x\":50,\"y\":2";
    if (i == 10) return "\"x\":0,\"y\":2";
    return "\"x\":" + std::to_string(i % 2) + ",\"y\":1";
  };
  PlanRun r(objects(14, body));
  r.config.dedup_identical_items = false;
  r.analysis.crushability->anomaly_indices.clear();
  r.analysis.crushability->error_indices.clear();
  r.analysis.field_stats.clear();  // no deviations
  const IndexSet cand = set_of(14, {0, 1, 2, 5, 8, 12, 13});
  EXPECT_EQ(r.exec(cand, 6), (std::vector<size_t>{0, 1, 2, 8, 12, 13}));

  // A value held by one item only forces that item in before the ends.
  PlanRun rare(
      objects(14, [](size_t i) { return "\"x\":" + std::to_string(i == 9 ? 100 : int(i % 2)); }));
  rare.config.dedup_identical_items = false;
  rare.analysis.crushability->anomaly_indices.clear();
  rare.analysis.field_stats.clear();
  EXPECT_EQ(rare.exec(set_of(14, {0, 1, 2, 5, 9, 12, 13}), 3), (std::vector<size_t>{0, 1, 9}));

  // Containers compare by canonical text: key order does not matter, and a string spelling an
  // array's text holds the same value. Only the object with "é" is rare; a lone null is not.
  PlanRun nested(objects(14, [](size_t i) -> std::string {
    if (i == 4) return R"("x":{"c":"\u00e9"})";
    if (i == 6) return R"("x":[1])";
    if (i == 7) return R"("x":"[1]")";
    if (i == 9) return R"("x":null)";
    if (i == 11) return R"("x":{"b":2,"a":1})";
    return R"("x":{"a":1,"b":2})";
  }));
  nested.config.dedup_identical_items = false;
  nested.analysis.crushability->anomaly_indices.clear();
  nested.analysis.crushability->error_indices.clear();
  nested.analysis.field_stats.clear();
  EXPECT_EQ(nested.exec(set_of(14, {0, 1, 2, 5, 12, 13}), 3), (std::vector<size_t>{0, 1, 4}));
}

// The items a plan keeps from every item of `items` at budgets 1, 1 + step, ..., with only the
// rare-value signal on, are the same whether the column view groups container values by their
// compact texts or counts each value's canonical text.
void expect_same_rare_items_without_compact_texts(json::Array items, size_t step, int round) {
  const size_t n = items.size();
  PlanRun shared(std::move(items));
  shared.config.dedup_identical_items = false;
  if (shared.analysis.crushability) {
    shared.analysis.crushability->anomaly_indices.clear();
    shared.analysis.crushability->error_indices.clear();
  }
  shared.analysis.field_stats.clear();
  IndexSet all(n);
  for (size_t i = 0; i < n; ++i) all.insert(i);
  std::vector<std::vector<size_t>> with_texts;
  for (uint64_t k = 1; k < n; k += step) with_texts.push_back(shared.exec(all, k));
  shared.analysis.columns = ColumnView(shared.items, TextClasses::kSeparate);
  for (uint64_t k = 1; k < n; k += step) {
    EXPECT_EQ(shared.exec(all, k), with_texts[k / step]) << round << " k " << k;
  }
}

// Rare container values found through the column view's compact texts (grouped by value)
// against a view without them (every value's canonical text counted): the same kept items.
TEST(CrushPlanExecution, RareContainersWithAndWithoutCompactTexts) {
  std::mt19937 rng(17);
  const std::vector<std::string> pool = {
      R"({"a":1,"b":2})",       R"({"b":2,"a":1})",   R"({"a":1,"b":3})",  R"({"b":3,"a":1})",
      R"([1,{"c":1,"d":2}])",   R"([1,{"d":2,"c":1}])", R"([1,{"c":1,"d":3}])", "[1,2]",
      "[2,1]",                  R"("s")",             "7",                 "null",
      "true",                   R"({"é":[]})",   R"({"e":[]})"};
  for (int round = 0; round < 300; ++round) {
    const bool json_like = round % 3 == 0;  // a string spelling a container joins some rounds
    const size_t n = 4 + rng() % 30;
    // Mostly the first few values, so that rare ones stay few enough to be kept.
    auto pick = [&] { return pool[rng() % 4 != 0 ? rng() % 4 : rng() % pool.size()]; };
    json::Array items = objects(n, [&](size_t) {
      std::string v = pick();
      if (json_like && rng() % 8 == 0) v = R"("{\"a\": 1, \"b\": 2}")";
      return "\"x\":" + v + ",\"y\":" + pick();
    });
    expect_same_rare_items_without_compact_texts(std::move(items), 2, round);
  }
}

// Arrays holding the same elements in other orders are distinct values of one compact length
// and one byte multiset: many of them in a column are grouped by value all the same.
TEST(CrushPlanExecution, RarePermutedArraysWithAndWithoutCompactTexts) {
  std::vector<std::string> perms;
  std::string digits = "1234";
  do {
    perms.push_back("[" + std::string(1, digits[0]) + "," + digits[1] + "," + digits[2] + "," +
                    digits[3] + "]");
  } while (std::next_permutation(digits.begin(), digits.end()));
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const size_t n = 30 + rng() % 30;
    json::Array items = objects(n, [&](size_t i) {
      // Repeats of a few arrays, among them once each of many of their permutations.
      const std::string& v = i % 2 == 0 ? perms[rng() % 3] : perms[rng() % perms.size()];
      return "\"x\":" + v;
    });
    expect_same_rare_items_without_compact_texts(std::move(items), 4, round);
  }
}

}  // namespace
}  // namespace wisp::crusher
