#include "transforms/smart_crusher/outliers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ranges>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "transforms/smart_crusher/text_hash.h"
#include "util/pyjson.h"
#include "util/seeded_hash.h"
#include "util/text_arena.h"

namespace wisp::crusher {

namespace {

uint64_t ceil_count(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(std::ceil(x));
}

// The sum of the five largest counts (of all of them when there are fewer).
template <typename Counts, typename CountOf>
uint64_t largest_five_sum(const Counts& counts, CountOf&& count_of) {
  uint64_t top[5] = {0, 0, 0, 0, 0};  // descending
  for (const auto& c : counts) {
    uint64_t x = count_of(c);
    if (x <= top[4]) continue;
    for (uint64_t& t : top) {
      if (x > t) std::swap(x, t);
    }
  }
  return top[0] + top[1] + top[2] + top[3] + top[4];
}

// The classes whose values are common: the fewest of the most frequent (ties by text) that
// hold 80% of the `entries` values, when at most five do. Empty when none do, or when there are
// no classes: then nothing in the column is rare. `count(c)` and `text(c)` read class c.
template <typename CountOf, typename TextOf>
std::vector<uint8_t> dominant_classes(size_t classes, CountOf&& count, TextOf&& text,
                                      size_t entries) {
  if (classes == 0) return {};
  const uint64_t threshold = ceil_count(0.8 * static_cast<double>(entries));
  // Past five classes whose five largest fall short, none is common however ties rank: known
  // from the counts alone, before any texts are compared (columns of mostly distinct values).
  const auto ids = std::views::iota(uint32_t{0}, static_cast<uint32_t>(classes));
  if (classes > 5 && largest_five_sum(ids, count) < threshold) return {};
  std::vector<uint32_t> ranked(ids.begin(), ids.end());
  const auto by_rank = [&](uint32_t a, uint32_t b) {
    if (count(a) != count(b)) return count(a) > count(b);
    return text(a) < text(b);
  };
  // Only the first six of the ranking can matter: more than five dominant values void it.
  const size_t head = std::min<size_t>(6, classes);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(head), ranked.end(),
                    by_rank);
  size_t dominant = 0;
  uint64_t running = 0;
  while (dominant < head) {
    running += count(ranked[dominant]);
    ++dominant;
    if (running >= threshold) break;
  }
  if (running < threshold && dominant == head && head < classes) dominant = 6;
  if (dominant > 5) return {};
  std::vector<uint8_t> is_dominant(classes, 0);
  for (size_t d = 0; d < dominant; ++d) is_dominant[ranked[d]] = 1;
  return is_dominant;
}

std::vector<uint8_t> dominant_classes(std::span<const uint64_t> count,
                                      std::span<const std::string_view> text, size_t entries) {
  return dominant_classes(
      count.size(), [&](uint32_t c) { return count[c]; }, [&](uint32_t c) { return text[c]; },
      entries);
}

// Rare values of a plain column from its shared text counts.
void mark_plain_outliers(const Column& col, std::vector<bool>& marked) {
  const std::vector<uint8_t> is_dominant =
      dominant_classes(col.class_count, col.class_text, col.entries.size());
  if (is_dominant.empty()) return;
  for (size_t i = 0; i < col.entries.size(); ++i) {
    if (!is_dominant[col.class_of[i]]) marked[col.entries[i].item] = true;
  }
}

// Rare values of a scalar column that is not plain, from its shared text classes: booleans
// count under their words ("true", "false", with a string spelling the same), nulls read
// "__none__" and count with nothing.
void mark_scalar_outliers(const Column& col, std::vector<bool>& marked) {
  std::vector<uint64_t> count(col.class_count);
  std::vector<std::string_view> text(col.class_text);
  const uint64_t trues = col.true_count, falses = col.false_count;
  const auto word_key = [&](std::string_view word, uint64_t n) {
    uint32_t k = col.class_of_text(word);
    if (n == 0) return k;
    if (k == Column::kNoClass) {
      k = static_cast<uint32_t>(text.size());
      text.push_back(word);
      count.push_back(0);
    }
    count[k] += n;
    return k;
  };
  const uint32_t true_key = word_key("true", trues);
  const uint32_t false_key = word_key("false", falses);
  const uint32_t null_key = col.class_of_text("__none__");
  const std::vector<uint8_t> is_dominant = dominant_classes(count, text, col.entries.size());
  if (is_dominant.empty()) return;
  const auto dominant_key = [&](uint32_t k) { return k != Column::kNoClass && is_dominant[k]; };
  for (size_t i = 0; i < col.entries.size(); ++i) {
    const uint32_t c = col.class_of[i];
    const uint32_t k = c == Column::kNullClass    ? null_key
                       : c == Column::kTrueClass  ? true_key
                       : c == Column::kFalseClass ? false_key
                                                  : c;
    if (!dominant_key(k)) marked[col.entries[i].item] = true;
  }
}

}  // namespace

