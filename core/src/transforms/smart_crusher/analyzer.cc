/*
 * Computes per-field statistics for an array of JSON objects and decides from them how the array
 * may be crushed. analyze_array builds a column view and runs analyze_field on each column. It
 * then calls detect_pattern, analyze_crushability and select_strategy in that order, each reading
 * the FieldStats produced earlier. Unique counts follow a Python-style rendering in which nulls,
 * missing keys and booleans count as the words None, True and False. The crushability verdict
 * weighs an identifier field, the uniqueness of the other fields and signals such as errors,
 * anomalies and score fields, and a non-crushable verdict forces the skip strategy.
 */
#include "transforms/smart_crusher/analyzer.h"

#include <algorithm>
#include <cmath>

#include "transforms/smart_crusher/field_detect.h"
#include "transforms/smart_crusher/keep_signals.h"
#include "transforms/smart_crusher/number_text.h"
#include "transforms/smart_crusher/outliers.h"
#include "transforms/smart_crusher/statistics.h"
#include "transforms/smart_crusher/stats_math.h"
#include "transforms/smart_crusher/text_hash.h"
#include "util/pyjson.h"
#include "util/seeded_hash.h"
#include "util/text_arena.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::crusher {

namespace {

// Null maps to kEmpty; analyze_field calls this only on the first non-null value of a column.
FieldType type_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kBool:
      return FieldType::kBoolean;
    case json::Kind::kNumber:
      return FieldType::kNumber;
    case json::Kind::kString:
      return FieldType::kString;
    case json::Kind::kObject:
      return FieldType::kObject;
    case json::Kind::kArray:
      return FieldType::kArray;
    case json::Kind::kNull:
      break;
  }
  return FieldType::kEmpty;
}

// Counts the entry under the rendering by which distinct values are counted; containers
// are written into `store`.
void count_unique(const Column& col, size_t index, TextCounter& counter, TextArena& store) {
  const auto [text, hash] = value_key(col, index, python_value_keys(), store);
  counter.add(hash, text);
}

// Keeps a non-finite window mean from deciding a change point.
double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

double mean_or_zero(double sum, size_t count) {
  if (count == 0) return 0.0;
  const double m = sum / static_cast<double>(count);
  return std::isfinite(m) ? m : 0.0;
}

// True when [lo, hi] lies inside [a, b], both bounds included.
bool within(double lo, double hi, double a, double b) { return lo >= a && hi <= b; }

}  // namespace

// Binary search by name, so stats must be sorted ascending by name; returns null when the name is
// absent.
const FieldStats* find_field(const FieldStatsMap& stats, std::string_view name) {
  auto it = std::lower_bound(stats.begin(), stats.end(), name,
                             [](const FieldStats& f, std::string_view n) { return f.name < n; });
  if (it == stats.end() || it->name != name) return nullptr;
  return &*it;
}

std::string_view strategy_name(CrushStrategy s) {
  switch (s) {
    case CrushStrategy::kNone:
      return "none";
    case CrushStrategy::kSkip:
      return "skip";
    case CrushStrategy::kTimeSeries:
      return "time_series";
    case CrushStrategy::kCluster:
      return "cluster";
    case CrushStrategy::kTopN:
      return "top_n";
    case CrushStrategy::kSmartSample:
      return "smart_sample";
  }
  return "none";
}

std::string_view reason_name(CrushabilityReason r) {
  switch (r) {
    case CrushabilityReason::kRepetitiveContentWithIds:
      return "repetitive_content_with_ids";
    case CrushabilityReason::kLowUniquenessSafeToSample:
      return "low_uniqueness_safe_to_sample";
    case CrushabilityReason::kUniqueEntitiesNoSignal:
      return "unique_entities_no_signal";
    case CrushabilityReason::kUniqueEntitiesWithSignal:
      return "unique_entities_with_signal";
    case CrushabilityReason::kMediumUniquenessNoSignal:
      return "medium_uniqueness_no_signal";
    case CrushabilityReason::kMediumUniquenessWithSignal:
      return "medium_uniqueness_with_signal";
  }
  return "medium_uniqueness_no_signal";
}

