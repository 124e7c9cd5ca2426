/*
 * Builds the JSON value of a compaction, writes it as text, and maps format names to formatters.
 * render_json_table picks a branch by the compaction kind. A table and each of its buckets share
 * schema_array and rows_array, and rows_array turns each cell into a value through cell_value.
 * cell_value calls back into render_json_table for a nested compaction, so nesting recurses.
 * JsonFormatter::format dumps that value, and formatter_by_name returns a new formatter per call,
 * or null for an unknown name.
 */
#include "transforms/smart_crusher/compaction/formatter.h"

#include "util/decimal_text.h"
#include "util/pyjson.h"

namespace wisp::compaction {

namespace {

// Counts are handed to the JSON value as their decimal digits, so 300 becomes the number text 300.
json::Value unsigned_number(uint64_t n) { return json::Value::number(decimal_text(n)); }

json::Value schema_array(std::span<const Column> columns) {
  json::Array schema;
  schema.reserve(columns.size());
  for (const Column& c : columns) {
    json::Object o;
    o.push_back({"name", json::Value::string(c.name)});
    o.push_back({"type", json::Value::string(std::string(column_type_name(c.type)))});
    // "nullable" is written only when true, so a column that cannot be null carries just its name
    // and type.
    if (c.nullable) o.push_back({"nullable", json::Value::boolean(true)});
    schema.push_back(json::Value::object(std::move(o)));
  }
  return json::Value::array(std::move(schema));
}

// Scalar and JSON cells are emitted as their value, and nested compactions recurse. Opaque cells
// become a reference object with _ccr, _size and _kind. Missing cells become null, so each row
// keeps one entry per cell.
json::Value cell_value(const Cell& cell) {
  switch (cell.kind()) {
    case CellKind::kScalar:
    case CellKind::kJson:
      return cell.value();
    case CellKind::kNested:
      return render_json_table(cell.nested());
    case CellKind::kOpaque: {
      const OpaqueRef& ref = cell.opaque();
      json::Object o;
      o.push_back({"_ccr", json::Value::string(ref.key)});
      o.push_back({"_size", unsigned_number(ref.byte_size)});
      o.push_back({"_kind", json::Value::string(std::string(opaque_kind_name(ref.kind)))});
      return json::Value::object(std::move(o));
    }
    case CellKind::kMissing:
      return json::Value::null();
  }
  // Reached only for a kind value that the switch does not name.
  return json::Value::null();
}

json::Value rows_array(const Rows& rows) {
  json::Array out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    json::Array cells;
    cells.reserve(row.size());
    for (const Cell& cell : row) cells.push_back(cell_value(cell));
    out.push_back(json::Value::array(std::move(cells)));
  }
  return json::Value::array(std::move(out));
}

}  // namespace

json::Value render_json_table(const Compaction& compaction) {
  switch (compaction.kind()) {
    case CompactionKind::kTable: {
      const Table& t = compaction.table();
      json::Object o;
      o.push_back({"_compaction", json::Value::string("table")});
      o.push_back({"_schema", schema_array(t.columns)});
      // _kept counts the rows carried, and _total is the count the table records; a table with one
      // row of 4 writes 1 and 4.
      o.push_back({"_kept", unsigned_number(t.rows.size())});
      o.push_back({"_total", unsigned_number(t.total)});
      o.push_back({"_rows", rows_array(t.rows)});
      return json::Value::object(std::move(o));
    }
    case CompactionKind::kBuckets: {
      const Buckets& b = compaction.buckets();
      json::Array buckets;
      buckets.reserve(b.buckets.size());
      for (const Bucket& bucket : b.buckets) {
        json::Object o;
        // The bucket key goes in as a JSON value of its own rather than being wrapped as a string,
        // so its JSON type is kept.
        o.push_back({"_key", bucket.key});
        o.push_back({"_schema", schema_array(bucket.columns)});
        o.push_back({"_rows", rows_array(bucket.rows)});
        buckets.push_back(json::Value::object(std::move(o)));
      }
      json::Object o;
      o.push_back({"_compaction", json::Value::string("buckets")});
      o.push_back({"_discriminator", json::Value::string(b.discriminator)});
      o.push_back({"_total", unsigned_number(b.total)});
      o.push_back({"_buckets", json::Value::array(std::move(buckets))});
      return json::Value::object(std::move(o));
    }
    // Untouched falls through to the null return, which the json format writes as the 4 bytes
    // "null".
    case CompactionKind::kUntouched:
      break;
  }
  return json::Value::null();
}

std::string JsonFormatter::format(const Compaction& compaction) const {
  std::string out;
  // sort_keys is false, so the insertion order above is kept with _compaction first. ensure_ascii
  // is false, so non-ASCII text is left unescaped.
  py_json_dumps(render_json_table(compaction), out,
                PyJsonOptions{.sort_keys = false, .compact = !pretty_, .ensure_ascii = false});
  return out;
}

// Names match exactly and case-sensitively, and each call allocates a new formatter.
std::shared_ptr<const Formatter> formatter_by_name(std::string_view name) {
  if (name == "csv-schema") return std::make_shared<const CsvSchemaFormatter>();
  if (name == "json") return std::make_shared<const JsonFormatter>();
  if (name == "markdown-kv") return std::make_shared<const MarkdownKvFormatter>();
  return nullptr;
}

}  // namespace wisp::compaction