std::string value_key_text(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      return "__none__";
    case json::Kind::kBool:
      return value.as_bool() ? "true" : "false";
    case json::Kind::kNumber:
      return std::string(value.number_text());
    case json::Kind::kString:
      return std::string(value.as_string());
    default: {
      std::string out;
      py_json_dumps(value, out, kPyJsonCompact);
      return out;
    }
  }
}

std::vector<size_t> rare_value_indices(const ColumnView& view,
                                       const std::vector<const Column*>& common_keys) {
  std::vector<bool> marked(view.item_count(), false);
  for (const Column* col : common_keys) {
    const uint64_t m = col->entries.size();
    if (col->plain) {
      mark_plain_outliers(*col, marked);
      continue;
    }
    if (col->scalar) {
      mark_scalar_outliers(*col, marked);
      continue;
    }
    TextArena store;
    // Each entry's id among the counted texts (kAbsent for none). Nulls read "__none__" but
    // are not counted: they take the id of a string spelling it, if any.
    std::vector<uint32_t> id_of(col->entries.size(), TextCounter::kAbsent);
    std::vector<size_t> nulls;
    TextCounter counts(col->entries.size());
    // Containers are keyed by their compact texts, counted once per class of the column.
    const bool by_class = col->has_compact();
    for (size_t i = 0; i < col->entries.size(); ++i) {
      if (by_class && col->compact_class[i] != Column::kNoClass) continue;
      if (col->entries[i].value->is_null()) {
        nulls.push_back(i);
        continue;
      }
      const auto [text, hash] = value_key(*col, i, marked_value_keys(), store);
      id_of[i] = counts.add(hash, text);
    }
    if (by_class) {
      std::vector<uint32_t> id_of_class(col->compact_class_first.size());
      for (size_t c = 0; c < col->compact_class_first.size(); ++c) {
        const size_t first = col->compact_class_first[c];
        id_of_class[c] = counts.add_n(col->compact_hash[first], col->compact(first),
                                      col->compact_class_count[c]);
      }
      for (size_t i = 0; i < col->entries.size(); ++i) {
        if (col->compact_class[i] != Column::kNoClass)
          id_of[i] = id_of_class[col->compact_class[i]];
      }
    }
    if (!nulls.empty()) {
      const ValueKeyStyle& style = marked_value_keys();
      const uint32_t id = counts.find(style.null_hash, style.null_text);
      for (size_t i : nulls) id_of[i] = id;
    }
    const std::vector<TextCounter::Entry>& entries = counts.entries();
    const std::vector<uint8_t> is_dominant = dominant_classes(
        entries.size(), [&](uint32_t id) { return entries[id].count; },
        [&](uint32_t id) { return entries[id].text; }, m);
    if (is_dominant.empty()) continue;
    for (size_t i = 0; i < col->entries.size(); ++i) {
      if (id_of[i] == TextCounter::kAbsent || !is_dominant[id_of[i]]) {
        marked[col->entries[i].item] = true;
      }
    }
  }
  return marked_items(marked);
}

std::vector<size_t> anomaly_indices(const ColumnView& view) {
  const size_t n = view.item_count();
  if (n < 5) return {};
  const double dn = static_cast<double>(n);
  std::vector<bool> marked(n, false);
  std::vector<const Column*> common;
  for (const Column& col : view.columns()) {
    const double count = static_cast<double>(col.entries.size());
    if (count >= 0.8 * dn) common.push_back(&col);
    if (count < 0.2 * dn) {
      for (const ColumnEntry& e : col.entries) marked[e.item] = true;
    }
  }
  for (size_t i : rare_value_indices(view, common)) marked[i] = true;
  return marked_items(marked);
}

}  // namespace wisp::crusher