// Only the two no-signal reasons for unique or medium content are uncrushable; repetitive and
// low-uniqueness content always is crushable.
bool reason_crushable(CrushabilityReason r) {
  return r != CrushabilityReason::kUniqueEntitiesNoSignal &&
         r != CrushabilityReason::kMediumUniquenessNoSignal;
}

// Slides two adjacent windows of w values over v. Index i is reported when the right window's mean
// is beyond config.variance_threshold standard deviations of the left one's, as beyond_deviations
// judges, using the deviation of the whole series. Example: with m = 12 and w = 5, i takes only 5
// and 6, since i + w must stay below m.
std::vector<size_t> detect_change_points(const SmartCrusherConfig& config,
                                         std::span<const double> v, size_t w) {
  const size_t m = v.size();
  std::vector<size_t> out;
  // m / 2 < w is the integer form of m < 2w.
  if (m < 2 || m / 2 < w) return out;  // fewer than 2w values
  const auto [mean, var] = mean_and_variance(v);
  // A constant or non-finite series has no deviation to compare against, so nothing is reported.
  if (!std::isfinite(mean) || !std::isfinite(var) || !(var > 0)) return out;
  const double deviation = std::sqrt(var);
  const double dw = static_cast<double>(w);
  bool have_last = false;
  size_t last = 0;
  for (size_t i = w; i + w < m; ++i) {
    double left = 0;
    for (size_t j = i - w; j < i; ++j) left += v[j];
    double right = 0;
    for (size_t j = i; j < i + w; ++j) right += v[j];
    left = finite_or_zero(left / dw);
    right = finite_or_zero(right / dw);
    if (!beyond_deviations(right, left, deviation, config.variance_threshold)) continue;
    // After a reported point, the next one must lie more than w indices later; shifts inside that
    // gap are dropped, not deferred.
    if (!have_last || i - last > w) {
      out.push_back(i);
      last = i;
      have_last = true;
    }
  }
  return out;
}

