#include "transforms/smart_crusher/lossy_crush.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "transforms/smart_crusher/kept_rows.h"
#include "transforms/smart_crusher/planners.h"
#include "transforms/smart_crusher/statistics.h"
#include "util/pyjson.h"
#include "util/seeded_hash.h"

namespace wisp {

namespace {

constexpr std::string_view kVaries = "<varies>";
constexpr std::string_view kDupCount = "_dup_count";

struct FieldRecord {
  uint64_t member_count = 0;
  const json::Value* first_value = nullptr;
  bool differs = false;
};

// A duplicate group that a kept row represents: only the identifier fields of that row can
// change it, so only those are tracked.
struct Group {
  uint64_t count = 0;
  bool represented = false;
  std::unordered_map<std::string_view, FieldRecord, SeededHash, std::equal_to<>> fields;
};

// Folds kept rows that share a fingerprint (the row with its identifier fields left out) with
// other original rows: the first kept row of such a group becomes its representative, holding
// "<varies>" in each identifier field whose value is not shared by the whole group and the
// group's size in "_dup_count".
void group_duplicates(std::span<const json::Value> items, std::span<const size_t> kept_indices,
                      std::vector<json::Value>& kept, const IdentifierFields& ids) {
  std::vector<std::string> fingerprints(items.size());
  std::unordered_map<std::string_view, Group, SeededHash, std::equal_to<>> groups;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    fingerprints[i] = item_hash_over_fields(items[i], ids);
    ++groups[fingerprints[i]].count;
  }

  // Representatives: the first kept row of each group of two or more.
  std::vector<Group*> rep_group(kept.size(), nullptr);
  bool any = false;
  for (size_t j = 0; j < kept.size(); ++j) {
    size_t i = kept_indices[j];
    if (!kept[j].is_object()) continue;
    auto it = groups.find(std::string_view(fingerprints[i]));
    if (it == groups.end() || it->second.count < 2 || it->second.represented) continue;
    it->second.represented = true;
    rep_group[j] = &it->second;
    for (const json::Member& m : kept[j].as_object()) {
      auto id = ids.find(m.key);  // keyed by the set's own strings: the row changes later
      if (id != ids.end()) it->second.fields.try_emplace(std::string_view(*id));
    }
    any = true;
  }
  if (!any) return;

  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    Group& g = groups.find(std::string_view(fingerprints[i]))->second;
    if (!g.represented || g.fields.empty()) continue;
    for (const json::Member& m : items[i].as_object()) {
      auto f = g.fields.find(std::string_view(m.key));
      if (f == g.fields.end()) continue;
      FieldRecord& r = f->second;
      ++r.member_count;
      if (r.first_value == nullptr) {
        r.first_value = &m.value;
      } else if (!r.differs && !(m.value == *r.first_value)) {
        r.differs = true;
      }
    }
  }

  for (size_t j = 0; j < kept.size(); ++j) {
    const Group* g = rep_group[j];
    if (g == nullptr) continue;
    json::Object& members = kept[j].as_object();
    bool has_dup_count = false;
    for (json::Member& m : members) {
      if (m.key == kDupCount) has_dup_count = true;
      auto f = g->fields.find(std::string_view(m.key));
      if (f == g->fields.end()) continue;
      const FieldRecord& r = f->second;
      if (r.differs || r.member_count != g->count)
        m.value = json::Value::string(std::string(kVaries));
    }
    if (!has_dup_count) {
      members.push_back(
          json::Member{std::string(kDupCount), json::Value::number(std::to_string(g->count))});
    }
  }
}

}  // namespace

std::vector<json::Value> materialize_kept(std::span<const size_t> kept_indices,
                                          std::span<const json::Value> items) {
  std::vector<size_t> order(kept_indices.begin(), kept_indices.end());
  std::sort(order.begin(), order.end());
  std::vector<json::Value> out;
  out.reserve(order.size());
  for (size_t i : order) {
    if (i < items.size()) out.push_back(items[i]);
  }
  return out;
}

LossyOutcome crush_lossy(const SmartCrusher& engine, std::span<const json::Value> items,
                         std::string_view query, ItemTexts item_texts, uint64_t k,
                         bool allow_skip_override, RowOffloadMode offload_mode) {
  LossyOutcome out;
  // The offloaded original backs what is dropped, so a crush with a store keeps about half.
  if (engine.store) k = std::min(k, std::max<uint64_t>(5, k / 2));

  ArrayAnalysis analysis = analyze_array(engine.analyzer_config, items, item_texts);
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

  PlannerContext ctx{engine.config, engine.anchor_config, *engine.scorer};
  CrushPlan plan = plan_kept(ctx, analysis, items, query, k, item_texts);
  std::vector<size_t> order = plan.kept_indices;
  std::sort(order.begin(), order.end());
  std::erase_if(order, [&](size_t i) { return i >= items.size(); });
  std::vector<json::Value> kept = materialize_kept(order, items);
  uint64_t dropped = items.size() > kept.size() ? items.size() - kept.size() : 0;

  if (dropped > 0) {
    IdentifierFields ids = identifier_fields(analysis.field_stats, analysis.columns);
    if (!ids.empty()) group_duplicates(items, order, kept, ids);
  }

  CrushArrayResult result;
  result.strategy_info = std::string(strategy_name(analysis.strategy));
  if (dropped > 0) {
    std::optional<RowOffload> offload =
        item_texts.size() == items.size()
            ? offload_rows_from_texts(engine.store_ptr(), item_texts, dropped, offload_mode)
            : offload_rows(engine.store_ptr(), items, dropped, offload_mode);
    if (engine.compaction_config) {
      if (std::optional<KeptRowsCompaction> c =
              compact_kept_rows(engine, kept, items, offload->marker)) {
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
  result.items = std::move(kept);
  out.crushed = std::move(result);
  return out;
}

}  // namespace wisp
