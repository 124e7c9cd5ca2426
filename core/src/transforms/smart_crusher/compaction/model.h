// Shared vocabulary of lossless compaction: the settings of a run and the table model that
// the table compactor builds and the formatters render.
//
// A `Compaction` describes an array of JSON objects as one table, as buckets of tables
// grouped by a discriminator key, or as untouched. Cells that hold values (`Scalar`, `Json`)
// point into the rows the table was built from instead of copying them: a compaction is
// built, rendered and dropped within one call, and the rows must outlive it. Everything else
// is owned; a `Nested` cell owns its inner compaction.
//
// Configuration records are plain values, read-only during a run; the store handle inside
// is shared by every copy. Thread-safe to read; building the defaults cannot fail.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_MODEL_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_MODEL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json_value.h"
#include "util/pyjson.h"

namespace wisp {
class CcrStore;
}  // namespace wisp

namespace wisp::compaction {

class Formatter;

// ---- Configuration ----------------------------------------------------------------------

struct OpaqueConfig {
  uint64_t min_len = 256;          // strings of at most this many bytes are never opaque
  double base64_min_ratio = 0.95;  // share of base64 alphabet bytes a blob needs
  uint64_t html_min_tags = 3;      // "<" and tag openers an HTML blob needs
};

struct CompactorConfig {
  OpaqueConfig opaque;
  uint64_t min_rows = 2;
  double key_presence_ratio = 0.8;
  double uniform_key_ratio = 0.6;
  uint64_t max_flatten_keys = 6;
  uint64_t bucket_min_distinct = 2;
  uint64_t bucket_max_distinct = 8;
  std::shared_ptr<CcrStore> store;  // where opaque payloads go; none: they stay inline
  bool offload_opaque = true;
};

struct CompactionConfig {
  std::shared_ptr<const Formatter> formatter;  // immutable, so copies may share it
  CompactorConfig compactor;
};

// The one place the default configuration is built: formatter "csv-schema", the thresholds
// {256, 0.95, 3}, min_rows 2, ratios 0.8 and 0.6, 6 flattened keys, 2 to 8 bucket values,
// no store, offload_opaque on.
CompactionConfig default_compaction_config();
// The same with the formatter chosen by its exact name ("json", "csv-schema",
// "markdown-kv"); nothing for any other name.
std::optional<CompactionConfig> default_compaction_config(std::string_view formatter_name);

// ---- Table model ------------------------------------------------------------------------

enum class OpaqueKind : uint8_t { kBase64, kString, kHtml };
// "base64", "string", "html": the kind token of markers, refs and renderings.
std::string_view opaque_kind_name(OpaqueKind kind);

struct OpaqueRef {
  uint64_t byte_size = 0;  // exact payload length in bytes
  OpaqueKind kind = OpaqueKind::kString;
  std::string key;  // sha256_hex24 of the payload
};

enum class ColumnType : uint8_t { kBool, kInt, kFloat, kString, kJson };
// "bool", "int", "float", "string", "json".
std::string_view column_type_name(ColumnType type);

struct SequenceEncoding {
  int64_t start = 0;
  int64_t step = 0;
};
struct TimestampDeltaEncoding {
  // Per row, the instant its value read as when the table was built, and that value: a
  // writer that finds the cell still pointing at it need not read the text again (values do
  // not change while a compaction lives).
  std::vector<int64_t> row_instants = {};
  std::vector<const json::Value*> row_values = {};
};
struct DictEncoding {
  std::vector<std::string> entries;
  // Per row, the entry its value was found at when the table was built: a writer checks the
  // entry against the value (entries are distinct) and only looks the value up on a miss.
  std::vector<uint32_t> row_entries = {};
  // Per row, the value the entry was found for. Values do not change while a compaction
  // lives, so a cell still pointing at that value takes its entry without reading any text.
  std::vector<const json::Value*> row_values = {};
};
struct ScaledDecimalEncoding {
  uint64_t scale = 0;
};
struct AffixEncoding {
  std::string prefix;
  std::string suffix;
};
struct HeadEncoding {
  std::vector<std::string> heads;  // each ends with the separator
  char32_t separator = U'/';
  // Per row, the head its value was split at when the table was built, and that value: a
  // writer that finds the cell still pointing at it need not split and look up the text
  // again (values do not change while a compaction lives).
  std::vector<uint32_t> row_heads = {};
  std::vector<const json::Value*> row_values = {};
};
using ColumnEncoding = std::variant<SequenceEncoding, TimestampDeltaEncoding, DictEncoding,
                                    ScaledDecimalEncoding, AffixEncoding, HeadEncoding>;

struct Column {
  std::string name;  // object key, or "parent.child" for a flattened key
  ColumnType type = ColumnType::kString;
  std::optional<json::Value> constant;     // every row holds this value
  std::optional<ColumnEncoding> encoding;  // makes the cells shorter
  bool nullable = false;                   // some row lacks the key or holds null
  // Every cell a Scalar string that needs no quoting in a line format (no quote trigger, no
  // reserved word), as the compactor found while costing the column: its writers need not
  // look again. False says nothing.
  bool unquoted_strings = false;
};

struct Compaction;

enum class CellKind : uint8_t { kScalar, kNested, kOpaque, kMissing, kJson };

// One cell: 8 bytes, so a wide table of mostly absent keys costs little per cell and a
// table of many rows maps fewer fresh pages. A pointer whose low bits hold the kind (every
// pointee is 8-aligned) rather than a std::variant: moving or dropping the value-pointer
// kinds is then a plain copy, which is what almost every cell of a table is.
class Cell {
 public:
  static Cell scalar(const json::Value* value) { return Cell(CellKind::kScalar, value); }
  static Cell nested(std::unique_ptr<Compaction> c) { return Cell(CellKind::kNested, c.release()); }
  static Cell opaque(OpaqueRef ref) {
    return Cell(CellKind::kOpaque, new OpaqueRef(std::move(ref)));
  }
  static Cell missing() { return Cell(); }
  Cell() = default;  // Missing
  static Cell json(const json::Value* value) { return Cell(CellKind::kJson, value); }