// column is null when no object has the key, and object_count, the number of objects, is the
// denominator of unique_ratio.
FieldStats analyze_field(const SmartCrusherConfig& config, std::string_view name,
                         const Column* column, size_t object_count) {
  FieldStats fs;
  fs.name = std::string(name);
  fs.count = object_count;
  const json::Value* first = nullptr;
  if (column != nullptr) {
    for (const ColumnEntry& e : column->entries) {
      if (!e.value->is_null()) {
        first = e.value;
        break;
      }
    }
  }
  // Returns only name and count; field_type keeps FieldStats' default.
  if (object_count == 0 || first == nullptr) return fs;  // empty field
  fs.field_type = type_of(*first);

  // A missing key adds one None value unless the column already holds the text None.
  if (column->plain) {
    const bool missing = column->entries.size() < object_count;
    fs.unique_count = column->class_count.size() + (missing && !column->has_none_text ? 1 : 0);
  } else if (column->scalar) {
    // Nulls and a missing key read "None", the booleans "True" and "False": each of these
    // words is one more value unless a string spells it already.
    const bool null = column->entries.size() < object_count || column->null_count != 0;
    const bool yes = column->true_count != 0, no = column->false_count != 0;
    // Example: classes {"a", "b"}, one null and one true, with no "None" or "True" string, give 2
    // + 1 + 1 = 4.
    fs.unique_count = column->class_count.size() + (null && !column->has_none_text ? 1 : 0) +
                      (yes && column->class_of_text("True") == Column::kNoClass ? 1 : 0) +
                      (no && column->class_of_text("False") == Column::kNoClass ? 1 : 0);
  } else {
    // Other columns count every entry's rendered key; a container with a compact class is counted
    // once per class, through that class's first member.
    TextArena store;
    TextCounter distinct(column->entries.size() + 1);
    // Containers count by their compact texts, whose classes the column holds.
    const bool by_class = column->has_compact();
    if (by_class) {
      for (const size_t first : column->compact_class_first) {
        distinct.add(column->compact_hash[first], column->compact(first));
      }
    }
    for (size_t i = 0; i < column->entries.size(); ++i) {
      if (by_class && column->compact_class[i] != Column::kNoClass) continue;
      count_unique(*column, i, distinct, store);
    }
    // A missing key in any object counts as one null value.
    if (column->entries.size() < object_count)
      distinct.add(python_value_keys().null_hash, python_value_keys().null_text);
    fs.unique_count = distinct.distinct();
  }
  // count is nonzero here, so the ratio is defined.
  fs.unique_ratio = static_cast<double>(fs.unique_count) / static_cast<double>(fs.count);
  fs.is_constant = fs.unique_count == 1;

  if (fs.field_type == FieldType::kNumber) {
    // The finite numbers, in item order, read straight from the column.
    std::vector<double> scratch;
    // Non-finite numbers are excluded from min, max, mean and variance.
    const std::span<const double> nums = column->finite_numbers(scratch);
    double lo = 0, hi = 0;
    for (size_t i = 0; i < nums.size(); ++i) {
      lo = i == 0 ? nums[i] : std::fmin(lo, nums[i]);
      hi = i == 0 ? nums[i] : std::fmax(hi, nums[i]);
    }
    const size_t count = nums.size();
    if (count > 0) {
      const auto [mean, variance] = mean_and_variance(nums);
      // An overflowing mean or variance leaves min, max and mean unset and sets variance to 0.
      if (!std::isfinite(mean) || !std::isfinite(variance)) {
        fs.variance = 0.0;
      } else {
        fs.min = lo;
        fs.max = hi;
        fs.mean = mean;
        fs.variance = variance;
        if (count >= 10) {  // change points need two windows of five
          fs.change_points = detect_change_points(config, nums, 5);
        }
      }
    }
  } else if (fs.field_type == FieldType::kString) {
    size_t strings = 0;
    double total = 0;  // a sum of whole numbers: exact in any order
    if (column->plain) {
      // A repeated text is measured once, through its text class. In a column of strings alone
      // the classes count them already; otherwise each value's kind is read.
      std::vector<uint64_t> mixed_count;
      std::span<const uint64_t> string_count = column->class_count;
      // When every entry is a string the class counts are used as they are; otherwise only the
      // string entries of each class are counted, so numbers sharing a class are not measured.
      if (column->string_count != column->entries.size()) {
        mixed_count.assign(column->class_text.size(), 0);
        for (size_t i = 0; i < column->entries.size(); ++i) {
          if (column->entries[i].value->is_string()) ++mixed_count[column->class_of[i]];
        }
        string_count = mixed_count;
      }
      for (size_t c = 0; c < string_count.size(); ++c) {
        if (string_count[c] == 0) continue;
        strings += string_count[c];
        // Each class's character count is multiplied by its string count, so a repeated text is
        // measured once.
        total += static_cast<double>(column->class_chars[c]) * static_cast<double>(string_count[c]);
      }
    } else {
      for (const ColumnEntry& e : column->entries) {
        if (!e.value->is_string()) continue;
        ++strings;
        // Lengths are in Unicode scalar values, not bytes; avg_length stays unset when there are
        // no strings.
        total += static_cast<double>(utf8::count_scalars(e.value->as_string()));
      }
    }
    if (strings > 0) fs.avg_length = total / static_cast<double>(strings);
  }
  return fs;
}

FieldStats analyze_field(const SmartCrusherConfig& config, std::string_view key,
                         std::span<const json::Value> items) {
  // Builds its own view of the items, for a caller without one.
  const ColumnView view(items);
  return analyze_field(config, key, view.find(key), view.object_count());
}

