// The document compaction walker and the small queries on a Compaction.
//
// compact_value applies lossless compaction to a whole JSON document: every array is offered
// to the table compactor and, when that succeeds, replaced by the rendered table text; every
// long opaque string is replaced by its marker with the original put into the CCR store;
// strings holding a JSON array or object are compacted as documents of their own. Each
// offloaded blob is reported as an Opaque DroppedRef, in document order, depth first (the
// substitutions inside an array's elements before the opaque cells of its table).
//
// Without a store nothing is offloaded: a marker whose original is kept nowhere would lose
// data, so opaque strings then stay as they are. The walk shares the reader's depth budget
// (json::kMaxDepth, embedded documents included); values nested deeper stay as they are.
//
// Runs on the caller's thread; the configuration is only read; the only shared effect is the
// store `put`. Nothing here fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_DOCUMENT_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_DOCUMENT_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/compaction/model.h"
#include "transforms/smart_crusher/compaction/opaque.h"
#include "util/json_value.h"

namespace wisp::compaction {

json::Value compact_value(json::Value value, const CompactionConfig& config,
                          std::vector<DroppedRef>& refs);

// The parsed array or object a text holds, or nothing. White space may surround it as far as
// the reader allows (space, tab, line feed, carriage return): other White_Space, such as
// U+00A0, makes the reader refuse the text. The reader keeps numbers as text without any
// reserved member name, so no text is declined for holding one.
std::optional<json::Value> parse_embedded_json(std::string_view text);
// The same, with the long texts of the result viewing `text`, which must outlive every read
// of it (its destruction reads none).
std::optional<json::Value> parse_embedded_json_borrowing(std::string_view text);

// The configuration with its store replaced by `store` (the previous handle is released).
CompactionConfig with_store(CompactionConfig config, std::shared_ptr<CcrStore> store);

// Appends one Opaque ref per opaque cell, rows in order, cells in column order, nested
// compactions at their place.
void collect_opaque_refs(const Compaction& compaction, std::vector<DroppedRef>& refs);
bool has_opaque_cell(const Compaction& compaction);

// Two facts of a compaction, found in one pass over the cells.
struct CellCensus {
  // A Table without Nested or Json cells and without a string in a "json" column that
  // starts (after space, tab, line feed, carriage return) with "[" or "{".
  bool plain = false;
  bool opaque = false;  // has_opaque_cell
};
CellCensus census_cells(const Compaction& compaction);

}  // namespace wisp::compaction

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_DOCUMENT_H_
