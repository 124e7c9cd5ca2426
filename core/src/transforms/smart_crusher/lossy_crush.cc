#include "transforms/smart_crusher/lossy_crush.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "transforms/smart_crusher/kept_rows.h"
#include "transforms/smart_crusher/planners.h"
#include "transforms/smart_crusher/statistics.h"
#include "transforms/smart_crusher/text_hash.h"
#include "util/heap_pages.h"
#include "util/pyjson.h"
#include "util/seeded_hash.h"

namespace wisp::crusher {

namespace {

constexpr std::string_view kVaries = "<varies>";
constexpr std::string_view kDupCount = "_dup_count";
// Arrays whose compact text reaches this size free enough with their column view that its
// pages are handed back before the kept rows are rendered, when the heap grew to a new size
// for it; below that size the walk over the free blocks would cost more than it returns.
constexpr size_t kReleaseFreedPagesAt = size_t{4} << 20;

struct FieldRecord {
  uint64_t member_count = 0;
  const json::Value* first_value = nullptr;
  bool differs = false;
};

// A duplicate group that a kept row represents: only the identifier fields of that row can
// change it, so only those are tracked.
struct RepresentedGroup {
  size_t kept_position = 0;
  std::unordered_map<std::string_view, FieldRecord, SeededHash, std::equal_to<>> fields;
};

constexpr uint32_t kNoGroup = std::numeric_limits<uint32_t>::max();

// Folds kept rows that share a fingerprint (the row with its identifier fields left out) with
// other original rows: the first kept row of such a group becomes its representative, holding
// "<varies>" in each identifier field whose value is not shared by the whole group and the
// group's size in "_dup_count". `kept` points into `items`; a representative is copied into
// `changed` (reserved here, so the pointers stay put) and `kept` points at the copy.
void group_duplicates(std::span<const json::Value> items, std::span<const size_t> kept_indices,
                      std::vector<const json::Value*>& kept, std::vector<json::Value>& changed,
                      ItemFingerprints& fingerprints) {
  const IdentifierFields& ids = fingerprints.identifier_fields();
  std::vector<uint32_t> group_of(items.size(), kNoGroup);
  std::vector<uint64_t> group_count;
  {
    std::vector<size_t> objects;
    objects.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].is_object()) objects.push_back(i);
    }
    fingerprints.fill(objects);
    WordCounter by_fingerprint(objects.size());
    for (size_t i : objects) group_of[i] = by_fingerprint.add(fingerprints.word(i));
    group_count.resize(by_fingerprint.distinct());
    for (uint32_t g = 0; g < group_count.size(); ++g) group_count[g] = by_fingerprint.count(g);
  }

  // Representatives: the first kept row of each group of two or more.
  std::vector<uint32_t> rep_of_group(group_count.size(), kNoGroup);
  std::vector<RepresentedGroup> reps;
  for (size_t j = 0; j < kept.size(); ++j) {
    uint32_t g = group_of[kept_indices[j]];
    if (!kept[j]->is_object() || g == kNoGroup) continue;
    if (group_count[g] < 2 || rep_of_group[g] != kNoGroup) continue;
    rep_of_group[g] = static_cast<uint32_t>(reps.size());
    RepresentedGroup& rep = reps.emplace_back();
    rep.kept_position = j;
    for (const json::Member& m : kept[j]->as_object()) {
      auto id = ids.find(m.key);  // keyed by the set's own strings: the row changes later
      if (id != ids.end()) rep.fields.try_emplace(std::string_view(*id));
    }
  }
  if (reps.empty()) return;

  for (size_t i = 0; i < items.size(); ++i) {
    if (group_of[i] == kNoGroup || rep_of_group[group_of[i]] == kNoGroup) continue;
    RepresentedGroup& rep = reps[rep_of_group[group_of[i]]];
    if (rep.fields.empty()) continue;
    for (const json::Member& m : items[i].as_object()) {
      auto f = rep.fields.find(std::string_view(m.key));
      if (f == rep.fields.end()) continue;
      FieldRecord& r = f->second;
      ++r.member_count;
      if (r.first_value == nullptr) {
        r.first_value = &m.value;
      } else if (!r.differs && !(m.value == *r.first_value)) {
        r.differs = true;
      }
    }
  }

  changed.reserve(reps.size());
  for (const RepresentedGroup& rep : reps) {
    const uint64_t count = group_count[group_of[kept_indices[rep.kept_position]]];
    json::Value& row = changed.emplace_back(*kept[rep.kept_position]);
    kept[rep.kept_position] = &row;
    json::Object& members = row.as_object();
    bool has_dup_count = false;
    for (json::Member& m : members) {
      if (m.key == kDupCount) has_dup_count = true;
      auto f = rep.fields.find(std::string_view(m.key));
      if (f == rep.fields.end()) continue;
      const FieldRecord& r = f->second;
      if (r.differs || r.member_count != count) m.value = json::Value::string(std::string(kVaries));
    }
    if (!has_dup_count) {
      members.push_back(
          json::Member{std::string(kDupCount), json::Value::number(std::to_string(count))});
    }
  }
}

}  // namespace

json::Array materialize_kept(std::span<const size_t> kept_indices,
                             std::span<const json::Value> items) {
  std::vector<size_t> order(kept_indices.begin(), kept_indices.end());
  std::sort(order.begin(), order.end());
  json::Array out;
  out.reserve(order.size());
  for (size_t i : order) {
    if (i < items.size()) out.push_back(items[i]);
  }
  return out;
}