// Returns one slot per object (at most 20 when first_twenty), holding the key's value or null
// where the object lacks it.
std::vector<const json::Value*> field_values(const ColumnView& view, std::string_view key,
                                             bool first_twenty) {
  std::vector<const json::Value*> out;
  const size_t limit =
      first_twenty ? std::min<size_t>(20, view.object_count()) : view.object_count();
  const size_t end_item =
      view.object_item_at(limit);  // items before it hold the first `limit` objects
  out.assign(limit, nullptr);
  const Column* col = view.find(key);
  if (col == nullptr) return out;
  // Object ordinal of each entry: walk the object list alongside the entries.
  size_t ordinal = 0;
  const std::vector<size_t>& objects = view.object_items();
  for (const ColumnEntry& e : col->entries) {
    if (e.item >= end_item) break;
    while (objects[ordinal] < e.item) ++ordinal;
    out[ordinal] = e.value;
  }
  return out;
}

// A number field counts as temporal when its whole range lies in [1e9, 2e9] or [1e12, 2e12]. A
// string field counts when more than half of its strings in items 0 to 9 have a date shape or a
// datetime prefix: 2 of 3 passes, since 2 > 1.5.
bool has_temporal_field(const FieldStatsMap& field_stats, const ColumnView& view) {
  for (const FieldStats& fs : field_stats) {
    if (fs.field_type == FieldType::kNumber && fs.min && fs.max) {
      if (within(*fs.min, *fs.max, 1e9, 2e9) || within(*fs.min, *fs.max, 1e12, 2e12)) return true;
    } else if (fs.field_type == FieldType::kString && view.item_count() > 0) {
      const Column* col = view.find(fs.name);
      if (col == nullptr) continue;
      size_t strings = 0, dated = 0;
      for (const ColumnEntry& e : col->entries) {
        if (e.item >= 10) break;
        if (!e.value->is_string()) continue;
        ++strings;
        std::string_view s = e.value->as_string();
        dated += is_date_shape(s) || has_datetime_prefix(s);
      }
      if (strings > 0 && static_cast<double>(dated) > static_cast<double>(strings) / 2.0)
        return true;
    }
  }
  return false;
}

// Tests in a fixed order: time series (a temporal field plus any number field with positive
// variance), then logs, then search results (any field scored at 0.5 or more), else generic.
ArrayPattern detect_pattern(const FieldStatsMap& field_stats, const ColumnView& view) {
  if (has_temporal_field(field_stats, view)) {
    for (const FieldStats& fs : field_stats) {
      if (fs.field_type == FieldType::kNumber && fs.variance && *fs.variance > 0) {
        return ArrayPattern::kTimeSeries;
      }
    }
  }
  bool message_like = false, level_like = false;
  for (const FieldStats& fs : field_stats) {
    if (fs.field_type != FieldType::kString) continue;
    // Logs need a long, mostly unique string field together with a low-cardinality one: for
    // example 4 distinct values over 100 objects gives a ratio of 0.04.
    if (fs.avg_length && fs.unique_ratio > 0.5 && *fs.avg_length > 20) message_like = true;
    if (fs.unique_ratio < 0.1 && fs.unique_count >= 2 && fs.unique_count <= 10) level_like = true;
  }
  if (message_like && level_like) return ArrayPattern::kLogs;
  for (const FieldStats& fs : field_stats) {
    const auto [is_score, confidence] = score_field_confidence(fs, view);
    if (is_score && confidence >= 0.5) return ArrayPattern::kSearchResults;
  }
  return ArrayPattern::kGeneric;
}