  Cell(Cell&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  Cell& operator=(Cell&& other) noexcept {
    if (this != &other) {
      destroy();
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;
  ~Cell() { destroy(); }

  CellKind kind() const { return static_cast<CellKind>((bits_ & kTagMask) ^ kMissingTag); }
  bool is_scalar() const { return kind() == CellKind::kScalar; }
  bool is_missing() const { return (bits_ & kTagMask) == 0; }
  // The value of a Scalar or Json cell.
  const json::Value& value() const { return *static_cast<const json::Value*>(pointer()); }
  const Compaction& nested() const { return *static_cast<const Compaction*>(pointer()); }
  const OpaqueRef& opaque() const { return *static_cast<const OpaqueRef*>(pointer()); }

 private:
  static constexpr uintptr_t kTagMask = 7;
  // Tags are kinds XOR Missing's, so a Missing cell is all zero bits.
  static constexpr uintptr_t kMissingTag = static_cast<uintptr_t>(CellKind::kMissing);
  static_assert(static_cast<uintptr_t>(CellKind::kJson) <= kTagMask);

  Cell(CellKind kind, const void* p)
      : bits_(reinterpret_cast<uintptr_t>(p) | (static_cast<uintptr_t>(kind) ^ kMissingTag)) {}
  const void* pointer() const { return reinterpret_cast<const void*>(bits_ & ~kTagMask); }
  // Frees what an owning kind holds (defined below, once Compaction is complete).
  inline void destroy();
  void destroy_owned();

  uintptr_t bits_ = 0;
};
static_assert(sizeof(Cell) == sizeof(void*));

// One row of a table: a view of its cells, one per column.
using Row = std::span<const Cell>;

// The cells of a table, row after row in one array: one allocation for the whole table
// rather than one per row. Every row has the same width.
class Rows {
 public:
  class const_iterator {
   public:
    const_iterator(const Cell* at, size_t width) : at_(at), width_(width) {}
    Row operator*() const { return Row(at_, width_); }
    const_iterator& operator++() {
      at_ += width_;
      ++row_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return row_ == other.row_; }

   private:
    friend class Rows;
    const Cell* at_;
    size_t width_;
    size_t row_ = 0;
  };

  Rows() = default;
  // n rows of `width` Missing cells.
  Rows(size_t n, size_t width) : n_(n), width_(width) { cells_.resize(n * width); }
  // A moved-from Rows is empty.
  Rows(Rows&& other) noexcept
      : cells_(std::move(other.cells_)),
        n_(std::exchange(other.n_, 0)),
        width_(std::exchange(other.width_, 0)) {}
  Rows& operator=(Rows&& other) noexcept {
    cells_ = std::move(other.cells_);
    n_ = std::exchange(other.n_, 0);
    width_ = std::exchange(other.width_, 0);
    return *this;
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  size_t width() const { return width_; }
  Row operator[](size_t r) const { return Row(cells_.data() + r * width_, width_); }
  std::span<Cell> operator[](size_t r) {
    return std::span<Cell>(cells_.data() + r * width_, width_);
  }
  const_iterator begin() const { return const_iterator(cells_.data(), width_); }
  const_iterator end() const {
    const_iterator e(cells_.data() + n_ * width_, width_);
    e.row_ = n_;
    return e;
  }

 private:
  std::vector<Cell> cells_;
  size_t n_ = 0;
  size_t width_ = 0;
};

struct Table {
  uint64_t total = 0;  // input rows; more than rows.size() for a table of kept rows
  std::vector<Column> columns;
  Rows rows;  // one cell per column in each row
  // False when the compactor saw no string in any "json" column: whoever asks whether such
  // a string looks like JSON need not read the cells again.
  bool json_column_strings = true;
};

struct Bucket {
  std::vector<Column> columns;
  Rows rows;
  json::Value key;  // always a JSON string: the discriminator value of the bucket's rows
};

struct Buckets {
  uint64_t total = 0;
  std::string discriminator;
  std::vector<Bucket> buckets;
};

struct Untouched {};

enum class CompactionKind : uint8_t { kTable, kBuckets, kUntouched };

struct Compaction {
  std::variant<Table, Buckets, Untouched> v;
  // Compact texts of cell values that the caller holds already (the rows' container members,
  // say): the line formats take them from there rather than writing them again. The caller
  // sets it and keeps that text alive while rendering.
  KnownTexts known_texts;

  CompactionKind kind() const { return static_cast<CompactionKind>(v.index()); }
  bool is_table() const { return v.index() == 0; }
  bool is_buckets() const { return v.index() == 1; }
  bool is_untouched() const { return v.index() == 2; }
  const Table& table() const { return std::get<0>(v); }
  Table& table() { return std::get<0>(v); }
  const Buckets& buckets() const { return std::get<1>(v); }
};

inline void Cell::destroy() {
  // Only the nested and opaque kinds own anything: the test stays inline (overwriting a
  // plain cell is then two stores), the deletes out of line.
  const CellKind k = kind();
  if (k == CellKind::kNested || k == CellKind::kOpaque) [[unlikely]]
    destroy_owned();
}

// "table", "buckets", "untouched".
std::string_view compaction_kind_name(CompactionKind kind);

}  // namespace wisp::compaction

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_MODEL_H_