LossyOutcome crush_lossy(const SmartCrusher& engine, std::span<const json::Value> items,
                         std::string_view query, ItemTexts item_texts, uint64_t k,
                         bool allow_skip_override, RowOffloadMode offload_mode) {
  return crush_lossy(engine, items, query, item_texts, k, allow_skip_override, offload_mode,
                     engine.store);
}

LossyOutcome crush_lossy(const SmartCrusher& engine, std::span<const json::Value> items,
                         std::string_view query, ItemTexts item_texts, uint64_t k,
                         bool allow_skip_override, RowOffloadMode offload_mode,
                         const std::shared_ptr<CcrStore>& store, bool items_with_table,
                         std::string* joined, const WrittenSpans* members,
                         const ClaimFacts* facts) {
  LossyOutcome out;
  // The offloaded original backs what is dropped, so a crush with a store keeps about half.
  if (engine.store) k = std::min(k, std::max<uint64_t>(5, k / 2));
  const bool large = joined != nullptr && joined->size() >= kReleaseFreedPagesAt;

  const KnownTexts known =
      joined != nullptr && members != nullptr ? KnownTexts{members, *joined} : KnownTexts{};
  ArrayAnalysis analysis = analyze_array(engine.analyzer_config, items, item_texts, known);
  if (analysis.strategy == CrushStrategy::kSkip) {
    CrushabilityReason reason = analysis.crushability->reason;
    bool overridable = reason == CrushabilityReason::kUniqueEntitiesNoSignal ||
                       reason == CrushabilityReason::kMediumUniquenessNoSignal;
    CrushStrategy again = CrushStrategy::kSkip;
    if (allow_skip_override && engine.store && overridable) {
      again = select_strategy(engine.analyzer_config, analysis.field_stats, analysis.pattern,
                              items.size(), nullptr);
    }
    if (again == CrushStrategy::kSkip) {
      out.declined = "skip:";
      out.declined.append(reason_name(reason));
      return out;
    }
    analysis.strategy = again;
  }

  // Rows are fingerprinted once, for the plan execution and the duplicate grouping alike.
  const IdentifierFields ids = identifier_fields(analysis.field_stats, analysis.columns);
  std::optional<ItemFingerprints> fingerprints;
  fingerprints.emplace(items, ids);
  std::vector<size_t> order = plan_kept({engine.config,
                                         engine.anchor_config,
                                         *engine.scorer,
                                         query,
                                         {items, item_texts, analysis, k, &*fingerprints}})
                                  .kept_indices;
  // The column view is done with once the plan is made: freed before the kept rows are
  // copied and the offload payload and the kept-row table are written.
  analysis.columns = ColumnView();
  analysis.field_stats = FieldStatsMap();
  // On a large array they were the largest structures of the call, of many small blocks.
  // Handed back only when the heap has grown past any size it had before: later stages, the
  // first count of text past ASCII among them, then fault those pages in again instead of
  // growing the heap further. Within a size held before, the pages they touch were the
  // process's already; there a hand-back lowers no peak and costs thousands of faults.
  if (large && heap_at_new_peak()) release_free_heap_pages();
  std::sort(order.begin(), order.end());
  std::erase_if(order, [&](size_t i) { return i >= items.size(); });
  // The kept rows are read in place; only rows the grouping changes are copied, and the
  // result's items are written last, and only when the output shows them.
  std::vector<const json::Value*> kept;
  kept.reserve(order.size());
  for (size_t i : order) kept.push_back(&items[i]);
  std::vector<json::Value> changed;
  uint64_t dropped = items.size() > kept.size() ? items.size() - kept.size() : 0;

  if (dropped > 0 && !ids.empty()) group_duplicates(items, order, kept, changed, *fingerprints);
  // Likewise the row fingerprints once the kept rows are grouped.
  fingerprints.reset();

  CrushArrayResult result;
  result.strategy_info = std::string(strategy_name(analysis.strategy));
  if (dropped > 0) {
    std::optional<RowOffload> offload;
    if (joined != nullptr && offload_mode == RowOffloadMode::kDefer && engine.store_ptr()) {
      offload =
          offload_rows_from_payload(engine.store_ptr(), std::move(*joined), dropped, offload_mode);
      joined->clear();
    } else if (item_texts.size() == items.size()) {
      offload = offload_rows_from_texts(engine.store_ptr(), item_texts, dropped, offload_mode);
    } else {
      offload = offload_rows(engine.store_ptr(), items, dropped, offload_mode);
    }
    if (engine.compaction_config) {
      // The member texts now lie in the payload when the offload took `joined`.
      KnownTexts known_now;
      if (members != nullptr && joined != nullptr && !joined->empty()) {
        known_now = KnownTexts{members, *joined};
      } else if (members != nullptr && joined != nullptr && !offload->pending_puts.empty()) {
        known_now = KnownTexts{members, offload->pending_puts[0].payload};
      }
      if (std::optional<KeptRowsCompaction> c = compact_kept_rows(
              engine, kept, items, offload->marker, store, known_now, item_texts, facts)) {
        result.strategy_info.append("+compact:");
        result.strategy_info.append(c->kind);
        result.compacted = std::move(c->text);
        result.compaction_kind = std::move(c->kind);
      }
    }
    result.dropped_refs.push_back(DroppedRef::row_drop(offload->key));
    result.ccr_hash = offload->key;
    result.dropped_summary = std::move(offload->marker);
    out.pending_puts = std::move(offload->pending_puts);
  }
  if (items_with_table || !result.compacted) {
    result.items.reserve(kept.size());
    for (const json::Value* row : kept) result.items.push_back(*row);
  }
  out.crushed = std::move(result);
  return out;
}

}  // namespace wisp::crusher
