#include "transforms/smart_crusher/position_anchors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <unordered_map>

#include "transforms/smart_crusher/text_hash.h"
#include "util/pyjson.h"
#include "util/saturating.h"
#include "util/seeded_hash.h"
#include "util/text_arena.h"
#include "util/unicode.h"

namespace wisp::crusher {

namespace {

// The value text of the information score: a string is itself, anything else its canonical
// JSON (which for a number is its stored text). Containers are written into `store`.
std::pair<std::string_view, uint64_t> info_value_text(const Column& col, size_t index,
                                                      TextArena& store) {
  return value_key(col, index, json_value_keys(), store);
}

size_t compact_length(std::span<const json::Value> items, std::span<const std::string_view> texts,
                      size_t i) {
  if (i < texts.size()) return texts[i].size();
  std::string out;
  py_json_dumps(items[i], out, kPyJsonCompact);
  return out.size();
}

// The entries of a column whose items lie in [start, end).
std::span<const ColumnEntry> entries_in(const Column& col, size_t start, size_t end) {
  const auto lo = std::lower_bound(col.entries.begin(), col.entries.end(), start,
                                   [](const ColumnEntry& e, size_t i) { return e.item < i; });
  const auto hi = std::lower_bound(lo, col.entries.end(), end,
                                   [](const ColumnEntry& e, size_t i) { return e.item < i; });
  return std::span<const ColumnEntry>(col.entries.data() + (lo - col.entries.begin()),
                                      static_cast<size_t>(hi - lo));
}

// The terms of the information score and their weights: how rare the item's values are in
// the region, how its compact length sits between the region's shortest and longest, and
// whether it holds the region's rare keys and lacks its common ones.
constexpr double kUniquenessWeight = 0.4;
constexpr double kLengthWeight = 0.3;
constexpr double kStructureWeight = 0.3;
// A term that cannot be measured counts half (the length term: half its weight).
constexpr double kUnmeasuredTerm = 0.5;
constexpr double kUnmeasuredLength = 0.15;
// Keys held by at least this share of the region's objects are common, below the other rare.
constexpr double kCommonKeyShare = 0.8;
constexpr double kRareKeyShare = 0.2;

enum KeyClass : uint8_t { kOrdinaryKey = 0, kCommonKey = 1, kRareKey = 2 };

// What the score reads of the whole region: its objects, their compact lengths, and the class
// of every column's key by how many of those objects hold it.
struct RegionShape {
  size_t objects = 0;
  size_t min_len = SIZE_MAX;
  size_t max_len = 0;
  size_t common_keys = 0;
  size_t rare_keys = 0;
  std::vector<uint8_t> key_class;  // by column
  bool spread = false;             // lengths differ
};

RegionShape region_shape(std::span<const json::Value> items,
                         std::span<const std::string_view> texts, const ColumnView& view,
                         size_t start, size_t end) {
  RegionShape r;
  const std::vector<size_t>& object_items = view.object_items();
  const auto first_object = std::lower_bound(object_items.begin(), object_items.end(), start);
  for (auto it = first_object; it != object_items.end() && *it < end; ++it) {
    ++r.objects;
    const size_t len = compact_length(items, texts, *it);
    r.min_len = std::min(r.min_len, len);
    r.max_len = std::max(r.max_len, len);
  }
  const double objects = static_cast<double>(r.objects);
  r.key_class.assign(view.columns().size(), kOrdinaryKey);
  for (size_t column = 0; column < view.columns().size(); ++column) {
    const size_t held = entries_in(view.columns()[column], start, end).size();
    if (held == 0) continue;
    const double share = static_cast<double>(held);
    if (share >= kCommonKeyShare * objects) {
      r.key_class[column] = kCommonKey;
      ++r.common_keys;
    } else if (share < kRareKeyShare * objects) {
      r.key_class[column] = kRareKey;
      ++r.rare_keys;
    }
  }
  r.spread = r.objects > 0 && r.max_len != r.min_len;
  return r;
}

// One member of a candidate: its column, its value text, and the value's class in a plain
// column.
struct Touch {
  size_t column;
  std::string_view text;
  uint64_t hash;
  uint32_t cls;
};

// How often each candidate's values occur in the region, column by column.
class RegionValueCounts {
 public:
  // Notes the members of the candidates at `positions` (one Touch list per candidate).
  std::vector<std::vector<Touch>> touch(std::span<const json::Value> items,
                                        const std::vector<size_t>& positions,
                                        const ColumnView& view);
  // One pass over each touched column's region entries counts the wanted texts. A plain
  // column compares raw texts, whose ids the column view already holds.
  void count(const ColumnView& view, size_t start, size_t end);
  uint64_t occurrences(const ColumnView& view, const Touch& t) {
    return view.columns()[t.column].plain ? plain_counts_[t.column][t.cls]
                                          : wanted_[t.column]->count_of(t.hash, t.text);
  }

