// Field statistics and the analysis of an array of JSON objects: per-column statistics,
// the array's pattern, its crushability verdict and the keep strategy.
//
// Pure functions of the configuration and the items. The analysis holds a column view that
// borrows the items, so it must not outlive them. Thread-safe; nothing fails: items that are
// not objects and values of unexpected kinds are passed over.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_ANALYZER_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_ANALYZER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transforms/smart_crusher/column_view.h"
#include "transforms/smart_crusher/config.h"
#include "transforms/smart_crusher/pattern.h"
#include "util/json_value.h"

namespace wisp::crusher {

enum class FieldType : uint8_t { kEmpty, kBoolean, kNumber, kString, kObject, kArray };

struct FieldStats {
  std::string name;
  FieldType field_type = FieldType::kEmpty;
  uint64_t count = 0;         // object items; a missing key counts as null
  uint64_t unique_count = 0;  // distinct renderings of the `count` values
  double unique_ratio = 0;
  bool is_constant = true;
  std::optional<double> min, max, mean, variance;
  std::vector<size_t> change_points;  // positions among the field's finite numbers
  std::optional<double> avg_length;   // characters, string fields only
};

// Field statistics of an array, in ascending byte order of the names.
using FieldStatsMap = std::vector<FieldStats>;

// The statistics of `name`, or nullptr.
const FieldStats* find_field(const FieldStatsMap& stats, std::string_view name);

enum class CrushStrategy : uint8_t { kNone, kSkip, kTimeSeries, kCluster, kTopN, kSmartSample };

enum class CrushabilityReason : uint8_t {
  kRepetitiveContentWithIds,
  kLowUniquenessSafeToSample,
  kUniqueEntitiesNoSignal,
  kUniqueEntitiesWithSignal,
  kMediumUniquenessNoSignal,
  kMediumUniquenessWithSignal,
};

std::string_view strategy_name(CrushStrategy s);
std::string_view reason_name(CrushabilityReason r);
bool reason_crushable(CrushabilityReason r);

struct CrushabilityAnalysis {
  std::vector<size_t> anomaly_indices;  // ascending
  std::vector<size_t> error_indices;    // ascending
  bool crushable = false;
  CrushabilityReason reason = CrushabilityReason::kMediumUniquenessNoSignal;
};

struct ArrayAnalysis {
  std::optional<CrushabilityAnalysis> crushability;
  FieldStatsMap field_stats;
  ArrayPattern pattern = ArrayPattern::kGeneric;
  CrushStrategy strategy = CrushStrategy::kNone;
  // The items by column, shared with the planners and the plan execution.
  ColumnView columns;
};

// Item texts: the compact JSON text of each item, written once by the caller (views into one
// buffer of its own). An empty span, or a span shorter than the items, means the missing texts
// are written afresh.
using ItemTexts = std::span<const std::string_view>;

// Statistics of one column. `object_count` is the number of object items of the array.
FieldStats analyze_field(const SmartCrusherConfig& config, std::string_view name,
                         const Column* column, size_t object_count);
// Convenience form over the whole array.
FieldStats analyze_field(const SmartCrusherConfig& config, std::string_view key,
                         std::span<const json::Value> items);

std::vector<size_t> detect_change_points(const SmartCrusherConfig& config,
                                         std::span<const double> values, size_t window);

// `known`: compact texts of the items' members the caller holds (see ColumnView).
ArrayAnalysis analyze_array(const SmartCrusherConfig& config, std::span<const json::Value> items,
                            ItemTexts item_texts = {}, KnownTexts known = {});

CrushStrategy select_strategy(const SmartCrusherConfig& config, const FieldStatsMap& field_stats,
                              ArrayPattern pattern, size_t n, const CrushabilityAnalysis* verdict);

ArrayPattern detect_pattern(const FieldStatsMap& field_stats, const ColumnView& view);
bool has_temporal_field(const FieldStatsMap& field_stats, const ColumnView& view);
CrushabilityAnalysis analyze_crushability(const SmartCrusherConfig& config, const ColumnView& view,
                                          const FieldStatsMap& field_stats, ItemTexts item_texts);
std::pair<bool, double> id_field_confidence(const FieldStats& stats,
                                            std::span<const json::Value* const> values);

// The field's value in each object item (nullptr standing for a missing key, read as null),
// in item order; with `first_twenty` at most 20 values.
std::vector<const json::Value*> field_values(const ColumnView& view, std::string_view key,
                                             bool first_twenty);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_ANALYZER_H_
