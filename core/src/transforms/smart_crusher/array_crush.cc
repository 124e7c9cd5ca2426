#include "transforms/smart_crusher/array_crush.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "ccr/staged.h"
#include "sizing/adaptive_sizer.h"
#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "transforms/smart_crusher/kept_rows.h"
#include "transforms/smart_crusher/lossy_crush.h"
#include "util/pyjson.h"

namespace wisp::crusher {

namespace {

constexpr std::string_view kAdaptiveAtLimit = "none:adaptive_at_limit";
constexpr std::string_view kSkipLosslessOnly = "skip:lossless_only";
// More payloads than the store keeps at once: none is put.
constexpr std::string_view kStoreCapacity = "none:store_capacity";
// The largest array text (bytes) on which the lossy crush may run before the table.
constexpr size_t kLossyFirstMaxBytes = size_t{512} << 10;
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
  // What the table showed of the items' members, for the claims of a kept-row table.
  ClaimFacts facts;
};

// `known`: the compact texts of the items' members, which the table's cells take as they are.
// `want_facts`: whether a lossy crush may follow that reads the claim facts.
template <class Accept>
LosslessAttempt try_lossless(const SmartCrusher& engine, const std::shared_ptr<CcrStore>& store,
                             std::span<const json::Value> items, KnownTexts known, bool want_facts,
                             Accept&& accept) {
  LosslessAttempt out;
  const compaction::CompactionConfig& cc = *engine.compaction_config;
  compaction::Compaction c = compaction::compact_table(items, engine.compactor_for(store));
  c.known_texts = known;
  if (want_facts) out.facts = record_claim_facts(c, items);
  const compaction::CellCensus census = compaction::census_cells(c);
  const bool opaque = census.opaque;
  out.allow_skip_override = !opaque;
  if (!census.plain) return out;
  std::string text = cc.formatter->format(c);
  if (!accept(text, opaque)) return out;
  LosslessCandidate cand;
  cand.text = std::move(text);
  // Only opaque cells make references.
  if (opaque) compaction::collect_opaque_refs(c, cand.refs);
  cand.kind = std::string(compaction::compaction_kind_name(c.kind()));
  out.candidate = std::move(cand);
  return out;
}

// Whether a string of more than `max_len` bytes lies anywhere in `v`; `stack` is scratch.
bool holds_longer_string(const json::Value& v, uint64_t max_len,
                         std::vector<const json::Value*>& stack) {
  stack.assign(1, &v);
  while (!stack.empty()) {
    const json::Value* x = stack.back();
    stack.pop_back();
    if (x->is_string()) {
      if (x->as_string().size() > max_len) return true;
    } else if (x->is_array()) {
      for (const json::Value& e : x->as_array()) stack.push_back(&e);
    } else if (x->is_object()) {
      for (const json::Member& m : x->as_object()) stack.push_back(&m.value);
    }
  }
  return false;
}

// Whether two keys of the first item hold a string there and, in one of the next few items,
// another value or none: their columns are then neither constant nor a sequence of numbers,
// so a table of these items shows both in every row.
bool two_varying_string_keys(std::span<const json::Value> items) {
  constexpr size_t kCandidates = 8;
  constexpr size_t kItemsLooked = 64;
  if (items.size() < 2 || !items[0].is_object()) return false;
  const json::Member* cand[kCandidates];
  size_t n_cand = 0;
  for (const json::Member& m : items[0].as_object()) {
    if (m.value.is_string()) cand[n_cand++] = &m;
    if (n_cand == kCandidates) break;
  }
  bool varies[kCandidates] = {};
  size_t found = 0;
  const size_t last = std::min(items.size(), kItemsLooked + 1);
  for (size_t i = 1; i < last; ++i) {
    for (size_t c = 0; c < n_cand; ++c) {
      if (varies[c]) continue;
      const json::Value* v = items[i].find(cand[c]->key);
      if (v == nullptr || !v->is_string() || v->as_string() != cand[c]->value.as_string()) {
        varies[c] = true;
        if (++found == 2) return true;
      }
    }
  }
  return false;
}

}  // namespace

uint64_t table_token_floor(const SmartCrusher& engine, std::span<const json::Value> items,
                           std::span<const std::string_view> texts,
                           const std::shared_ptr<CcrStore>& store) {
  if (!engine.compaction_config || !engine.token_counter) return 0;
  const compaction::CompactionConfig& cc = *engine.compaction_config;
  if (!cc.formatter || cc.formatter->name() != "csv-schema") return 0;
  // The schema line ends in a line feed and every row is a line of its own: with two cells
  // shown per row, each row line holds a comma.
  const uint64_t floor = engine.token_counter->lower_bound_of_comma_lines(items.size());
  if (floor == 0 || !two_varying_string_keys(items)) return 0;
  // A cell becomes opaque (and its value goes to the store) only when it is a string of more
  // than min_len bytes: with none in the items, building the table has no effect but itself.
  const compaction::CompactorConfig compactor = engine.compactor_for(store);
  if (compactor.offload_opaque && compactor.store) {
    const uint64_t max_len = compactor.opaque.min_len;
    std::vector<const json::Value*> stack;
    for (size_t i = 0; i < items.size(); ++i) {
      // A string's compact JSON text is at least its length plus two quotation marks.
      if (i < texts.size() && texts[i].size() <= max_len + 2) continue;
      if (holds_longer_string(items[i], max_len, stack)) return 0;
    }
  }
  return floor;
}