 private:
  // Containers wanted per column, matched by value equality (which is what equal canonical
  // texts mean) after a structural-hash prefilter, so region containers need not be written.
  struct ContainerTarget {
    uint64_t shape;
    const json::Value* value;
    std::string_view text;  // canonical
    uint64_t hash;
    // In a column with compact texts: the value's class and the length of its text.
    uint32_t compact_class;
    size_t compact_size;
  };
  void count_column(const Column& col, TextCounter& counter,
                    const std::vector<ContainerTarget>& targets, size_t start, size_t end);
  // The index of the target equal to the container at entry `at` of a column with compact
  // texts, or kNoTarget. Targets are distinct values, so at most one matches.
  static constexpr uint32_t kNoTarget = 0xffffffffu;
  static uint32_t matching_target(const Column& col, size_t at,
                                  const std::vector<ContainerTarget>& targets);
  // The index of the target whose shape is `shape` and that equals `value`, or kNoTarget.
  static uint32_t equal_target(uint64_t shape, const json::Value& value,
                               const std::vector<ContainerTarget>& targets);

  std::unordered_map<size_t, std::vector<uint64_t>> plain_counts_;  // column -> class counts
  TextArena store_;
  std::unordered_map<size_t, std::unique_ptr<TextCounter>> wanted_;  // column -> targets
  std::unordered_map<size_t, std::vector<ContainerTarget>> container_targets_;
};

std::vector<std::vector<Touch>> RegionValueCounts::touch(std::span<const json::Value> items,
                                                         const std::vector<size_t>& positions,
                                                         const ColumnView& view) {
  std::vector<std::vector<Touch>> touches(positions.size());
  for (size_t ci = 0; ci < positions.size(); ++ci) {
    const json::Value& item = items[positions[ci]];
    if (!item.is_object()) continue;
    for (const json::Member& m : item.as_object()) {
      const Column* col = view.find(m.key);
      const size_t column = static_cast<size_t>(col - view.columns().data());
      // The candidate's own entry in that column.
      const auto own = entries_in(*col, positions[ci], positions[ci] + 1);
      const auto [text, hash] =
          info_value_text(*col, static_cast<size_t>(own.data() - col->entries.data()), store_);
      const uint32_t cls =
          col->plain ? col->class_of[static_cast<size_t>(own.data() - col->entries.data())] : 0;
      touches[ci].push_back(Touch{column, text, hash, cls});
      auto& counter = wanted_[column];
      if (!counter) counter = std::make_unique<TextCounter>(8);
      const bool fresh = counter->find(hash, text) == TextCounter::kAbsent;
      counter->add_n(hash, text, 0);
      if (fresh && (m.value.is_array() || m.value.is_object())) {
        const size_t at = static_cast<size_t>(own.data() - col->entries.data());
        const bool has_compact = col->has_compact();
        // With compact texts the region's containers are hashed from them (see count_column).
        container_targets_[column].push_back(ContainerTarget{
            has_compact ? byte_multiset_hash(col->compact(at)) : value_shape_hash(m.value),
            &m.value, text, hash, has_compact ? col->compact_class[at] : Column::kNoClass,
            has_compact ? col->compact(at).size() : 0});
      }
    }
  }
  return touches;
}

void RegionValueCounts::count(const ColumnView& view, size_t start, size_t end) {
  for (auto& [column, counter] : wanted_) {
    const Column& col = view.columns()[column];
    if (col.plain) {
      // Count every class of the region once; the candidates read theirs by class id.
      std::vector<uint64_t>& counts = plain_counts_[column];
      counts.assign(col.class_count.size(), 0);
      for (const ColumnEntry& e : entries_in(col, start, end)) {
        ++counts[col.class_of[static_cast<size_t>(&e - col.entries.data())]];
      }
      continue;
    }
    count_column(col, *counter, container_targets_[column], start, end);
  }
}

void RegionValueCounts::count_column(const Column& col, TextCounter& counter,
                                     const std::vector<ContainerTarget>& targets, size_t start,
                                     size_t end) {
  // Only a wanted string that looks like JSON can equal a container's canonical text.
  bool json_like_string = false;
  for (const auto& e : counter.entries()) {
    const bool json_like = !e.text.empty() && (e.text[0] == '[' || e.text[0] == '{');
    bool is_container_target = false;
    for (const ContainerTarget& t : targets) is_container_target |= t.text == e.text;
    json_like_string |= json_like && !is_container_target;
  }
  TextArena scratch;
  // A column with compact texts has their classes: equal compact texts are equal values, so
  // the region's containers are told apart from other values without being read, and the
  // target a class matches is remembered while its slot here is not taken by another class
  // (columns of few distinct containers settle each once; distinct ones cost what they did).
  const bool by_class = col.has_compact();
  struct Settled {
    uint32_t cls = Column::kNoClass;
    uint32_t target = kNoTarget;
  };
  std::array<Settled, 64> settled;
  for (const ColumnEntry& e : entries_in(col, start, end)) {
    const size_t at = static_cast<size_t>(&e - col.entries.data());
    if (by_class) {
      const uint32_t cls = col.compact_class[at];
      if (cls != Column::kNoClass) {
        Settled& s = settled[cls % settled.size()];
        if (s.cls != cls) s = Settled{cls, matching_target(col, at, targets)};
        if (s.target != kNoTarget) {
          counter.add(targets[s.target].hash, targets[s.target].text);
          continue;
        }
        if (!json_like_string) continue;
      }
    } else {
      const json::Kind kind = e.value->kind();
      if (kind == json::Kind::kArray || kind == json::Kind::kObject) {
        // A column view without shared texts has no compact texts: every value is compared.
        if (!targets.empty()) {
          const uint32_t target = equal_target(value_shape_hash(*e.value), *e.value, targets);
          if (target != kNoTarget) {
            counter.add(targets[target].hash, targets[target].text);
            continue;
          }
        }
        if (!json_like_string) continue;
      }
    }
    const auto [text, hash] = info_value_text(col, at, scratch);
    if (counter.find(hash, text) != TextCounter::kAbsent) counter.add(hash, text);
    scratch.clear();
  }
}

uint32_t RegionValueCounts::matching_target(const Column& col, size_t at,
                                            const std::vector<ContainerTarget>& targets) {
  // Equal compact texts (one class) are equal values; equal values written in another member
  // order have compact texts of equal length, and only those need the structural comparison.
  const uint32_t cls = col.compact_class[at];
  const std::string_view compact = col.compact(at);
  bool same_length = false;
  for (uint32_t i = 0; i < targets.size(); ++i) {
    if (targets[i].compact_class == cls) return i;
    same_length |= targets[i].compact_size == compact.size();
  }
  if (!same_length) return kNoTarget;
  return equal_target(byte_multiset_hash(compact), *col.entries[at].value, targets);
}

uint32_t RegionValueCounts::equal_target(uint64_t shape, const json::Value& value,
                                         const std::vector<ContainerTarget>& targets) {
  for (uint32_t i = 0; i < targets.size(); ++i) {
    if (targets[i].shape == shape && *targets[i].value == value) return i;
  }
  return kNoTarget;
}

// The information score in [0, 1] of the object candidate at `position` in a region of
// `width` items.
double information_score(std::span<const json::Value> items,
                         std::span<const std::string_view> texts, const ColumnView& view,
                         size_t position, size_t width, const RegionShape& region,
                         const std::vector<Touch>& touches, RegionValueCounts& counts) {
  const json::Object& members = items[position].as_object();
  double uniqueness = kUnmeasuredTerm;
  if (width > 1 && !members.empty()) {
    const double region_width = static_cast<double>(width);
    double sum = 0;
    for (const Touch& t : touches) {
      sum += 1.0 - static_cast<double>(counts.occurrences(view, t)) / region_width;
    }
    uniqueness = sum / static_cast<double>(members.size());
  }
  double length = kUnmeasuredLength;
  if (width > 1 && region.spread) {
    length = kLengthWeight *
             static_cast<double>(compact_length(items, texts, position) - region.min_len) /
             static_cast<double>(region.max_len - region.min_len);
  }
  double structure = kUnmeasuredTerm;
  if (region.objects >= 2) {
    size_t rare_held = 0, common_held = 0;
    for (const Touch& touch : touches) {
      rare_held += region.key_class[touch.column] == kRareKey;
      common_held += region.key_class[touch.column] == kCommonKey;
    }
    const double rare = region.rare_keys == 0 ? 0.0
                                              : 0.5 * static_cast<double>(rare_held) /
                                                    static_cast<double>(region.rare_keys);
    const double missing_common =
        region.common_keys == 0 ? 0.0
                                : 0.5 * static_cast<double>(region.common_keys - common_held) /
                                      static_cast<double>(region.common_keys);
    structure = std::fmin(1.0, rare + missing_common);
  }
  return std::clamp(kUniquenessWeight * uniqueness + length + kStructureWeight * structure, 0.0,
                    1.0);
}

// The `region.wanted` best-scored of candidate_multiplier x wanted evenly spaced candidates,
// ascending.
std::vector<size_t> information_pick(const AnchorConfig& config, std::span<const json::Value> items,
                                     AnchorRegion region, AnchorSeenSet& seen,
                                     std::span<const std::string_view> texts,
                                     const ColumnView& view) {
  const size_t width = region.end - region.start;
  const uint64_t candidate_count =
      std::min<uint64_t>(width, saturating_mul(config.candidate_multiplier, region.wanted));
  const double step = static_cast<double>(width) / (static_cast<double>(candidate_count) + 1.0);
  const RegionShape shape = region_shape(items, texts, view, region.start, region.end);

  std::vector<size_t> positions;
  for (uint64_t k = 1; k <= candidate_count; ++k) {
    const size_t p = std::min<size_t>(
        region.start + saturating_count(static_cast<double>(k) * step), region.end - 1);
    if (admit_unique_item(config, items, p, seen, SeenMark::kPeek)) positions.push_back(p);
  }
  RegionValueCounts counts;
  const std::vector<std::vector<Touch>> touches = counts.touch(items, positions, view);
  counts.count(view, region.start, region.end);

  struct Candidate {
    size_t position;
    double score;
  };
  std::vector<Candidate> candidates;
  for (size_t ci = 0; ci < positions.size(); ++ci) {
    const size_t p = positions[ci];
    const double score = items[p].is_object() ? information_score(items, texts, view, p, width,
                                                                  shape, touches[ci], counts)
                                              : kUnmeasuredTerm;
    candidates.push_back({p, score});
  }
  // Highest score first; equal scores keep position order (the sort is stable). Scores are
  // never NaN: every term is a finite ratio.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::set<size_t> out;
  uint64_t walked = 0;
  for (const Candidate& cand : candidates) {
    if (walked == region.wanted) break;
    ++walked;
    if (admit_unique_item(config, items, cand.position, seen, SeenMark::kRecord)) {
      out.insert(cand.position);
    }
  }
  return std::vector<size_t>(out.begin(), out.end());
}

bool contains_any(const std::string& lowered, const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (lowered.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

const std::string& AnchorSeenSet::fingerprint(std::span<const json::Value> items, size_t position) {
  auto it = cache_.find(position);
  if (it != cache_.end()) return it->second;
  return cache_.emplace(position, item_hash(items[position])).first->second;
}

bool admit_unique_item(const AnchorConfig& config, std::span<const json::Value> items,
                       size_t position, AnchorSeenSet& seen, SeenMark mark) {
  if (!config.skip_identical_anchors) return true;
  if (position >= items.size()) return false;
  if (!items[position].is_object()) return true;
  const std::string& fp = seen.fingerprint(items, position);
  if (seen.contains(fp)) return false;
  if (mark == SeenMark::kRecord) seen.insert(fp);
  return true;
}

std::vector<size_t> pick_region_anchors(const AnchorConfig& config,
                                        std::span<const json::Value> items, AnchorRegion region,
                                        RegionPick pick, AnchorSeenSet& seen,
                                        std::span<const std::string_view> item_texts,
                                        const ColumnView* columns) {
  region.end = std::min(region.end, items.size());
  const size_t start = region.start;
  const size_t end = region.end;
  const uint64_t wanted = region.wanted;
  if (start >= end || wanted == 0) return {};
  if (pick == RegionPick::kInformation) {
    if (columns != nullptr && columns->item_count() == items.size()) {
      return information_pick(config, items, region, seen, item_texts, *columns);
    }
    const ColumnView own(items);
    return information_pick(config, items, region, seen, item_texts, own);
  }
  const size_t d = end - start;
  std::set<size_t> out;
  if (wanted >= d) {
    for (size_t p = start; p < end; ++p) {
      if (admit_unique_item(config, items, p, seen, SeenMark::kRecord)) out.insert(p);
    }
    return std::vector<size_t>(out.begin(), out.end());
  }
  const double step = static_cast<double>(d) / (static_cast<double>(wanted) + 1.0);
  for (uint64_t i = 1; i <= wanted; ++i) {
    const size_t j =
        std::min<size_t>(start + saturating_count(static_cast<double>(i) * step), end - 1);
    const long long offsets[] = {0, 1, -1, 2, -2};
    for (long long off : offsets) {
      const long long p = static_cast<long long>(j) + off;
      if (p < static_cast<long long>(start) || p >= static_cast<long long>(end)) continue;
      if (admit_unique_item(config, items, static_cast<size_t>(p), seen, SeenMark::kRecord)) {
        out.insert(static_cast<size_t>(p));
        break;
      }
    }
  }
  return std::vector<size_t>(out.begin(), out.end());
}

RegionWeights adjust_weights_for_query(const AnchorConfig& config, RegionWeights w,
                                       std::optional<std::string_view> query) {
  if (!query || query->empty()) return w;
  const std::string lowered = unicode::to_lower(*query);
  const bool recency = contains_any(lowered, config.recency_keywords);
  const bool history = contains_any(lowered, config.historical_keywords);
  if (recency == history) return w;
  if (recency) {
    w.front = std::fmax(w.front - 0.15, 0.1);
    w.back = std::fmin(w.back + 0.15, 0.8);
  } else {
    w.front = std::fmin(w.front + 0.15, 0.8);
    w.back = std::fmax(w.back - 0.15, 0.1);
  }
  const double sum = w.front + w.middle + w.back;
  if (sum == 0.0) return RegionWeights{0.5, 0.1, 0.4};
  return RegionWeights{w.front / sum, w.middle / sum, w.back / sum};
}

std::vector<size_t> select_position_anchors(const AnchorConfig& config,
                                            std::span<const json::Value> items, uint64_t target,
                                            ArrayPattern pattern,
                                            std::optional<std::string_view> query,
                                            std::span<const std::string_view> item_texts,
                                            const ColumnView* columns) {
  const size_t n = items.size();
  if (n == 0) return {};
  if (target >= n) {
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    return all;
  }
  uint64_t b = saturating_count(static_cast<double>(target) * config.anchor_budget_fraction);
  b = std::max(b, config.min_anchors);
  b = std::min(b, config.max_anchors);
  if (b == 0) return {};
  b = std::min<uint64_t>(b, n);

  RegionWeights w;
  switch (pattern) {
    case ArrayPattern::kSearchResults:
      w.front = config.search_results_front_weight;
      w.back = config.search_results_back_weight;
      w.middle = 1.0 - w.front - w.back;
      break;
    case ArrayPattern::kLogs:
      w.front = config.logs_front_weight;
      w.back = config.logs_back_weight;
      w.middle = 1.0 - w.front - w.back;
      break;
    case ArrayPattern::kTimeSeries:
      w = RegionWeights{0.45, 0.1, 0.45};
      break;
    case ArrayPattern::kGeneric:
    default:
      w = RegionWeights{config.generic_front_weight, config.generic_middle_weight,
                        config.generic_back_weight};
      break;
  }
  w = adjust_weights_for_query(config, w, query);
  const double t = w.front + w.middle + w.back;
  double back_share = 0.4, front_share = 0.5;
  if (t != 0.0) {
    back_share = w.back / t;
    front_share = w.front / t;
  }
  const double db = static_cast<double>(b);
  uint64_t back_count = std::max<uint64_t>(1, saturating_count(back_share * db));
  const uint64_t front_count = std::max<uint64_t>(1, saturating_count(front_share * db));
  uint64_t middle_count = 0;
  // front_count + back_count cannot overflow in a meaningful way: both are at most
  // max(1, b) because each share is at most 1 for sane weights; saturate all the same.
  const uint64_t fb = saturating_add(front_count, back_count);
  if (fb > b) {
    const uint64_t excess = fb - b;
    back_count = back_count > excess ? back_count - excess : 0;
    back_count = std::max<uint64_t>(back_count, 1);
  } else {
    middle_count = b - fb;
  }

  AnchorSeenSet seen;
  const size_t front_end =
      static_cast<size_t>(std::min<uint64_t>(n / 3, saturating_mul(2, front_count)));
  const std::vector<size_t> front = pick_region_anchors(config, items, {0, front_end, front_count},
                                                        RegionPick::kSpread, seen, item_texts);
  const uint64_t back_span = saturating_mul(2, back_count);
  const size_t back_start = std::max<size_t>(
      back_span >= n ? 0 : n - static_cast<size_t>(back_span), (2 * static_cast<uint64_t>(n)) / 3);
  const std::vector<size_t> back = pick_region_anchors(config, items, {back_start, n, back_count},
                                                       RegionPick::kSpread, seen, item_texts);
  std::vector<size_t> middle;
  if (middle_count > 0) {
    const size_t f = front.size();
    const size_t k = back.size();
    const size_t mid_end = k >= n ? 0 : n - k;
    if (mid_end > f) {
      const RegionPick pick =
          config.use_information_scoring ? RegionPick::kInformation : RegionPick::kSpread;
      middle = pick_region_anchors(config, items, {f, mid_end, middle_count}, pick, seen,
                                   item_texts, columns);
    }
  }
  std::set<size_t> all(front.begin(), front.end());
  all.insert(back.begin(), back.end());
  all.insert(middle.begin(), middle.end());
  return std::vector<size_t>(all.begin(), all.end());
}

}  // namespace wisp::crusher
