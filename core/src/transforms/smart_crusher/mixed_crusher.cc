/*
 * Crushes an array whose elements differ in kind by splitting its positions into one group per
 * kind, in order of first appearance, and letting each group mark the positions it keeps in one
 * shared boolean vector. Number groups keep a head, a tail and outliers. String groups keep every
 * copy of each text the string crusher picked. Object groups go through key-only array routing and
 * either collapse into one compacted string at their first position or keep the objects matching a
 * kept item. Marked elements come back in input order, and each crushed group adds one part to the
 * strategy text.
 */
#include "transforms/smart_crusher/mixed_crusher.h"

#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>

#include "transforms/smart_crusher/array_crush.h"
#include "transforms/smart_crusher/crushers.h"
#include "transforms/smart_crusher/number_text.h"
#include "transforms/smart_crusher/stats_math.h"
#include "util/decimal_text.h"
#include "util/pyjson.h"
#include "util/seeded_hash.h"

namespace wisp::crusher {

namespace {

// Arrays of this many elements or fewer come back unchanged as "mixed:passthrough"; the test's
// eight-element array is one.
constexpr size_t kPassthroughMax = 8;
// Sizes group_of_kind, which is indexed by the integer value of json::Kind, so every kind's value
// must be below this count.
constexpr size_t kKinds = 6;  // null, bool, number, string, array, object

struct Group {
  json::Kind kind;
  // Filled by a forward scan, so the head and tail picked in number_group are the group's first
  // and last members.
  std::vector<size_t> positions;  // ascending
};

void keep_all(const Group& g, std::vector<bool>& keep) {
  for (size_t p : g.positions) keep[p] = true;
}

// Clamps head and tail so they never overlap: with s=7, head 5 and tail 5 become head 5 and tail
// 2, keeping all seven positions once.
void number_group(const SmartCrusherConfig& config, std::span<const json::Value> elements,
                  const Group& g, double bias, std::vector<bool>& keep) {
  const size_t s = g.positions.size();
  std::vector<std::string_view> texts(s);
  for (size_t j = 0; j < s; ++j) texts[j] = elements[g.positions[j]].number_text();
  const uint64_t k = crusher_budget(texts, config, bias);
  HeadTail ht = head_tail_counts(k, config, true);
  if (ht.head > s) ht.head = s;
  if (ht.tail > s - ht.head) ht.tail = s - ht.head;
  for (size_t j = 0; j < ht.head; ++j) keep[g.positions[j]] = true;
  // With a tail of 0 the loop starts at s and marks nothing.
  for (size_t j = s - static_cast<size_t>(ht.tail); j < s; ++j) keep[g.positions[j]] = true;

  // Outliers among the values that read as finite doubles.
  std::vector<double> values(s);
  std::vector<bool> finite(s, false);
  std::vector<double> sample;  // the finite values, in order
  for (size_t j = 0; j < s; ++j) {
    // A text that does not parse reads as NaN and an overflowing one as infinity; neither enters
    // the sample nor is ever marked as an outlier.
    values[j] = number_text_value(texts[j]);
    if (std::isfinite(values[j])) {
      finite[j] = true;
      sample.push_back(values[j]);
    }
  }
  // With fewer than two finite values only the head and tail stay.
  if (sample.size() < 2) return;
  const auto [mean, variance] = mean_and_variance(sample);
  // All-equal values give variance 0 and no outliers; the negated comparison also turns away a NaN
  // variance.
  if (!std::isfinite(mean) || !std::isfinite(variance) || !(variance > 0.0)) return;
  const double deviation = std::sqrt(variance);
  for (size_t j = 0; j < s; ++j) {
    if (finite[j] && beyond_deviations(values[j], mean, deviation, config.variance_threshold)) {
      keep[g.positions[j]] = true;
    }
  }
}

// Returns the part "str:s->k", where k is the crusher's pick count, not the number of positions
// kept: with a repeated picked text, 20 strings give "str:20->3" while four positions stay.
std::string string_group(const SmartCrusherConfig& config, std::span<const json::Value> elements,
                         const Group& g, double bias, std::vector<bool>& keep) {
  const size_t s = g.positions.size();
  std::vector<std::string_view> texts(s);
  for (size_t j = 0; j < s; ++j) texts[j] = elements[g.positions[j]].as_string();
  const ArrayCrush crushed = crush_strings(texts, config, bias);
  // Every copy of a kept text stays, not only the copy the crusher picked.
  std::unordered_set<std::string_view, SeededHash, std::equal_to<>> kept_texts;
  for (size_t j : crushed.kept) kept_texts.insert(texts[j]);
  for (size_t j = 0; j < s; ++j) {
    if (kept_texts.count(texts[j]) != 0) keep[g.positions[j]] = true;
  }
  return "str:" + decimal_text(s) + "->" + decimal_text(crushed.kept.size());
}

std::string object_group(const SmartCrusher& engine, const std::shared_ptr<CcrStore>& store,
                         std::span<const json::Value> elements, const Group& g,
                         std::string_view query, double bias, std::vector<bool>& keep,
                         std::optional<std::pair<size_t, json::Value>>& replacement,
                         std::vector<compaction::DroppedRef>& dropped_refs) {
  const size_t s = g.positions.size();
  std::vector<json::Value> group;
  group.reserve(s);
  for (size_t p : g.positions) group.push_back(elements[p]);
  RouteOutcome outcome = route_array_crush(engine, group, query, bias, RouteMode::kKeyOnly, store);
  const std::string size = decimal_text(s);
  // An unrouted group keeps every object and reports "dict:s->s".
  if (!outcome.is_routed()) {
    keep_all(g, keep);
    return "dict:" + size + "->" + size;
  }
  CrushArrayResult& result = *outcome.routed;
  // Lossless means nothing was summarised as dropped and a compacted text exists.
  if (result.dropped_summary.empty() && result.compacted) {
    // A lossless table stands at the group's first position in place of all its objects.
    keep[g.positions.front()] = true;
    // Groups are one per kind, so at most one object group exists and one optional replacement is
    // enough.
    replacement.emplace(g.positions.front(), json::Value::string(std::move(*result.compacted)));
    // The opaque references reach the caller only in this lossless case.
    for (compaction::DroppedRef& ref : result.dropped_refs) dropped_refs.push_back(std::move(ref));
    return "dict:" + size + "->" + result.strategy_info;
  }
  // A lossy result: keep every object of the group equal (as a fingerprint text) to a kept
  // item. Its row-offload reference is dropped: the whole mixed array is offloaded instead.
  std::unordered_set<std::string, SeededHash, std::equal_to<>> kept_texts;
  std::string text;
  for (const json::Value& item : result.items) {
    text.clear();
    // Kept items and group members are dumped with the same canonical flag, so equal objects give
    // equal text.
    py_json_dumps(item, text, kPyJsonCanonical);
    kept_texts.insert(text);
  }
  for (size_t j = 0; j < s; ++j) {
    text.clear();
    py_json_dumps(group[j], text, kPyJsonCanonical);
    if (kept_texts.count(text) != 0) keep[g.positions[j]] = true;
  }
  // Like the string part, this counts the routing's items, not the positions kept.
  return "dict:" + size + "->" + decimal_text(result.items.size());
}

}  // namespace

// Forwards the engine's own store.
MixedCrush crush_mixed_array(const SmartCrusher& engine, std::span<const json::Value> elements,
                             std::string_view query, double bias,
                             std::vector<compaction::DroppedRef>& dropped_refs) {
  return crush_mixed_array(engine, elements, query, bias, dropped_refs, engine.store);
}

MixedCrush crush_mixed_array(const SmartCrusher& engine, std::span<const json::Value> elements,
                             std::string_view query, double bias,
                             std::vector<compaction::DroppedRef>& dropped_refs,
                             const std::shared_ptr<CcrStore>& store) {
  const size_t n = elements.size();
  MixedCrush out;
  if (n <= kPassthroughMax) {
    out.kept.assign(elements.begin(), elements.end());
    out.strategy = "mixed:passthrough";
    return out;
  }
  const SmartCrusherConfig& config = engine.config;

  // Groups in order of their kind's first appearance.
  std::vector<Group> groups;
  // -1 marks a kind not yet seen; otherwise the entry is the index of its group.
  int group_of_kind[kKinds] = {-1, -1, -1, -1, -1, -1};
  for (size_t i = 0; i < n; ++i) {
    const size_t kind = static_cast<size_t>(elements[i].kind());
    if (group_of_kind[kind] < 0) {
      group_of_kind[kind] = static_cast<int>(groups.size());
      groups.push_back({elements[i].kind(), {}});
    }
    groups[static_cast<size_t>(group_of_kind[kind])].positions.push_back(i);
  }

  std::vector<bool> keep(n, false);
  std::optional<std::pair<size_t, json::Value>> replacement;
  std::string parts;
  auto add_part = [&parts](const std::string& part) {
    if (!parts.empty()) parts += ",";
    parts += part;
  };
  for (const Group& g : groups) {
    // Small groups stay whole and add no part; if every group is small the parts are empty, giving
    // "mixed:adaptive(9->9,)".
    if (g.positions.size() < config.min_items_to_analyze) {
      keep_all(g, keep);
      continue;
    }
    switch (g.kind) {
      case json::Kind::kNumber:
        number_group(config, elements, g, bias, keep);
        // The number part records only the group size.
        add_part("num:" + decimal_text(g.positions.size()));
        break;
      case json::Kind::kString:
        add_part(string_group(config, elements, g, bias, keep));
        break;
      case json::Kind::kObject:
        add_part(
            object_group(engine, store, elements, g, query, bias, keep, replacement, dropped_refs));
        break;
      // Null, bool and array groups are kept whole and add no part.
      default:
        keep_all(g, keep);
        break;
    }
  }

  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    // The replacement's position was marked kept in object_group, so the table appears exactly
    // where the first object stood.
    if (replacement && replacement->first == i) {
      out.kept.push_back(std::move(replacement->second));
    } else {
      out.kept.push_back(elements[i]);
    }
  }
  // For 25 elements of which 8 stay, with one string part, this gives
  // "mixed:adaptive(25->8,str:20->3)".
  out.strategy = "mixed:adaptive(" + decimal_text(n) + "->" + decimal_text(out.kept.size()) + "," +
                 parts + ")";
  return out;
}

}  // namespace wisp::crusher
