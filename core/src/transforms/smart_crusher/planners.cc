/*
 * Turns an analysed array into a crush plan, the ascending indices of the items to keep;
 * `plan_kept` picks the builder from the analysis strategy. The time-series, smart-sample and
 * cluster builders each gather indices into one IndexSet from position anchors, change-point
 * windows, error and anomaly items, and their own signals. They then call `finish`, where
 * `relevance_keep` adds query matches before `execute_crush_plan` builds the plan. The top-N
 * builder ranks by a score field and caps its own set at k, and skip keeps everything.
 */
#include "transforms/smart_crusher/planners.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "transforms/smart_crusher/field_detect.h"
#include "transforms/smart_crusher/keep_signals.h"
#include "transforms/smart_crusher/number_text.h"
#include "transforms/smart_crusher/outliers.h"
#include "transforms/smart_crusher/position_anchors.h"
#include "transforms/smart_crusher/query_anchors.h"
#include "util/md5_multi.h"
#include "util/pyjson.h"
#include "util/seeded_hash.h"
#include "util/utf8.h"

namespace wisp::crusher {

namespace {

// An empty query means no query for the anchor selection.
std::optional<std::string_view> optional_query(std::string_view query) {
  if (query.empty()) return std::nullopt;
  return query;
}

void add_errors_and_anomalies(const PlanInput& array, IndexSet& k_set) {
  const ArrayAnalysis& analysis = array.analysis;
  // The analysis found both over the same items; reuse them rather than lower-casing again.
  if (analysis.crushability) {
    for (size_t i : analysis.crushability->error_indices) k_set.insert(i);
    for (size_t i : analysis.crushability->anomaly_indices) k_set.insert(i);
    return;
  }
  // Without that pass, errors are found from the item texts, written afresh where none are
  // supplied, and anomalies from the column view.
  for (size_t i : error_item_indices(array.items, array.item_texts)) k_set.insert(i);
  for (size_t i : anomaly_indices(analysis.columns)) k_set.insert(i);
}

void add_change_points(const ArrayAnalysis& analysis, size_t n, size_t radius, IndexSet& k_set) {
  for (const FieldStats& fs : analysis.field_stats) {
    for (size_t v : fs.change_points) {
      // Keeps every index within `radius` of each change point, clamped to the array; the guard
      // stops the subtraction from wrapping. With radius 2 and 10 items, point 1 keeps 0 to 3 and
      // point 9 keeps 7 to 9.
      const size_t lo = v >= radius ? v - radius : 0;
      for (size_t i = lo; i <= v + radius && i < n; ++i) k_set.insert(i);
    }
  }
}

void add_anchors(const PlanContext& plan, ArrayPattern pattern, IndexSet& k_set) {
  const PlanInput& a = plan.array;
  for (size_t i :
       select_position_anchors(plan.anchor_config, a.items, a.k, pattern,
                               optional_query(plan.query), a.item_texts, &a.analysis.columns)) {
    k_set.insert(i);
  }
}

// One relevance score per item, from one batch call over the item texts.
std::vector<double> relevance_scores(const PlanContext& plan) {
  const std::span<const json::Value> items = plan.array.items;
  const ItemTexts item_texts = plan.array.item_texts;
  // Holds the rendered texts that the views in `texts` point into, so it must outlive the scoring
  // call. It is sized once, before any view is taken, because growing it later could move short
  // strings and leave the views dangling.
  std::vector<std::string> written;  // texts the caller did not supply
  std::vector<std::string_view> texts(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Supplied texts cover a prefix of the items; when the list is shorter than the items, the
    // rest are rendered below.
    if (i < item_texts.size()) texts[i] = item_texts[i];
  }
  if (item_texts.size() < items.size()) {
    written.resize(items.size() - item_texts.size());
    for (size_t i = item_texts.size(); i < items.size(); ++i) {
      std::string& out = written[i - item_texts.size()];
      py_json_dumps(items[i], out, kPyJsonCompact);
      texts[i] = out;
    }
  }
  std::vector<double> scores =
      plan.scorer.score_values(std::span<const std::string_view>(texts), plan.query);
  // Pads with zero, or truncates, so every item has exactly one score whatever count the scorer
  // returns.
  scores.resize(items.size(), 0.0);
  return scores;
}

// The bar for strong relevance is twice the threshold but never below 0.5: t = 0.2 gives 0.5 and t
// = 0.4 gives 0.8.
double high_threshold(double t) { return std::fmax(2.0 * t, 0.5); }

// Items whose rendering contains a query anchor, ascending.
std::vector<size_t> anchor_matches(std::span<const json::Value> items, ItemTexts item_texts,
                                   std::string_view query) {
  std::vector<size_t> out;
  const QueryAnchorSet anchors = extract_query_anchors(query);
  // A query with no anchors matches nothing.
  if (anchors.empty()) return out;
  const AnchorMatcher matcher(anchors);
  std::string scratch;
  for (size_t i = 0; i < items.size(); ++i) {
    // The supplied compact text is passed where there is one, and `scratch` is reused across
    // items.
    const std::optional<std::string_view> compact =
        i < item_texts.size() ? std::optional<std::string_view>(item_texts[i]) : std::nullopt;
    if (matcher.matches(items[i], scratch, compact)) out.push_back(i);
  }
  return out;
}

CrushPlan finish(const PlanContext& plan, const IdentifierFields& ids, IndexSet& k_set) {
  // `relevance_keep` adds query matches to `k_set` as candidates and returns `p`, which holds the
  // anchor matches and the strongest-scoring items; both sets go to the executor.
  const IndexSet p = relevance_keep(plan, k_set);
  return CrushPlan{execute_crush_plan(plan.config, plan.array, ids, k_set, p)};
}

// Hashes the MD5-derived group keys under the per-process key as well: the keys come from
// outside text.
struct GroupKeyHash {
  size_t operator()(uint32_t key) const {
    return static_cast<size_t>(
        seeded_hash(std::string_view(reinterpret_cast<const char*>(&key), sizeof key)));
  }
};

}  // namespace

IndexSet relevance_keep(const PlanContext& plan, IndexSet& candidates) {
  const std::span<const json::Value> items = plan.array.items;
  IndexSet p(items.size());
  // With no query nothing is added and the returned set is empty.
  if (plan.query.empty()) return p;
  // Items containing a query anchor are both candidates and members of `p`.
  for (size_t i : anchor_matches(items, plan.array.item_texts, plan.query)) {
    candidates.insert(i);
    p.insert(i);
  }
  const std::vector<double> scores = relevance_scores(plan);
  const double t = plan.config.relevance_threshold;
  const double high = high_threshold(t);
  size_t strong = 0;
  // Every item at or above the threshold becomes a candidate, but only the first three in index
  // order that reach the high bar join `p`. For example, with t = 0.3, high = 0.6 and scores of
  // 0.7 at items 2, 5, 8 and 9, `p` gets 2, 5 and 8.
  for (size_t i = 0; i < items.size(); ++i) {
    if (scores[i] >= t) candidates.insert(i);
    if (scores[i] >= high && strong < 3) {
      p.insert(i);
      ++strong;
    }
  }
  return p;
}

CrushPlan plan_time_series(const PlanContext& plan, const IdentifierFields& ids) {
  const size_t n = plan.array.items.size();
  IndexSet k_set(n);
  add_anchors(plan, ArrayPattern::kTimeSeries, k_set);
  // Time series keep a window of two items on each side of every change point.
  add_change_points(plan.array.analysis, n, 2, k_set);
  add_errors_and_anomalies(plan.array, k_set);
  return finish(plan, ids, k_set);
}

CrushPlan plan_smart_sample(const PlanContext& plan, const IdentifierFields& ids) {
  const ArrayAnalysis& analysis = plan.array.analysis;
  const size_t n = plan.array.items.size();
  IndexSet k_set(n);
  add_anchors(plan, ArrayPattern::kGeneric, k_set);
  add_errors_and_anomalies(plan.array, k_set);
  // Smart sampling also keeps items whose numbers stray past the configured variance threshold; it
  // keeps change points only when the config asks, with a window of one.
  for (size_t i : numeric_deviation_indices(analysis.field_stats, analysis.columns,
                                            plan.config.variance_threshold)) {
    k_set.insert(i);
  }
  if (plan.config.preserve_change_points) add_change_points(analysis, n, 1, k_set);
  return finish(plan, ids, k_set);
}

CrushPlan plan_cluster(const PlanContext& plan, const IdentifierFields& ids) {
  const ArrayAnalysis& analysis = plan.array.analysis;
  const std::span<const json::Value> items = plan.array.items;
  IndexSet k_set(items.size());
  add_anchors(plan, ArrayPattern::kLogs, k_set);
  add_errors_and_anomalies(plan.array, k_set);
  const FieldStats* grouping = nullptr;
  for (const FieldStats& fs : analysis.field_stats) {
    // The grouping field is the string field with the highest unique ratio above 0.3. The negated
    // comparison also skips a NaN ratio, and on ties the first field stays.
    if (fs.field_type != FieldType::kString || !(fs.unique_ratio > 0.3)) continue;
    if (grouping == nullptr || fs.unique_ratio > grouping->unique_ratio) grouping = &fs;
  }
  if (grouping != nullptr) {
    // Each item's prefix: the first 50 characters of its string under the grouping field.
    std::vector<std::string_view> prefixes(items.size());
    // Items without the field, or with a non-string value, keep an empty prefix and so all share
    // one group.
    if (const Column* col = analysis.columns.find(grouping->name)) {
      for (const ColumnEntry& e : col->entries) {
        if (!e.value->is_string()) continue;
        std::string_view s = e.value->as_string();
        size_t at = 0;
        // Counts characters by decoding UTF-8, so the cut falls on a character boundary; a string
        // of 50 characters or fewer is kept whole.
        for (size_t chars = 0; chars < 50 && at < s.size(); ++chars) {
          size_t len = 0;
          utf8::decode(s.data() + at, s.size() - at, &len);
          at += len;
        }
        prefixes[e.item] = std::string_view(s).substr(0, at);
      }
    }
    // The two lowest indices of every group keyed by the first four digest bytes.
    std::unordered_map<uint32_t, std::pair<size_t, size_t>, GroupKeyHash> groups;
    constexpr size_t kUnset = SIZE_MAX;
    // The prefixes are hashed many at a time.
    std::vector<std::array<uint8_t, 16>> digests(items.size());
    md5_digests(prefixes, digests);
    for (size_t i = 0; i < items.size(); ++i) {
      const std::array<uint8_t, 16>& digest = digests[i];
      // The key is the first four digest bytes read big-endian, so prefixes whose digests agree
      // there share a group.
      const uint32_t key = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                           (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
      // The first item with a key sets the lower index and leaves the second unset; the next item
      // fills the second, and later ones are ignored, since indices arrive in ascending order.
      auto [it, inserted] = groups.try_emplace(key, i, kUnset);
      if (!inserted && it->second.second == kUnset) it->second.second = i;
    }
    // Up to two representatives of every prefix group are kept, on top of anchors, errors and
    // anomalies.
    for (const auto& [key, firsts] : groups) {
      k_set.insert(firsts.first);
      if (firsts.second != kUnset) k_set.insert(firsts.second);
    }
  }
  return finish(plan, ids, k_set);
}

CrushPlan plan_top_n(const PlanContext& plan, const IdentifierFields& ids) {
  const ArrayAnalysis& analysis = plan.array.analysis;
  const std::span<const json::Value> items = plan.array.items;
  const uint64_t k = plan.array.k;
  const FieldStats* score_field = nullptr;
  double best = 0;
  // Picks the field with the highest score confidence; a later field must beat it strictly, so
  // ties keep the first.
  for (const FieldStats& fs : analysis.field_stats) {
    const auto [is_score, confidence] = score_field_confidence(fs, analysis.columns);
    if (!is_score) continue;
    if (score_field == nullptr || confidence > best) {
      score_field = &fs;
      best = confidence;
    }
  }
  // Without a score-like field the array is sampled instead.
  if (score_field == nullptr) {
    return plan_smart_sample(plan, ids);
  }
  const size_t n = items.size();
  std::vector<double> scores(n, 0.0);
  if (const Column* col = analysis.columns.find(score_field->name)) {
    // The numbers run parallel to the column's entries; items without a finite score, or without
    // the field, rank as 0.
    for (size_t i = 0; i < col->numbers.size(); ++i) {
      if (std::isfinite(col->numbers[i])) scores[col->entries[i].item] = col->numbers[i];
    }
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Scores are finite, so ">" is a strict weak order; the stable sort keeps index order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  IndexSet k_set(n);
  // Three places of k are left for other signals: k = 10 with 50 items takes the top 7 by score,
  // and k of 3 or less takes none.
  const uint64_t take = k > 3 ? std::min<uint64_t>(k - 3, n) : 0;
  for (uint64_t i = 0; i < take; ++i) k_set.insert(order[i]);
  add_errors_and_anomalies(plan.array, k_set);
  std::vector<size_t> anchor_list;
  if (!plan.query.empty()) {
    anchor_list = anchor_matches(items, plan.array.item_texts, plan.query);
    for (size_t i : anchor_list) k_set.insert(i);
    const std::vector<double> relevance = relevance_scores(plan);
    const double high = high_threshold(plan.config.relevance_threshold);
    size_t added = 0;
    // At most three strongly relevant items are added, in index order, counting only those not
    // already kept.
    for (size_t i = 0; i < n && added < 3; ++i) {
      if (relevance[i] >= high && k_set.insert(i)) ++added;
    }
  }
  // When the signals push the set past k, it is rebuilt. Query anchors come first, in index order,
  // then the other kept items by descending score, until k are held.
  if (k_set.size() > k) {
    IndexSet rebuilt(n);
    for (size_t i : anchor_list) {
      if (rebuilt.size() >= k) break;
      rebuilt.insert(i);
    }
    for (size_t i : order) {
      if (rebuilt.size() >= k) break;
      if (k_set.contains(i)) rebuilt.insert(i);
    }
    return CrushPlan{rebuilt.sorted()};
  }
  // Either way the indices are returned sorted, without going through `relevance_keep` or the
  // executor.
  return CrushPlan{k_set.sorted()};
}

CrushPlan plan_kept(const PlanContext& plan) {
  const ArrayAnalysis& analysis = plan.array.analysis;
  const std::span<const json::Value> items = plan.array.items;
  // Skip keeps every item in order, without computing identifier fields.
  if (analysis.strategy == CrushStrategy::kSkip) {
    CrushPlan all;
    all.kept_indices.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) all.kept_indices[i] = i;
    return all;
  }
  const IdentifierFields ids = identifier_fields(analysis.field_stats, analysis.columns);
  switch (analysis.strategy) {
    case CrushStrategy::kTimeSeries:
      return plan_time_series(plan, ids);
    case CrushStrategy::kCluster:
      return plan_cluster(plan, ids);
    case CrushStrategy::kTopN:
      return plan_top_n(plan, ids);
    // Any other strategy falls back to smart sampling.
    default:
      return plan_smart_sample(plan, ids);
  }
}

}  // namespace wisp::crusher
