// The csv-schema format's writers: a schema line, directive lines (dictionaries, affixes,
// heads) and one comma-separated line per row, in which reserved words mark missing keys and
// nulls and any text that could be taken for one of them is quoted.
//
// Pure functions over a table; thread-safe. Nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_CSV_SCHEMA_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_CSV_SCHEMA_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "transforms/smart_crusher/compaction/model.h"
#include "util/json_value.h"
#include "util/pyjson.h"

namespace wisp::compaction {

// Appends one table: schema line, directive lines, the first n rows. Containers whose compact
// text `known` holds are not written again.
void render_csv_schema(std::string& out, std::span<const Column> columns, const Rows& rows,
                       size_t n, uint64_t total, const KnownTexts& known = {});
// The text of a cell that no column encoding applies to.
std::string render_csv_cell(const Cell& cell);
std::string render_csv_scalar(const json::Value& value);
// The text quoted ("\"...\"" with quotation marks doubled) when it is a reserved word or
// directive prefix or needs_csv_quotes holds.
std::string csv_quote(std::string_view text);
// csv_quote(text), appended.
void append_csv_text(std::string& out, std::string_view text);
// Contains a comma, quotation mark, line feed, carriage return or 0x1F.
bool needs_csv_quotes(std::string_view text);

}  // namespace wisp::compaction

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_CSV_SCHEMA_H_
