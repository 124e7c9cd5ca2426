// Outliers of an array of JSON objects: structural outliers (an item holding a rare key) and
// value outliers (an item whose value of an otherwise uniform common field is unusual).
//
// Pure functions over a column view of the items; thread-safe; nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_OUTLIERS_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_OUTLIERS_H_

#include <string>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/column_view.h"
#include "util/json_value.h"

namespace wisp::crusher {

// Ascending, distinct indices of the outlier items; empty below five items.
std::vector<size_t> anomaly_indices(const ColumnView& view);

// Value outliers over the given common columns, ascending and distinct.
std::vector<size_t> rare_value_indices(const ColumnView& view,
                                       const std::vector<const Column*>& common_keys);

// The text two values of one field are compared by (never called with a null).
std::string value_key_text(const json::Value& value);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_OUTLIERS_H_
