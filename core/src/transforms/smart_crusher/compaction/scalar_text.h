// What the line-based table formats (csv-schema, markdown-kv) share: the walk over a scalar
// value's kind, and the layout of a compaction's tables and buckets. Each format spells null
// its own way and writes strings and JSON containers by its own quoting rule: the `Format`
// passed to write_scalar has `null()`, `text(view)` (for booleans and number texts, as they
// are), `string(view)` and `container(value)`.
//
// Header-only; runs on the caller's thread. Nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_SCALAR_TEXT_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_SCALAR_TEXT_H_

#include <string>

#include "transforms/smart_crusher/compaction/model.h"
#include "util/json_value.h"

namespace wisp::compaction {

template <class Format>
void write_scalar(Format& format, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      format.null();
      return;
    case json::Kind::kBool:
      format.text(v.as_bool() ? "true" : "false");
      return;
    case json::Kind::kNumber:
      format.text(v.number_text());
      return;
    case json::Kind::kString:
      format.string(v.as_string());
      return;
    case json::Kind::kArray:
    case json::Kind::kObject:
      format.container(v);
      return;
  }
}

// The text of a compaction in a line format: a table as `render(out, columns, rows, n, total,
// known_texts)` writes it; buckets as a "__buckets:" line, then per bucket a "__key:" line (the key
// written by `write_key(out, value)`) and its table; nothing for an untouched one.
template <class RenderTable, class WriteKey>
std::string format_lines(const Compaction& compaction, RenderTable&& render, WriteKey&& write_key) {
  std::string out;
  switch (compaction.kind()) {
    case CompactionKind::kTable: {
      const Table& t = compaction.table();
      render(out, t.columns, t.rows, t.rows.size(), t.total, compaction.known_texts);
      break;
    }
    case CompactionKind::kBuckets: {
      const Buckets& b = compaction.buckets();
      out.append("__buckets:");
      out.append(b.discriminator);
      out.push_back('\n');
      for (const Bucket& bucket : b.buckets) {
        out.append("__key:");
        write_key(out, bucket.key);
        out.push_back('\n');
        render(out, bucket.columns, bucket.rows, bucket.rows.size(), bucket.rows.size(),
               compaction.known_texts);
      }
      break;
    }
    case CompactionKind::kUntouched:
      break;
  }
  return out;
}

}  // namespace wisp::compaction

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_SCALAR_TEXT_H_
