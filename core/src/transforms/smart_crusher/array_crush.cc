#include "transforms/smart_crusher/array_crush.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "ccr/staged.h"
#include "sizing/adaptive_sizer.h"
#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "transforms/smart_crusher/lossy_crush.h"
#include "util/pyjson.h"

namespace wisp::crusher {

namespace {

constexpr std::string_view kAdaptiveAtLimit = "none:adaptive_at_limit";
constexpr std::string_view kSkipLosslessOnly = "skip:lossless_only";
// More payloads than the store keeps at once: none is put.
constexpr std::string_view kStoreCapacity = "none:store_capacity";
// With the budget covering every item a table must save at least this many bytes.
constexpr size_t kMinSavedBytesAtLimit = 256;

struct LosslessCandidate {
  std::string text;
  std::vector<DroppedRef> refs;
  std::string kind;
};

// What the lossless stage makes of the items: a candidate when it passes `accept`, and
// whether the lossy crush may override a skip verdict (not when the table holds opaque cells).
struct LosslessAttempt {
  std::optional<LosslessCandidate> candidate;
  bool allow_skip_override = true;
};

// `known`: the compact texts of the items' members, which the table's cells take as they are.
template <class Accept>
LosslessAttempt try_lossless(const SmartCrusher& engine, const std::shared_ptr<CcrStore>& store,
                             std::span<const json::Value> items, KnownTexts known,
                             Accept&& accept) {
  LosslessAttempt out;
  const compaction::CompactionConfig& cc = *engine.compaction_config;
  compaction::Compaction c = compaction::compact_table(items, engine.compactor_for(store));
  c.known_texts = known;
  bool opaque = compaction::has_opaque_cell(c);
  out.allow_skip_override = !opaque;
  if (!compaction::table_is_plain(c)) return out;
  std::string text = cc.formatter->format(c);
  if (!accept(text, opaque)) return out;
  LosslessCandidate cand;
  cand.text = std::move(text);
  compaction::collect_opaque_refs(c, cand.refs);
  cand.kind = std::string(compaction::compaction_kind_name(c.kind()));
  out.candidate = std::move(cand);
  return out;
}

// The table replaces the array, so its items are not copied here (see CrushArrayResult).
CrushArrayResult lossless_array_result(LosslessCandidate cand) {
  CrushArrayResult r;
  r.strategy_info = "lossless:" + cand.kind;
  r.dropped_refs = std::move(cand.refs);
  r.compacted = std::move(cand.text);
  r.compaction_kind = std::move(cand.kind);
  return r;
}

RouteOutcome routed(CrushArrayResult r) {
  RouteOutcome out;
  out.routed = std::move(r);
  return out;
}

RouteOutcome declined(std::string_view text) {
  RouteOutcome out;
  out.declined = std::string(text);
  return out;
}

// Keeps the lossy result: its deferred store write happens now, and only now.
RouteOutcome take_lossy(CcrStore* store, LossyOutcome& lossy) {
  flush_pending_ccr(store, lossy.pending_puts);
  return routed(std::move(*lossy.crushed));
}

// The text the document walk would emit for a crushed array.
std::string result_text(const CrushArrayResult& result) {
  if (result.compacted) return *result.compacted;
  std::string text = "[";
  for (size_t i = 0; i < result.items.size(); ++i) {
    if (i != 0) text.push_back(',');
    py_json_dumps(result.items[i], text, kPyJsonCompact);
  }
  if (!result.dropped_summary.empty()) {
    if (!result.items.empty()) text.push_back(',');
    py_json_dumps(ccr_dropped_object(result.dropped_summary), text, kPyJsonCompact);
  }
  text.push_back(']');
  return text;
}

// Whether the lossy result costs strictly fewer tokens than `other`. Only the comparison is
// needed: the shorter text is counted in full, the other only until the answer is settled.
bool lossy_costs_less(const TokenCounter& counter, const CrushArrayResult& lossy,
                      std::string_view other) {
  const std::string text = lossy.compacted ? std::string() : result_text(lossy);
  const std::string_view mine = lossy.compacted ? std::string_view(*lossy.compacted) : text;
  // A lower bound of the second text that already settles the answer saves counting it.
  if (mine.size() <= other.size()) {
    const uint64_t t_l = counter.count(mine);
    if (t_l == UINT64_MAX) return false;
    if (counter.lower_bound_up_to(other, t_l + 1) > t_l) return true;
    return counter.count_up_to(other, t_l + 1) > t_l;
  }
  const uint64_t t_o = counter.count(other);
  if (counter.lower_bound_up_to(mine, t_o) >= t_o) return false;
  return counter.count_up_to(mine, t_o) < t_o;
}

// "min-tokens" between both renderings: the lossy one only when strictly cheaper.
RouteOutcome by_tokens(const SmartCrusher& engine, CcrStore* store, LosslessCandidate cand,
                       LossyOutcome& lossy) {
  if (lossy_costs_less(*engine.token_counter, *lossy.crushed, cand.text)) {
    return take_lossy(store, lossy);
  }
  return routed(lossless_array_result(std::move(cand)));
}

}  // namespace

uint64_t result_token_count(const TokenCounter& counter, const CrushArrayResult& result) {
  return counter.count(result_text(result));
}

RouteOutcome route_array_crush(const SmartCrusher& engine, std::span<const json::Value> items,
                               std::string_view query, double bias, RouteMode mode) {
  return route_array_crush(engine, items, query, bias, mode, engine.store);
}

RouteOutcome route_array_crush(const SmartCrusher& engine, std::span<const json::Value> items,
                               std::string_view query, double bias, RouteMode mode,
                               const std::shared_ptr<CcrStore>& store) {
  const SmartCrusherConfig& cfg = engine.config;
  const size_t n = items.size();
  const RowOffloadMode offload_mode =
      mode == RouteMode::kKeyOnly ? RowOffloadMode::kKeyOnly : RowOffloadMode::kDefer;
  const bool items_with_table = mode != RouteMode::kWalk;

  // Every item is written once; the sizer, the analysis, the planners and the offload share it.
  // A deferred offload takes `joined` as its payload: from then on only that payload holds
  // the texts, and nothing below reads `texts` after crush_lossy.
  JoinedItemTexts written = write_item_texts(items);
  std::string& joined = written.joined;
  const std::span<const std::string_view> texts = written.views;
  const size_t orig = joined.size();

  std::optional<uint64_t> max_k;
  if (cfg.max_items_after_crush != 0) max_k = cfg.max_items_after_crush;
  const uint64_t k = compute_optimal_k(texts, kMinKeptItems, max_k, bias);
  const bool policy_min_tokens = cfg.routing_policy == RoutingPolicy::kMinTokens;

  if (n > k) {
    LosslessAttempt lossless;
    if (engine.compaction_config) {
      lossless = try_lossless(
          engine, store, items, written.known(), [&](const std::string& text, bool opaque) {
            if (cfg.lossless_only && opaque) return false;
            double share = 1.0 - static_cast<double>(text.size()) / static_cast<double>(orig);
            return share >= cfg.lossless_min_savings_ratio;  // false for NaN
          });
    }
    std::optional<LosslessCandidate>& cand = lossless.candidate;
    if (cfg.lossless_only) {
      if (cand) return routed(lossless_array_result(std::move(*cand)));
      return declined(kSkipLosslessOnly);
    }
    LossyOutcome lossy =
        crush_lossy(engine, items, query, texts, k, lossless.allow_skip_override, offload_mode,
                    store, items_with_table, &joined, &written.members);
    if (!cand) {
      if (!lossy.crushed) return declined(lossy.declined);
      return take_lossy(store.get(), lossy);
    }
    if (!lossy.crushed || !policy_min_tokens) {
      return routed(lossless_array_result(std::move(*cand)));
    }
    return by_tokens(engine, store.get(), std::move(*cand), lossy);
  }

  // The budget covers every item: only a clearly shorter table, or a lossy rendering that
  // costs fewer tokens than the whole array, replaces it.
  LosslessAttempt lossless;
  if (n >= 2 && engine.compaction_config) {
    lossless = try_lossless(engine, store, items, written.known(),
                            [&](const std::string& text, bool opaque) {
                              if (opaque) return false;
                              size_t saved = orig > text.size() ? orig - text.size() : 0;
                              return saved >= kMinSavedBytesAtLimit &&
                                     static_cast<double>(saved) / static_cast<double>(orig) >=
                                         cfg.lossless_min_savings_ratio;
                            });
  }
  std::optional<LosslessCandidate>& cand = lossless.candidate;
  if (cfg.lossless_only) {
    if (cand) return routed(lossless_array_result(std::move(*cand)));
    return declined(kAdaptiveAtLimit);
  }
  const uint64_t k2 = std::min(k, std::max<uint64_t>(5, k / 2));
  LossyOutcome lossy;
  if (engine.store && policy_min_tokens && n > k2) {
    lossy = crush_lossy(engine, items, query, texts, k, lossless.allow_skip_override, offload_mode,
                        store, items_with_table, &joined, &written.members);
  }
  if (!cand) {
    if (!lossy.crushed) return declined(kAdaptiveAtLimit);
    // The whole array's text: still `joined`, or the deferred offload's payload that took it.
    const std::string_view whole =
        lossy.pending_puts.empty() ? std::string_view(joined) : lossy.pending_puts[0].payload;
    if (lossy_costs_less(*engine.token_counter, *lossy.crushed, whole)) {
      return take_lossy(store.get(), lossy);
    }
    return declined(kAdaptiveAtLimit);
  }
  if (!lossy.crushed) return routed(lossless_array_result(std::move(*cand)));
  return by_tokens(engine, store.get(), std::move(*cand), lossy);
}

CrushArrayResult crush_array(const SmartCrusher& engine, std::span<const json::Value> items,
                             std::string_view query, double bias) {
  std::shared_ptr<StagedCcrStore> staged;
  if (engine.store) staged = std::make_shared<StagedCcrStore>(engine.store);
  RouteOutcome outcome = route_array_crush(engine, items, query, bias, RouteMode::kDefer, staged);
  // Only the payloads the result points at are put: none for a declined route.
  std::span<const DroppedRef> refs;
  if (outcome.routed) refs = outcome.routed->dropped_refs;
  const bool fits = !staged || commit_referenced(*staged, refs);
  if (fits && outcome.routed && refs_held(engine.store_ptr(), outcome.routed->dropped_refs)) {
    CrushArrayResult& r = *outcome.routed;
    // A lossless table (no rows dropped) comes from the route without its items.
    if (r.compacted && r.dropped_summary.empty()) r.items.assign(items.begin(), items.end());
    return std::move(r);
  }
  CrushArrayResult r;
  r.items.assign(items.begin(), items.end());
  if (!outcome.routed) {
    r.strategy_info = std::move(outcome.declined);
  } else if (!fits) {
    r.strategy_info = kStoreCapacity;
  } else {
    // A rendering whose payloads the store no longer holds changes nothing instead.
    r.strategy_info = kAdaptiveAtLimit;
  }
  return r;
}

}  // namespace wisp::crusher
