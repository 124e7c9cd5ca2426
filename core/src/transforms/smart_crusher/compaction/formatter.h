// Table formatters: render a Compaction as the text that replaces an array.
//
// Three formats, known by exact name: "json" (the table as a JSON object), "csv-schema" (a
// schema line, directive lines and one comma-separated line per row; the default) and
// "markdown-kv" (a bullet per row with one "key: value" line per present key). Every value
// stays recoverable from the csv-schema text: reserved words mark missing keys and nulls,
// text that could be taken for one of them is quoted, embedded JSON is quoted or
// length-prefixed.
//
// Formatters hold no changing state: thread-safe, shareable. Nothing fails; every
// compaction has a text (an Untouched one renders as "null" in json, empty otherwise).
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FORMATTER_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FORMATTER_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "transforms/smart_crusher/compaction/csv_schema.h"
#include "transforms/smart_crusher/compaction/markdown_kv.h"
#include "transforms/smart_crusher/compaction/model.h"
#include "util/json_value.h"

namespace wisp::compaction {

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string_view name() const = 0;
  virtual std::string format(const Compaction& compaction) const = 0;
  // Byte length of format(compaction).
  virtual size_t rendered_len(const Compaction& compaction) const {
    return format(compaction).size();
  }
};

class JsonFormatter final : public Formatter {
 public:
  std::string_view name() const override { return "json"; }
  std::string format(const Compaction& compaction) const override;

 private:
  bool pretty_ = false;  // every construction keeps the text compact
};

class CsvSchemaFormatter final : public Formatter {
 public:
  std::string_view name() const override { return "csv-schema"; }
  std::string format(const Compaction& compaction) const override;
};

class MarkdownKvFormatter final : public Formatter {
 public:
  std::string_view name() const override { return "markdown-kv"; }
  std::string format(const Compaction& compaction) const override;
};

// The formatter of an exact, case-sensitive name, or null.
std::shared_ptr<const Formatter> formatter_by_name(std::string_view name);

// ---- json -------------------------------------------------------------------------------

// The JSON value the json format writes: {"_compaction": "table", "_schema", "_kept",
// "_total", "_rows"} or {"_compaction": "buckets", "_discriminator", "_total", "_buckets"};
// null for Untouched.
json::Value render_json_table(const Compaction& compaction);

}  // namespace wisp::compaction

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_FORMATTER_H_