namespace {

// The identifier verdict, with the counter test of a number field given as `sequential`.
template <typename Sequential>
std::pair<bool, double> id_confidence(const FieldStats& stats,
                                      std::span<const json::Value* const> values,
                                      Sequential&& sequential) {
  // Ladder: below 0.9 uniqueness a field is never an id. Numbers score 0.9 when the ratio is above
  // 0.95 and the values are sequential, or 0.85 when they merely span a range. Strings, read from
  // the first 20 slots, score 0.95 when more than 80% look like UUIDs, or 0.8 on high uniqueness
  // with mean entropy above 0.7. Any type scores 0.7 above 0.98.
  if (stats.unique_ratio < 0.9) return {false, 0.0};
  if (stats.field_type == FieldType::kNumber) {
    if (stats.unique_ratio > 0.95 && sequential()) return {true, 0.9};
    if (stats.min && stats.max && stats.unique_ratio > 0.95 && *stats.max > *stats.min) {
      return {true, 0.85};
    }
  } else if (stats.field_type == FieldType::kString) {
    std::vector<std::string_view> strings;
    for (size_t i = 0; i < values.size() && i < 20; ++i) {
      if (values[i] != nullptr && values[i]->is_string()) strings.push_back(values[i]->as_string());
    }
    if (!strings.empty()) {
      const double total = static_cast<double>(strings.size());
      size_t uuids = 0;
      double entropy = 0;
      for (std::string_view s : strings) {
        uuids += is_uuid(s);
        entropy += normalized_entropy(s);
      }
      if (static_cast<double>(uuids) / total > 0.8) return {true, 0.95};
      if (stats.unique_ratio > 0.95 && entropy / total > 0.7) return {true, 0.8};
    }
  }
  if (stats.unique_ratio > 0.98) return {true, 0.7};
  return {false, 0.0};
}

}  // namespace

std::pair<bool, double> id_field_confidence(const FieldStats& stats,
                                            std::span<const json::Value* const> values) {
  return id_confidence(stats, values, [&] { return looks_sequential(values); });
}

// Picks the id field with the highest confidence; on a tie the earlier field stays, since the test
// is strict.
CrushabilityAnalysis analyze_crushability(const SmartCrusherConfig& config, const ColumnView& view,
                                          const FieldStatsMap& field_stats, ItemTexts item_texts) {
  const FieldStats* id_field = nullptr;
  double best = 0;
  for (const FieldStats& fs : field_stats) {
    if (fs.unique_ratio < 0.9) continue;
    std::vector<const json::Value*> values;
    std::pair<bool, double> verdict;
    if (fs.field_type == FieldType::kNumber) {
      // The counter test reads the column's entries: the numbers as the column read them.
      const Column* col = view.find(fs.name);
      verdict = id_confidence(fs, values, [&] { return col != nullptr && looks_sequential(*col); });
    } else {
      if (fs.field_type == FieldType::kString) values = field_values(view, fs.name, true);
      verdict = id_field_confidence(fs, values);
    }
    const auto [is_id, confidence] = verdict;
    if (is_id && confidence > best) {
      best = confidence;
      id_field = &fs;
    }
  }
  const bool has_id = id_field != nullptr;
  const double id_ratio = has_id ? id_field->unique_ratio : 0.0;

  bool has_score = false;
  for (const FieldStats& fs : field_stats) {
    if (score_field_confidence(fs, view).first) {
      has_score = true;
      break;
    }
  }
  CrushabilityAnalysis out;
  out.anomaly_indices = anomaly_indices(view);
  out.error_indices = error_item_indices(view.items(), item_texts);
  const bool deviations = has_numeric_deviation(field_stats, view, config.variance_threshold);
  bool change_points = false;
  for (const FieldStats& fs : field_stats) {
    if (fs.field_type == FieldType::kNumber && !fs.change_points.empty()) change_points = true;
  }
  const bool signal = !out.error_indices.empty() || !out.anomaly_indices.empty() || has_score ||
                      deviations || change_points;

  double string_sum = 0, number_sum = 0;
  size_t string_fields = 0, number_fields = 0;
  for (const FieldStats& fs : field_stats) {
    if (&fs == id_field) continue;
    if (fs.field_type == FieldType::kString) {
      string_sum += fs.unique_ratio;
      ++string_fields;
    } else if (fs.field_type == FieldType::kNumber) {
      number_sum += fs.unique_ratio;
      ++number_fields;
    }
  }
  const double string_level = mean_or_zero(string_sum, string_fields);
  const double number_level = mean_or_zero(number_sum, number_fields);

  // u is the larger of the mean string uniqueness and the id field's uniqueness; numeric
  // uniqueness matters only in the repetitive-with-ids case.
  const double u = std::fmax(std::fmax(string_level, id_ratio), 0.0);
  CrushabilityReason reason;
  // Example: an id with ratio 1.0 and other fields averaging 0.05 is repetitive content with ids.
  // Above 0.8 with no id and no signal, u falls through to medium_uniqueness_no_signal, which is
  // also uncrushable.
  if (has_id && std::fmax(string_level, number_level) < 0.1) {
    reason = CrushabilityReason::kRepetitiveContentWithIds;
  } else if (u < 0.3) {
    reason = CrushabilityReason::kLowUniquenessSafeToSample;
  } else if (u > 0.8 && has_id && !signal) {
    reason = CrushabilityReason::kUniqueEntitiesNoSignal;
  } else if (u > 0.8 && signal) {
    reason = CrushabilityReason::kUniqueEntitiesWithSignal;
  } else if (signal) {
    reason = CrushabilityReason::kMediumUniquenessWithSignal;
  } else {
    reason = CrushabilityReason::kMediumUniquenessNoSignal;
  }
  out.reason = reason;
  out.crushable = reason_crushable(reason);
  return out;
}

