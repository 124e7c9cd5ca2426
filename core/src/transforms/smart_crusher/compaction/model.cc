/*
 * Builds the default run settings, turns the three enums into their name tokens, and frees what
 * the owning cell kinds hold.
 */
#include "transforms/smart_crusher/compaction/model.h"

#include "transforms/smart_crusher/compaction/formatter.h"

namespace wisp::compaction {

// The numbers here repeat the member defaults of OpaqueConfig and CompactorConfig. Only the
// formatter lookup can fail, giving nothing for a name it does not know.
std::optional<CompactionConfig> default_compaction_config(std::string_view formatter_name) {
  std::shared_ptr<const Formatter> formatter = formatter_by_name(formatter_name);
  if (!formatter) return std::nullopt;
  CompactionConfig config;
  config.formatter = std::move(formatter);
  config.compactor.opaque = OpaqueConfig{256, 0.95, 3};
  config.compactor.min_rows = 2;
  config.compactor.key_presence_ratio = 0.8;
  config.compactor.uniform_key_ratio = 0.6;
  config.compactor.max_flatten_keys = 6;
  config.compactor.bucket_min_distinct = 2;
  config.compactor.bucket_max_distinct = 8;
  config.compactor.store = nullptr;
  config.compactor.offload_opaque = true;
  return config;
}

// Dereferences the optional unchecked, so formatter_by_name must know "csv-schema"; the Defaults
// test checks that it does.
CompactionConfig default_compaction_config() { return *default_compaction_config("csv-schema"); }

std::string_view opaque_kind_name(OpaqueKind kind) {
  switch (kind) {
    case OpaqueKind::kBase64:
      return "base64";
    case OpaqueKind::kString:
      return "string";
    case OpaqueKind::kHtml:
      return "html";
  }
  // Reached only for a value outside the enumerators, as an integer cast to the enum can be; the
  // two name functions below do the same.
  return "string";
}

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kBool:
      return "bool";
    case ColumnType::kInt:
      return "int";
    case ColumnType::kFloat:
      return "float";
    case ColumnType::kString:
      return "string";
    case ColumnType::kJson:
      return "json";
  }
  return "json";
}

std::string_view compaction_kind_name(CompactionKind kind) {
  switch (kind) {
    case CompactionKind::kTable:
      return "table";
    case CompactionKind::kBuckets:
      return "buckets";
    case CompactionKind::kUntouched:
      return "untouched";
  }
  return "untouched";
}

// Runs only for the nested and opaque kinds, which destroy filters first. The assert is needed
// because Cell keeps its kind in the pointer's low three bits.
void Cell::destroy_owned() {
  static_assert(alignof(json::Value) >= 8 && alignof(Compaction) >= 8 && alignof(OpaqueRef) >= 8);
  if (kind() == CellKind::kNested) {
    // pointer() clears the tag bits first. Deleting the Compaction destroys its rows, and so, in
    // turn, any owning cells inside them.
    delete static_cast<const Compaction*>(pointer());
  } else if (kind() == CellKind::kOpaque) {
    delete static_cast<const OpaqueRef*>(pointer());
  }
}

}  // namespace wisp::compaction