namespace {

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

// Whether the lossy text `mine` costs strictly fewer tokens than `other`. Only the comparison
// is needed: the shorter text is counted in full, the other only until the answer is settled.
// `mine_at_least` is a number of tokens `mine` is already known to reach (0 when none is).
bool lossy_costs_less(const TokenCounter& counter, std::string_view mine, std::string_view other,
                      uint64_t mine_at_least = 0) {
  // A lower bound of the second text that already settles the answer saves counting it. One
  // above an upper bound of the first settles it without counting either; found short of
  // that, it is the second text's whole bound, which the count of the first is then held to.
  // That probe is tried only when the second text is long enough to pass the bound (its lower
  // bound counts pieces of mostly several bytes, the upper bound bytes): otherwise it would
  // mostly scan the second text's pieces up to the first text's size in vain, where after
  // counting the first only as many as its count are scanned.
  if (mine.size() <= other.size()) {
    const uint64_t u_l = counter.upper_bound(mine);
    const bool probe = u_l < UINT64_MAX && other.size() / 2 > mine.size();
    uint64_t other_bound = 0;
    if (probe) {
      other_bound = counter.lower_bound_up_to(other, u_l + 1);
      if (other_bound > u_l) return true;
    }
    const uint64_t t_l = counter.count(mine);
    if (t_l == UINT64_MAX) return false;
    if (!probe) other_bound = counter.lower_bound_up_to(other, t_l + 1);
    if (other_bound > t_l) return true;
    return counter.count_up_to(other, t_l + 1) > t_l;
  }
  const uint64_t u_o = counter.upper_bound(other);
  const bool probe = u_o < UINT64_MAX && mine.size() / 2 > other.size();
  uint64_t mine_bound = 0;
  if (u_o < UINT64_MAX && mine_at_least >= u_o) return false;
  if (probe) {
    mine_bound = counter.lower_bound_up_to(mine, u_o);
    if (mine_bound >= u_o) return false;
  }
  const uint64_t t_o = counter.count(other);
  if (mine_at_least >= t_o) return false;
  if (!probe) mine_bound = counter.lower_bound_up_to(mine, t_o);
  if (mine_bound >= t_o) return false;
  return counter.count_up_to(mine, t_o) < t_o;
}

bool lossy_costs_less(const TokenCounter& counter, const CrushArrayResult& lossy,
                      std::string_view other) {
  if (lossy.compacted) return lossy_costs_less(counter, *lossy.compacted, other);
  return lossy_costs_less(counter, result_text(lossy), other);
}

// "min-tokens" between both renderings: the lossy one only when strictly cheaper. `mine` is
// the lossy text when already written (its count then known to reach `mine_at_least`), else
// empty.
RouteOutcome by_tokens(const SmartCrusher& engine, CcrStore* store, LosslessCandidate cand,
                       LossyOutcome& lossy, std::string_view mine = {},
                       uint64_t mine_at_least = 0) {
  const TokenCounter& counter = *engine.token_counter;
  const bool cheaper = mine.empty() ? lossy_costs_less(counter, *lossy.crushed, cand.text)
                                    : lossy_costs_less(counter, mine, cand.text, mine_at_least);
  if (cheaper) return take_lossy(store, lossy);
  return routed(lossless_array_result(std::move(cand)));
}

// The route's last step once both renderings were tried: the lossy result when there is no
// table, the table when there is no lossy result or tokens are not compared, else the
// cheaper of the two.
RouteOutcome settle_route(const SmartCrusher& engine, CcrStore* store,
                          std::optional<LosslessCandidate>& cand, LossyOutcome& lossy,
                          bool compare_tokens, std::string_view mine = {},
                          uint64_t mine_at_least = 0) {
  if (!cand) {
    if (!lossy.crushed) return declined(lossy.declined);
    return take_lossy(store, lossy);
  }
  if (!lossy.crushed || !compare_tokens) return routed(lossless_array_result(std::move(*cand)));
  return by_tokens(engine, store, std::move(*cand), lossy, mine, mine_at_least);
}

// The whole array's text: still `joined`, or the deferred offload's payload that took it
// (the offload takes it exactly when it defers a put).
std::string_view whole_array_text(const JoinedItemTexts& written, const LossyOutcome& lossy) {
  if (lossy.pending_puts.empty()) return written.joined;
  return lossy.pending_puts[0].payload;
}

// The member texts the table writer may take: in the whole array's text.
KnownTexts known_after_lossy(const JoinedItemTexts& written, const LossyOutcome& lossy) {
  const std::string_view whole = whole_array_text(written, lossy);
  if (whole.empty()) return KnownTexts{};
  return KnownTexts{&written.members, whole};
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
  return internal::route_array_crush_in_order(engine, items, query, bias, mode, store,
                                              internal::RouteOrder::kCheapestFirst);
}

RouteOutcome internal::route_array_crush_in_order(
    const SmartCrusher& engine, std::span<const json::Value> items, std::string_view query,
    double bias, RouteMode mode, const std::shared_ptr<CcrStore>& store, RouteOrder order) {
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
    auto accept = [&](const std::string& text, bool opaque) {
      if (cfg.lossless_only && opaque) return false;
      double share = 1.0 - static_cast<double>(text.size()) / static_cast<double>(orig);
      return share >= cfg.lossless_min_savings_ratio;  // false for NaN
    };
    // Under "min-tokens" a lossy result that costs fewer tokens than the table can cost at
    // least wins whatever the table is: the lossy crush runs first, and the table is built
    // only when that does not settle it. Only where building it later changes nothing else:
    // it puts nothing in the store, and it lets the lossy crush override a skip verdict.
    // And only on arrays of modest size: where the floor does not settle it, the table is
    // built while the lossy result is held, which on a large array raises the call's peak
    // memory by about the array's size.
    const uint64_t floor = engine.compaction_config && !cfg.lossless_only && policy_min_tokens &&
                                   order == RouteOrder::kCheapestFirst &&
                                   orig <= kLossyFirstMaxBytes
                               ? table_token_floor(engine, items, texts, store)
                               : 0;
    if (floor != 0) {
      LossyOutcome lossy =
          crush_lossy(engine, items, query, texts, k, /*allow_skip_override=*/true, offload_mode,
                      store, items_with_table, &joined, &written.members);
      std::string lossy_text;
      std::string_view mine;
      uint64_t mine_at_least = 0;  // what the floor test below learnt of its count
      if (lossy.crushed) {
        if (lossy.crushed->compacted) {
          mine = *lossy.crushed->compacted;
        } else {
          lossy_text = result_text(*lossy.crushed);
          mine = lossy_text;
        }
        // Its pieces first: when they reach the floor already, nothing is counted here (the
        // comparison with the table, if there is one, counts as it would have).
        const TokenCounter& counter = *engine.token_counter;
        if (counter.upper_bound(mine) < floor || (counter.lower_bound_up_to(mine, floor) < floor &&
                                                  counter.count_up_to(mine, floor) < floor)) {
          return take_lossy(store.get(), lossy);
        }
        mine_at_least = floor;
      }
      std::optional<LosslessCandidate> cand =
          try_lossless(engine, store, items, known_after_lossy(written, lossy),
                       /*want_facts=*/false, accept)
              .candidate;
      return settle_route(engine, store.get(), cand, lossy, /*compare_tokens=*/true, mine,
                          mine_at_least);
    }
    LosslessAttempt lossless;
    if (engine.compaction_config) {
      lossless = try_lossless(engine, store, items, written.known(), !cfg.lossless_only, accept);
    }
    std::optional<LosslessCandidate>& cand = lossless.candidate;
    if (cfg.lossless_only) {
      if (cand) return routed(lossless_array_result(std::move(*cand)));
      return declined(kSkipLosslessOnly);
    }
    LossyOutcome lossy =
        crush_lossy(engine, items, query, texts, k, lossless.allow_skip_override, offload_mode,
                    store, items_with_table, &joined, &written.members, &lossless.facts);
    return settle_route(engine, store.get(), cand, lossy, policy_min_tokens);
  }

  // The budget covers every item: only a clearly shorter table, or a lossy rendering that
  // costs fewer tokens than the whole array, replaces it.
  const uint64_t k2 = std::min(k, std::max<uint64_t>(5, k / 2));
  const bool lossy_follows = !cfg.lossless_only && engine.store && policy_min_tokens && n > k2;
  LosslessAttempt lossless;
  if (n >= 2 && engine.compaction_config) {
    lossless = try_lossless(engine, store, items, written.known(), lossy_follows,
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
  LossyOutcome lossy;
  if (lossy_follows) {
    lossy = crush_lossy(engine, items, query, texts, k, lossless.allow_skip_override, offload_mode,
                        store, items_with_table, &joined, &written.members, &lossless.facts);
  }
  if (!cand) {
    if (!lossy.crushed) return declined(kAdaptiveAtLimit);
    if (lossy_costs_less(*engine.token_counter, *lossy.crushed, whole_array_text(written, lossy))) {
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
