// The table compactor: turns a list of JSON objects into a Compaction.
//
// compact_table decides whether the rows can be compacted at all, whether they form one
// table or are grouped into buckets by a discriminator key, builds the columns (types,
// nullability, one cell per row, opaque strings moved to the CCR store, nested arrays of
// objects compacted in turn, small uniform objects spread into one column per key), and then
// picks constants and column encodings that make the rendering shorter.
//
// The result borrows the values of `rows` (see model.h): keep them alive while it is used.
// Runs on the caller's thread; the configuration is only read; the only shared effect is
// the store `put` of opaque cells. Never fails: whatever it cannot handle is Untouched.
// Time and memory are linear in the input: a table whose cells would outnumber its present
// values sixteen times over (plus one per row) is refused rather than built.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_COMPACTOR_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_COMPACTOR_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/compaction/model.h"
#include "util/json_value.h"

namespace wisp::compaction {

Compaction compact_table(std::span<const json::Value> rows, const CompactorConfig& config);
Compaction compact_table(std::span<const json::Value* const> rows, const CompactorConfig& config);

// True for key names the table format cannot carry: a leading "__", or a line feed,
// carriage return, quotation mark, comma, colon, equals sign or brace.
bool is_unsafe_key(std::string_view key);

// Sum of the text lengths, where a text equal to the one before it and at least 2 bytes
// long counts 1 (the writer prints such a cell as a one-byte ditto mark).
uint64_t ditto_cost(const std::vector<std::string>& texts);

// Python's repr of a float ("2.0", "0.0001", "1e-05", "1e+16", "-0.0", "inf").
std::string py_float_repr(double value);

// For a text of the form "-?digits.digits": true when py_float_repr of the nearest double is
// certainly the text itself (at most 15 significant digits, written the way that repr writes
// them), without converting; false when that is not certain.
bool is_short_float_repr(std::string_view text);

}  // namespace wisp::compaction

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_COMPACTOR_H_