// Too few items give kNone before the verdict is read, and a null verdict skips the crushability
// check.
CrushStrategy select_strategy(const SmartCrusherConfig& config, const FieldStatsMap& field_stats,
                              ArrayPattern pattern, size_t n, const CrushabilityAnalysis* verdict) {
  if (n < config.min_items_to_analyze) return CrushStrategy::kNone;
  if (verdict != nullptr && !verdict->crushable) return CrushStrategy::kSkip;
  switch (pattern) {
    case ArrayPattern::kSearchResults:
      return CrushStrategy::kTopN;
    case ArrayPattern::kLogs:
      // The first field whose lower-cased name contains "message" decides: cluster when fewer than
      // half its values are distinct, smart sample otherwise.
      for (const FieldStats& fs : field_stats) {
        if (unicode::to_lower(fs.name).find("message") == std::string::npos) continue;
        return fs.unique_ratio < 0.5 ? CrushStrategy::kCluster : CrushStrategy::kSmartSample;
      }
      return CrushStrategy::kSmartSample;
    case ArrayPattern::kTimeSeries:
      for (const FieldStats& fs : field_stats) {
        if (fs.field_type == FieldType::kNumber && !fs.change_points.empty()) {
          return CrushStrategy::kTimeSeries;
        }
      }
      return CrushStrategy::kSmartSample;
    case ArrayPattern::kGeneric:
      break;
  }
  return CrushStrategy::kSmartSample;
}

ArrayAnalysis analyze_array(const SmartCrusherConfig& config, std::span<const json::Value> items,
                            ItemTexts item_texts, KnownTexts known) {
  ArrayAnalysis out;
  out.columns = ColumnView(items, TextClasses::kShared, known);
  // Only items[0] is checked for being an object; an empty or non-object array returns with just
  // the columns built.
  if (items.empty() || !items[0].is_object()) return out;
  const ColumnView& view = out.columns;
  out.field_stats.reserve(view.columns().size());
  for (const Column& col : view.columns()) {
    out.field_stats.push_back(analyze_field(config, col.name, &col, view.object_count()));
  }
  out.pattern = detect_pattern(out.field_stats, view);
  out.crushability = analyze_crushability(config, view, out.field_stats, item_texts);
  // crushability was set on the line above, so dereferencing it is defined.
  out.strategy =
      select_strategy(config, out.field_stats, out.pattern, items.size(), &*out.crushability);
  return out;
}

}  // namespace wisp::crusher
