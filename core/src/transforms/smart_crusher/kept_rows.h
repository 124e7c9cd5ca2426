// Kept-row compaction: the rows a lossy crush kept, rendered as a table followed by a line
// of statistics over the numeric columns of all original rows and the row-offload marker.
//
// The table stands for rows that are partly gone, so every claim its header makes about all
// rows (a column constant, a Dict, Affix or Head encoding) is first checked against the whole
// original array and dropped when some original row contradicts it; the row total is the
// original count. The rendering is used only when it is a plain table without opaque cells
// and saves at least 64 bytes against the kept rows written as JSON.
//
// Runs on the calling thread; the only shared effect is the store put of opaque cells by the
// compactor. Nothing fails. Every original row is visited a bounded number of times: claims
// and statistics are gathered in one pass over each row's members, whatever the number of
// columns.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_KEPT_ROWS_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_KEPT_ROWS_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/compaction/model.h"
#include "transforms/smart_crusher/engine.h"
#include "util/json_value.h"
#include "util/pyjson.h"

namespace wisp::crusher {

// The finite numbers among a column's values: their count, the smallest and the largest
// (the first met of equal ones, with their texts as written) and their sum, exact while all
// are integers.
struct NumericStats {
  uint64_t count = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::string_view min_text, max_text;
  __int128 int_sum = 0;
  double float_sum = 0.0;
  bool all_integer = true;
};

// What a table built over all the original rows showed of their members, recorded before
// that table is dropped: each claim of the kept rows' table that one of these facts settles,
// and the statistics of its number columns, are answered from them instead of by visiting
// every original row again. Only names with at most one "." are recorded: such a column of
// the table holds exactly what lookup_path finds (a row holding a member named "a.b" keeps a
// table from flattening "a" into "a.b"), while "a.b.c" may be "a" with a member "b.c".
// Only valid for the rows the table was built from.
struct ClaimFacts {
  struct Fact {
    std::string name;
    // Every row holds a value equal to this one (it points into the first row).
    const json::Value* constant = nullptr;
    // Every row holds one of these strings, and each is held by some row (two or more);
    // empty when not recorded.
    std::vector<std::string> entries;
    // The number of such strings when there were too many to record (entries empty).
    size_t entry_count = 0;
    // Every row holds a string that splits at `separator` with one of these heads, and each
    // is the head of some row's (two or more); empty when not recorded.
    std::vector<std::string> heads;
    char32_t separator = U'/';
    // Some row lacks the member or holds null.
    bool nullable = false;
    // The numbers among the values, for a column of numbers.
    std::optional<NumericStats> numbers;
  };
  std::vector<Fact> columns;
  std::span<const json::Value> rows;  // the rows the facts hold for
};

// The facts of `whole`, a compaction of exactly `rows`; none when it is not one table.
ClaimFacts record_claim_facts(const compaction::Compaction& whole,
                              std::span<const json::Value> rows);

struct KeptRowsCompaction {
  std::string text;  // table, "\n", [statistics line, "\n"], marker object as compact JSON
  std::string kind;  // always "table"
};

// Nothing when the engine has no lossless stage or the rendering does not qualify.
// The compactor puts opaque cells into `store` (the call's staging store over the engine's).
// The kept rows are read where they are (mostly inside `original`); `known` holds compact
// texts of their members that the caller wrote already, `original_texts` the compact text of
// each original row (one per row, or none): only their lengths are read. `facts`, when
// given, were recorded over `original`.
std::optional<KeptRowsCompaction> compact_kept_rows(
    const SmartCrusher& engine, std::span<const json::Value* const> kept,
    std::span<const json::Value> original, std::string_view marker,
    const std::shared_ptr<CcrStore>& store, KnownTexts known = {},
    std::span<const std::string_view> original_texts = {}, const ClaimFacts* facts = nullptr);
// The same over kept rows held in one array.
std::optional<KeptRowsCompaction> compact_kept_rows(const SmartCrusher& engine,
                                                    std::span<const json::Value> kept,
                                                    std::span<const json::Value> original,
                                                    std::string_view marker,
                                                    const std::shared_ptr<CcrStore>& store);
// The same with the engine's store.
std::optional<KeptRowsCompaction> compact_kept_rows(const SmartCrusher& engine,
                                                    std::span<const json::Value> kept,
                                                    std::span<const json::Value> original,
                                                    std::string_view marker);

// Removes each column constant and each Dict, Affix or Head encoding that some original row
// contradicts.
void verify_column_claims(compaction::Table& table, std::span<const json::Value> original);

// "__stats:name=min/max/sum/count,..." over the int and float columns without a constant;
// nothing for a compaction that is not a table or has no such column with a finite number.
std::optional<std::string> numeric_column_stats(const compaction::Compaction& compaction,
                                                std::span<const json::Value> original);

// verify_column_claims, then numeric_column_stats of the table it leaves, in one pass over
// the original rows. With `facts` recorded over `original`, the claims they settle are
// answered from them, with the same outcome.
std::optional<std::string> verify_claims_with_stats(compaction::Table& table,
                                                    std::span<const json::Value> original,
                                                    const ClaimFacts* facts = nullptr);

// The member named exactly `key`; else, for a dotted key, the walk through nested objects
// along its pieces ("a.b": member "a", then its member "b"); else nothing.
const json::Value* lookup_path(const json::Value& value, std::string_view key);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_KEPT_ROWS_H_
