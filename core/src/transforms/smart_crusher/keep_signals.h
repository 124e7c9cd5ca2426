// Keep signals: items that mention an error word, and items holding a number far from its
// field's mean. A lossy crush must not lose either.
//
// Pure functions; thread-safe; nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_KEEP_SIGNALS_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_KEEP_SIGNALS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/analyzer.h"
#include "transforms/smart_crusher/column_view.h"
#include "util/json_value.h"

namespace wisp::crusher {

// Ascending indices of the object items whose lower-cased compact text contains one of the
// error words. Texts come from `item_texts` where present, else are written afresh.
std::vector<size_t> error_item_indices(std::span<const json::Value> items, ItemTexts item_texts);

// True when the lower-cased form of `text` contains an error word.
bool text_has_error_word(std::string_view text);

// Ascending, distinct indices of items holding a number farther than
// sqrt(variance) x variance_threshold from its field's mean.
std::vector<size_t> numeric_deviation_indices(const FieldStatsMap& field_stats,
                                              const ColumnView& view, double variance_threshold);
// Whether there is any such item: stops at the first.
bool has_numeric_deviation(const FieldStatsMap& field_stats, const ColumnView& view,
                           double variance_threshold);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_KEEP_SIGNALS_H_
