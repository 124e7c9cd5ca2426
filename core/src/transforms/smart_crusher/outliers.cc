#include "transforms/smart_crusher/outliers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>

#include "transforms/smart_crusher/text_hash.h"
#include "util/pyjson.h"

namespace wisp {

namespace {

// value_key_text without copying strings and numbers; containers are written into `store`.
std::string_view key_text_view(const json::Value& v, std::deque<std::string>& store) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "__none__";
    case json::Kind::kBool:
      return v.as_bool() ? "true" : "false";
    case json::Kind::kNumber:
      return v.number_text();
    case json::Kind::kString:
      return v.as_string();
    default:
      store.push_back(value_key_text(v));
      return store.back();
  }
}

uint64_t ceil_count(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(std::ceil(x));
}

}  // namespace

std::string value_key_text(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      return "__none__";
    case json::Kind::kBool:
      return value.as_bool() ? "true" : "false";
    case json::Kind::kNumber:
      return value.number_text();
    case json::Kind::kString:
      return value.as_string();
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
    std::deque<std::string> store;
    std::vector<std::string_view> texts;
    texts.reserve(col->entries.size());
    TextMap<uint64_t> counts;
    bool any = false;
    for (const ColumnEntry& e : col->entries) {
      const std::string_view t = key_text_view(*e.value, store);
      texts.push_back(t);
      if (!e.value->is_null()) {
        any = true;
        ++counts[t];
      }
    }
    if (!any) continue;
    std::vector<std::pair<std::string_view, uint64_t>> ranked(counts.begin(), counts.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    const uint64_t threshold = ceil_count(0.8 * static_cast<double>(m));
    TextSet dominant;
    uint64_t running = 0;
    for (const auto& [text, count] : ranked) {
      dominant.insert(text);
      running += count;
      if (running >= threshold || dominant.size() > 5) break;
    }
    if (dominant.size() > 5) continue;
    for (size_t i = 0; i < col->entries.size(); ++i) {
      if (!dominant.contains(texts[i])) marked[col->entries[i].item] = true;
    }
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < marked.size(); ++i) {
    if (marked[i]) out.push_back(i);
  }
  return out;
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
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i) {
    if (marked[i]) out.push_back(i);
  }
  return out;
}

}  // namespace wisp
