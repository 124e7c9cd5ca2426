// Statistical shape tests on field values (counters, ordering, randomness) and the
// identifier-field test.
//
// Pure functions over borrowed input; thread-safe; nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_STATISTICS_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_STATISTICS_H_

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/analyzer.h"
#include "transforms/smart_crusher/column_view.h"
#include "util/json_value.h"

namespace wisp::crusher {

// Adjacent pairs with a[i] <= a[i+1] (resp. >=); a pair holding a NaN counts in neither.
size_t count_non_decreasing(std::span<const double> a);
size_t count_non_increasing(std::span<const double> a);

// True when the values read as a gap-of-one sequence in mostly ascending order (a counter).
// Null pointers are treated like JSON nulls (skipped).
bool looks_sequential(std::span<const json::Value* const> values);
// The same test over a column's entries in item order: its numbers as the column read them.
bool looks_sequential(const Column& col);

// Shannon entropy of the text's characters, normalised by log2 of the distinct count; in [0, 1].
double normalized_entropy(std::string_view text);

// Identifier fields: sorted names (byte order) whose values identify the items.
using IdentifierFields = std::set<std::string>;

IdentifierFields identifier_fields(const FieldStatsMap& field_stats, const ColumnView& view);
bool is_identifier_field(const FieldStats& stats, std::span<const json::Value* const> values);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_STATISTICS_H_
