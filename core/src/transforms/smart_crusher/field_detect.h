// Shape tests on field values (UUIDs, dates, hex codes) and the score-field test.
//
// Pure functions over borrowed input; thread-safe; nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_FIELD_DETECT_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_FIELD_DETECT_H_

#include <string_view>
#include <utility>

#include "transforms/smart_crusher/analyzer.h"
#include "transforms/smart_crusher/column_view.h"

namespace wisp::crusher {

// 36 bytes: five hyphen-separated groups of 8, 4, 4, 4 and 12 hex digits.
bool is_uuid(std::string_view text);
// Exactly "dddd-dd-dd".
bool is_date_shape(std::string_view text);
// At least 19 bytes starting "dddd-dd-ddTdd:dd:dd" (or a space for the T).
bool has_datetime_prefix(std::string_view text);
// After one optional leading "0x"/"0X": at least 8 bytes, all hex digits.
bool is_hex_text(std::string_view text);

// Whether a numeric column looks like a relevance score, and how confidently (at most 0.95).
// Reads the column's values through `view`.
std::pair<bool, double> score_field_confidence(const FieldStats& stats, const ColumnView& view);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_FIELD_DETECT_H_
