/*
 * Chooses which positions of a JSON array to keep as anchors when the array is cut to a target
 * size. select_anchors turns the target into an anchor budget and splits it into front, middle and
 * back counts using pattern weights, which adjust_weights_for_query may shift toward one end. It
 * then calls pick_region_anchors for the front, then the back, then the middle. Front and back use
 * evenly spaced positions; the middle may instead rank candidates by an information score built
 * from a column view. All three calls share one AnchorSeenSet, so with skip_identical_anchors an
 * object whose fingerprint was already taken is refused later.
 */
#include "transforms/smart_crusher/anchor_selector.h"

#include <algorithm>
#include <cmath>
#include <forward_list>
#include <memory>
#include <set>
#include <unordered_map>

#include "transforms/smart_crusher/text_hash.h"
#include "util/pyjson.h"
#include "util/saturating.h"
#include "util/seeded_hash.h"
#include "util/unicode.h"

namespace wisp {

namespace {

// The value text of the information score: a string is itself, anything else its canonical
// JSON (which for a number is its stored text). Containers are written into `store`.
std::pair<std::string_view, uint64_t> info_value_text(const ColumnEntry& e,
                                                      std::forward_list<std::string>& store) {
  // The three fixed texts are hashed once, on first use. Numbers and strings reuse the entry's raw
  // text and precomputed hash.
  static const uint64_t kNull = seeded_hash("null");
  static const uint64_t kTrue = seeded_hash("true");
  static const uint64_t kFalse = seeded_hash("false");
  const json::Value& v = *e.value;
  switch (v.kind()) {
    case json::Kind::kNull:
      return {"null", kNull};
    case json::Kind::kBool:
      return v.as_bool() ? std::pair<std::string_view, uint64_t>{"true", kTrue}
                         : std::pair<std::string_view, uint64_t>{"false", kFalse};
    case json::Kind::kNumber:
    case json::Kind::kString:
      return {e.raw_text(), e.text_hash};
    // Containers are serialized canonically into `store`. List nodes never move, so the returned
    // view stays valid while the list lives.
    default: {
      std::string out;
      py_json_dumps(v, out, kPyJsonCanonical);
      const std::string& text = store.emplace_front(std::move(out));
      return {text, seeded_hash(text)};
    }
  }
}

// Mixes the bits with xor-shifts and multiplications so that small input differences spread across
// all 64 bits; used to combine child hashes.
uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A hash that agrees with value equality (numbers by text, object members in any order).
// Only a prefilter before an exact comparison, so it needs no secret key.
uint64_t structural_hash(const json::Value& v) {
  const std::hash<std::string_view> text_hash;
  switch (v.kind()) {
    case json::Kind::kNull:
      return 0x11;
    case json::Kind::kBool:
      return v.as_bool() ? 0x22 : 0x33;
    case json::Kind::kNumber:
      // Numbers hash by their text, so 1 and 1.0 hash apart, as their texts differ.
      return mix64(text_hash(v.number_text()) ^ 0x44);
    case json::Kind::kString:
      return mix64(text_hash(v.as_string()) ^ 0x55);
    case json::Kind::kArray: {
      uint64_t h = 0x66;
      // Elements are folded in order, so [1,2] and [2,1] hash differently.
      for (const json::Value& e : v.as_array()) h = mix64(h * 31 + structural_hash(e));
      return h;
    }
    case json::Kind::kObject: {
      uint64_t sum = 0;
      for (const json::Member& m : v.as_object()) {
        // Members are summed, which ignores order, so {"a":1,"b":2} and {"b":2,"a":1} hash alike.
        sum += mix64(text_hash(m.key) * 0x9e3779b97f4a7c15ULL ^ structural_hash(m.value));
      }
      return mix64(sum ^ 0x77);
    }
  }
  return 0;
}

size_t compact_length(std::span<const json::Value> items, std::span<const std::string> texts,
                      size_t i) {
  // Uses the caller's text length when one exists for item i; otherwise it serializes the item
  // compactly just to measure it.
  if (i < texts.size()) return texts[i].size();
  std::string out;
  py_json_dumps(items[i], out, kPyJsonCompact);
  return out.size();
}

// The entries of a column whose items lie in [start, end).
std::span<const ColumnEntry> entries_in(const Column& col, size_t start, size_t end) {
  // Both binary searches need the entries sorted by item. For a column holding items 1, 4, 6 and
  // 9, the range [3, 7) yields the entries for 4 and 6.
  const auto lo = std::lower_bound(col.entries.begin(), col.entries.end(), start,
                                   [](const ColumnEntry& e, size_t i) { return e.item < i; });
  const auto hi = std::lower_bound(lo, col.entries.end(), end,
                                   [](const ColumnEntry& e, size_t i) { return e.item < i; });
  return std::span<const ColumnEntry>(col.entries.data() + (lo - col.entries.begin()),
                                      static_cast<size_t>(hi - lo));
}

std::vector<size_t> information_pick(uint64_t multiplier, bool skip_identical,
                                     std::span<const json::Value> items, size_t start, size_t end,
                                     uint64_t w, AnchorSeenSet& seen,
                                     std::span<const std::string> texts, const ColumnView& view) {
  const size_t d = end - start;
  const uint64_t c = std::min<uint64_t>(d, saturating_mul(multiplier, w));
  // Places c candidates strictly inside the region: d = 10 and c = 4 give step 2 and positions
  // start+2, 4, 6 and 8.
  const double step = static_cast<double>(d) / (static_cast<double>(c) + 1.0);
  const double dd = static_cast<double>(d);

  // Region statistics: objects, their compact lengths, and how many objects hold each key.
  size_t objects = 0;
  size_t min_len = SIZE_MAX, max_len = 0;
  const std::vector<size_t>& object_items = view.object_items();
  const auto first_object = std::lower_bound(object_items.begin(), object_items.end(), start);
  for (auto it = first_object; it != object_items.end() && *it < end; ++it) {
    ++objects;
    const size_t len = compact_length(items, texts, *it);
    min_len = std::min(min_len, len);
    max_len = std::max(max_len, len);
  }
  const double dl = static_cast<double>(objects);
  size_t common_keys = 0, rare_keys = 0;
  std::vector<uint8_t> key_class(view.columns().size(), 0);  // 1 common, 2 rare
  for (size_t ci = 0; ci < view.columns().size(); ++ci) {
    const size_t held = entries_in(view.columns()[ci], start, end).size();
    if (held == 0) continue;
    const double k = static_cast<double>(held);
    // Keys held by at least 80% of the region's objects are common, and keys held by under 20% are
    // rare. With 10 objects, 8 holders make a key common, 1 makes it rare, and 2 to 7 leave it
    // unclassed.
    if (k >= 0.8 * dl) {
      key_class[ci] = 1;
      ++common_keys;
    } else if (k < 0.2 * dl) {
      key_class[ci] = 2;
      ++rare_keys;
    }
  }
  // When all objects have the same length, the length term gets the fixed value 0.15 below.
  const bool spread = objects > 0 && max_len != min_len;

  // Candidate positions, and for every column a candidate touches, the value texts whose
  // region counts the uniqueness term needs.
  struct Candidate {
    size_t position;
    double score;
  };
  std::vector<Candidate> candidates;
  std::vector<size_t> positions;
  for (uint64_t k = 1; k <= c; ++k) {
    const size_t p =
        std::min<size_t>(start + saturating_count(static_cast<double>(k) * step), end - 1);
    // peek tests without recording. Items taken in earlier regions are dropped here, while repeats
    // among these candidates are settled at final admission.
    if (admit_unique_item(skip_identical, items, p, seen, true)) positions.push_back(p);
  }
  struct Touch {
    size_t column;
    std::string_view text;
    uint64_t hash;
    uint32_t cls;  // the entry's class in a plain column
  };
  std::unordered_map<size_t, std::vector<uint64_t>> plain_counts;  // column -> region counts
  std::forward_list<std::string> store;
  std::vector<std::vector<Touch>> touches(positions.size());
  std::unordered_map<size_t, std::unique_ptr<TextCounter>> wanted;  // column -> targets
  // Containers wanted per column, matched by value equality (which is what equal canonical
  // texts mean) after a structural-hash prefilter, so region containers need not be written.
  struct ContainerTarget {
    uint64_t shape;
    const json::Value* value;
    std::string_view text;  // canonical
    uint64_t hash;
  };
  std::unordered_map<size_t, std::vector<ContainerTarget>> container_targets;
  for (size_t ci = 0; ci < positions.size(); ++ci) {
    const json::Value& item = items[positions[ci]];
    if (!item.is_object()) continue;
    for (const json::Member& m : item.as_object()) {
      const Column* col = view.find(m.key);
      // The view covers these items, so every member key of a candidate has a column.
      const size_t column = static_cast<size_t>(col - view.columns().data());
      // The candidate's own entry in that column.
      const auto own = entries_in(*col, positions[ci], positions[ci] + 1);
      const auto [text, hash] = info_value_text(own[0], store);
      // In a plain column, the entry's index in entries also indexes class_of.
      const uint32_t cls =
          col->plain ? col->class_of[static_cast<size_t>(own.data() - col->entries.data())] : 0;
      touches[ci].push_back(Touch{column, text, hash, cls});
      auto& counter = wanted[column];
      if (!counter) counter = std::make_unique<TextCounter>(8);
      // Registering a text with count zero marks it as wanted, so the region pass counts only
      // texts that some candidate holds; `fresh` keeps one container target per distinct text.
      const bool fresh = counter->find(hash, text) == TextCounter::kAbsent;
      counter->add_n(hash, text, 0);
      if (fresh && (m.value.is_array() || m.value.is_object())) {
        container_targets[column].push_back(
            ContainerTarget{structural_hash(m.value), &m.value, text, hash});
      }
    }
  }
  // One pass over each touched column's region entries counts the wanted texts. A plain
  // column compares raw texts, whose ids the column view already holds.
  for (auto& [column, counter] : wanted) {
    const Column& col = view.columns()[column];
    if (col.plain) {
      // Count every class of the region once; the candidates read theirs by class id.
      std::vector<uint64_t>& counts = plain_counts[column];
      // Plain columns are counted per class; for example, region values ok, ok and fail give class
      // counts 2 and 1.
      counts.assign(col.class_count.size(), 0);
      for (const ColumnEntry& e : entries_in(col, start, end)) {
        ++counts[col.class_of[static_cast<size_t>(&e - col.entries.data())]];
      }
      continue;
    }
    const std::vector<ContainerTarget>& targets = container_targets[column];
    // Only a wanted string that looks like JSON can equal a container's canonical text.
    bool json_like_string = false;
    for (const auto& e : counter->entries()) {
      // A wanted text starting with [ or { that is no container target's own text comes from a
      // string; only then can an unmatched container in the region equal it.
      const bool json_like = !e.text.empty() && (e.text[0] == '[' || e.text[0] == '{');
      bool is_container_target = false;
      for (const ContainerTarget& t : targets) is_container_target |= t.text == e.text;
      json_like_string |= json_like && !is_container_target;
    }
    std::forward_list<std::string> scratch;
    for (const ColumnEntry& e : entries_in(col, start, end)) {
      const json::Kind kind = e.value->kind();
      // Containers are matched by structural hash and then by exact equality, without serializing.
      // An unmatched container is serialized only when a JSON-like string is wanted.
      if (kind == json::Kind::kArray || kind == json::Kind::kObject) {
        bool matched = false;
        if (!targets.empty()) {
          const uint64_t shape = structural_hash(*e.value);
          for (const ContainerTarget& t : targets) {
            if (t.shape == shape && *t.value == *e.value) {
              counter->add(t.hash, t.text);
              matched = true;
              break;
            }
          }
        }
        if (matched || !json_like_string) continue;
      }
      const auto [text, hash] = info_value_text(e, scratch);
      if (counter->find(hash, text) != TextCounter::kAbsent) counter->add(hash, text);
      // Clearing per entry keeps serialized containers from piling up across the pass.
      scratch.clear();
    }
  }

  for (size_t ci = 0; ci < positions.size(); ++ci) {
    const size_t p = positions[ci];
    const json::Value& item = items[p];
    // Non-object items keep the neutral score 0.5.
    double score = 0.5;
    if (item.is_object()) {
      const json::Object& members = item.as_object();
      double u = 0.5;
      if (d > 1 && !members.empty()) {
        double sum = 0;
        for (const Touch& t : touches[ci]) {
          const uint64_t same = view.columns()[t.column].plain
                                    ? plain_counts[t.column][t.cls]
                                    : wanted[t.column]->count_of(t.hash, t.text);
          // same includes the candidate's own entry. A value unique in a region of 10 adds 0.9,
          // and a value every item shares adds 0.
          sum += 1.0 - static_cast<double>(same) / dd;
        }
        u = sum / static_cast<double>(members.size());
      }
      double s = 0.15;
      // s runs from 0 for the shortest object to 0.3 for the longest; lengths 20 to 60 put a
      // 40-character item at 0.15.
      if (d > 1 && spread) {
        s = 0.3 * static_cast<double>(compact_length(items, texts, p) - min_len) /
            static_cast<double>(max_len - min_len);
      }
      double t = 0.5;
      if (objects >= 2) {
        size_t rare_held = 0, common_held = 0;
        for (const Touch& touch : touches[ci]) {
          rare_held += key_class[touch.column] == 2;
          common_held += key_class[touch.column] == 1;
        }
        // Holding 1 of 2 rare keys and lacking 1 of 4 common keys gives 0.25 + 0.125.
        const double r =
            rare_keys == 0 ? 0.0
                           : 0.5 * static_cast<double>(rare_held) / static_cast<double>(rare_keys);
        const double mm = common_keys == 0 ? 0.0
                                           : 0.5 * static_cast<double>(common_keys - common_held) /
                                                 static_cast<double>(common_keys);
        t = std::fmin(1.0, r + mm);
      }
      score = std::clamp(0.4 * u + s + 0.3 * t, 0.0, 1.0);
    }
    candidates.push_back({p, score});
  }
  // Highest score first; equal scores keep position order (the sort is stable). Scores are
  // never NaN: every term is a finite ratio.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::set<size_t> out;
  // At most w candidates are walked, refused ones included, so fewer than w positions come back
  // when repeats are met.
  uint64_t walked = 0;
  for (const Candidate& cand : candidates) {
    if (walked == w) break;
    ++walked;
    if (admit_unique_item(skip_identical, items, cand.position, seen, false)) {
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

// Each position is fingerprinted once and cached, because it may be tested as a candidate and
// again at admission.
const std::string& AnchorSeenSet::fingerprint(std::span<const json::Value> items, size_t position) {
  auto it = cache_.find(position);
  if (it != cache_.end()) return it->second;
  return cache_.emplace(position, item_hash(items[position])).first->second;
}

// With skipping off, every position passes; positions past the end fail; non-objects always pass;
// an object passes only if its fingerprint is unseen. With peek the fingerprint is not recorded,
// so the same item can pass again.
bool admit_unique_item(bool skip_identical, std::span<const json::Value> items, size_t position,
                       AnchorSeenSet& seen, bool peek) {
  if (!skip_identical) return true;
  if (position >= items.size()) return false;
  if (!items[position].is_object()) return true;
  const std::string& fp = seen.fingerprint(items, position);
  if (seen.contains(fp)) return false;
  if (!peek) seen.insert(fp);
  return true;
}

std::vector<size_t> pick_region_anchors(uint64_t candidate_multiplier, bool skip_identical,
                                        std::span<const json::Value> items, size_t start,
                                        size_t end, uint64_t wanted, AnchorSeenSet& seen,
                                        bool information, std::span<const std::string> item_texts,
                                        const ColumnView* columns) {
  end = std::min(end, items.size());
  if (start >= end || wanted == 0) return {};
  if (information) {
    // The caller's view is used only when it covers exactly these items; otherwise a view of them
    // is built here.
    if (columns != nullptr && columns->item_count() == items.size()) {
      return information_pick(candidate_multiplier, skip_identical, items, start, end, wanted, seen,
                              item_texts, *columns);
    }
    const ColumnView own(items);
    return information_pick(candidate_multiplier, skip_identical, items, start, end, wanted, seen,
                            item_texts, own);
  }
  const size_t d = end - start;
  std::set<size_t> out;
  // When the request covers the whole region, every admitted position is taken.
  if (wanted >= d) {
    for (size_t p = start; p < end; ++p) {
      if (admit_unique_item(skip_identical, items, p, seen, false)) out.insert(p);
    }
    return std::vector<size_t>(out.begin(), out.end());
  }
  const double step = static_cast<double>(d) / (static_cast<double>(wanted) + 1.0);
  for (uint64_t i = 1; i <= wanted; ++i) {
    const size_t j =
        std::min<size_t>(start + saturating_count(static_cast<double>(i) * step), end - 1);
    // Each target tries itself, then +1, -1, +2 and -2 inside the region, and keeps the first
    // admitted position; d = 10 and wanted = 4 aim at start+2, 4, 6 and 8.
    const long long offsets[] = {0, 1, -1, 2, -2};
    for (long long off : offsets) {
      const long long p = static_cast<long long>(j) + off;
      if (p < static_cast<long long>(start) || p >= static_cast<long long>(end)) continue;
      if (admit_unique_item(skip_identical, items, static_cast<size_t>(p), seen, false)) {
        out.insert(static_cast<size_t>(p));
        break;
      }
    }
  }
  return std::vector<size_t>(out.begin(), out.end());
}

// Recency keywords move 0.15 from front to back and historical keywords move it the other way,
// within [0.1, 0.8]; the weights are then renormalized. For example, 0.5, 0.1 and 0.4 with a
// recency keyword become 0.35, 0.1 and 0.55. A query matching both lists or neither changes
// nothing.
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
  // A zero sum would divide by zero, so fixed weights are returned instead.
  if (sum == 0.0) return RegionWeights{0.5, 0.1, 0.4};
  return RegionWeights{w.front / sum, w.middle / sum, w.back / sum};
}

std::vector<size_t> select_anchors(const AnchorConfig& config, std::span<const json::Value> items,
                                   uint64_t target, ArrayPattern pattern,
                                   std::optional<std::string_view> query,
                                   std::span<const std::string> item_texts,
                                   const ColumnView* columns) {
  const size_t n = items.size();
  if (n == 0) return {};
  if (target >= n) {
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    return all;
  }
  // The budget is a fraction of the target, clamped to [min_anchors, max_anchors] and then to n.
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
  // Front and back each get at least one anchor; b = 10 with shares 0.5 and 0.4 gives 5 front, 4
  // back and 1 middle.
  uint64_t back_count = std::max<uint64_t>(1, saturating_count(back_share * db));
  const uint64_t front_count = std::max<uint64_t>(1, saturating_count(front_share * db));
  uint64_t middle_count = 0;
  // front_count + back_count cannot overflow in a meaningful way: both are at most
  // max(1, b) because each share is at most 1 for sane weights; saturate all the same.
  const uint64_t fb = saturating_add(front_count, back_count);
  // The excess comes off the back, but the back keeps one, so for b = 1 front and back both get
  // one anchor and the middle gets none.
  if (fb > b) {
    const uint64_t excess = fb - b;
    back_count = back_count > excess ? back_count - excess : 0;
    back_count = std::max<uint64_t>(back_count, 1);
  } else {
    middle_count = b - fb;
  }

  AnchorSeenSet seen;
  const bool skip = config.skip_identical_anchors;
  const uint64_t mult = config.candidate_multiplier;
  // The front region covers at most the first third and at most twice the front count: n = 30 with
  // 5 front anchors gives [0, 10).
  const size_t front_end =
      static_cast<size_t>(std::min<uint64_t>(n / 3, saturating_mul(2, front_count)));
  const std::vector<size_t> front =
      pick_region_anchors(mult, skip, items, 0, front_end, front_count, seen, false, item_texts);
  const uint64_t back_span = saturating_mul(2, back_count);
  // The back region starts at least two thirds in and at most twice the back count from the end: n
  // = 30 with 4 back anchors gives [22, 30).
  const size_t back_start = std::max<size_t>(
      back_span >= n ? 0 : n - static_cast<size_t>(back_span), (2 * static_cast<uint64_t>(n)) / 3);
  const std::vector<size_t> back =
      pick_region_anchors(mult, skip, items, back_start, n, back_count, seen, false, item_texts);
  std::vector<size_t> middle;
  if (middle_count > 0) {
    // The middle region runs from the number of front anchors picked to n minus the number of back
    // anchors picked. Only this region may use information scoring and the caller's columns.
    const size_t f = front.size();
    const size_t k = back.size();
    const size_t mid_end = k >= n ? 0 : n - k;
    if (mid_end > f) {
      middle = pick_region_anchors(mult, skip, items, f, mid_end, middle_count, seen,
                                   config.use_information_scoring, item_texts, columns);
    }
  }
  // Merging through a set sorts the positions and removes overlaps between regions.
  std::set<size_t> all(front.begin(), front.end());
  all.insert(back.begin(), back.end());
  all.insert(middle.begin(), middle.end());
  return std::vector<size_t>(all.begin(), all.end());
}

}  // namespace wisp
