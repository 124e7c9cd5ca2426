#include "transforms/smart_crusher/compaction/document.h"

#include "ccr/ccr_store.h"
#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "util/json_reader.h"
#include "util/pyjson.h"

namespace wisp::compaction {

namespace {

// Could `text` be an embedded array or object? The reader allows only space, tab, line feed
// and carriage return before the value, so no other leading byte can start one.
inline bool may_hold_container(std::string_view text) {
  for (char c : text) {
    if (c == '{' || c == '[') return true;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return false;
}

struct Walker {
  const CompactionConfig& config;
  // Strings longer than this may be blobs (when there is a store to put them in).
  const uint64_t blob_min_len =
      config.compactor.store ? config.compactor.opaque.min_len : UINT64_MAX;

  // Rewrites `value` in place. `depth` is its nesting level (the document itself is 1).
  // `changed` is set when anything in the value was replaced: a replacement always differs
  // from what it replaces, so this equals comparing the result with the input.
  void walk(json::Value& value, size_t depth, std::vector<DroppedRef>& refs, bool& changed) {
    if (depth > json::kMaxDepth) return;
    switch (value.kind()) {
      case json::Kind::kObject: {
        for (json::Member& m : value.as_object()) visit(m.value, depth + 1, refs, changed);
        return;
      }
      case json::Kind::kArray: {
        json::Array& items = value.as_array();
        for (json::Value& item : items) visit(item, depth + 1, refs, changed);
        Compaction compaction =
            compact_table(std::span<const json::Value>(items), config.compactor);
        if (compaction.is_untouched()) return;
        collect_opaque_refs(compaction, refs);
        std::string text = config.formatter->format(compaction);
        // The compaction points into the items: drop it before they go.
        compaction = Compaction{Untouched{}};
        changed = true;
        value = json::Value::string(std::move(text));
        return;
      }
      case json::Kind::kString:
        walk_string(value, depth, refs, changed);
        return;
      default:
        return;
    }
  }

  // walk() for a child, with the common cases that leave it as it is decided here: numbers,
  // literals, and strings that are short and cannot hold a document.
  void visit(json::Value& value, size_t depth, std::vector<DroppedRef>& refs, bool& changed) {
    switch (value.kind()) {
      case json::Kind::kString: {
        std::string_view text = value.as_string();
        if (text.size() <= blob_min_len && !may_hold_container(text)) return;
        walk(value, depth, refs, changed);
        return;
      }
      case json::Kind::kArray:
      case json::Kind::kObject:
        walk(value, depth, refs, changed);
        return;
      default:
        return;
    }
  }

  void walk_string(json::Value& value, size_t depth, std::vector<DroppedRef>& refs, bool& changed) {
    std::string_view text = value.as_string();
    std::optional<json::Value> parsed;
    if (depth < json::kMaxDepth) parsed = parse_embedded_json(text);
    if (parsed) {
      std::vector<DroppedRef> fresh;
      bool inner_changed = false;
      walk(*parsed, depth + 1, fresh, inner_changed);
      if (!inner_changed) return;
      refs.insert(refs.end(), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
      changed = true;
      if (parsed->is_string()) {
        value = std::move(*parsed);
        return;
      }
      std::string out;
      py_json_dumps(*parsed, out,
                    PyJsonOptions{.sort_keys = false, .compact = true, .ensure_ascii = false});
      value = json::Value::string(std::move(out));
      return;
    }
    // Without a store the original would be kept nowhere: leave the string.
    if (!config.compactor.store) return;
    // No embedded container here, so only the length and blob tests remain.
    std::optional<OpaqueKind> kind = opaque_blob_kind(text, config.compactor.opaque);
    if (!kind) return;
    OpaqueSubstitution s = substitute_opaque(text, *kind, config.compactor.store);
    refs.push_back(DroppedRef::opaque(std::move(s.key), std::move(s.kind), s.byte_size));
    changed = true;
    value = json::Value::string(std::move(s.marker));
  }
};

void collect_rows(const Rows& rows, std::vector<DroppedRef>& refs) {
  for (const Row& row : rows) {
    for (const Cell& cell : row) {
      if (cell.kind() == CellKind::kNested) {
        collect_opaque_refs(cell.nested(), refs);
      } else if (cell.kind() == CellKind::kOpaque) {
        const OpaqueRef& ref = cell.opaque();
        refs.push_back(
            DroppedRef::opaque(ref.key, std::string(opaque_kind_name(ref.kind)), ref.byte_size));
      }
    }
  }
}

bool rows_have_opaque(const Rows& rows) {
  for (const Row& row : rows) {
    for (const Cell& cell : row) {
      if (cell.kind() == CellKind::kOpaque) return true;
      if (cell.kind() == CellKind::kNested && has_opaque_cell(cell.nested())) return true;
    }
  }
  return false;
}

}  // namespace

json::Value compact_value(json::Value value, const CompactionConfig& config,
                          std::vector<DroppedRef>& refs) {
  Walker walker{config};
  bool changed = false;
  walker.walk(value, 1, refs, changed);
  return value;
}

namespace {

std::optional<json::Value> embedded_container(std::string_view text, bool borrowing) {
  // Leading White_Space other than the reader's four would make the reader refuse the text.
  if (!may_hold_container(text)) return std::nullopt;
  json::ParseResult parsed = borrowing ? json::parse_borrowing(text) : json::parse(text);
  if (!parsed.ok || !(parsed.value.is_array() || parsed.value.is_object())) return std::nullopt;
  return std::move(parsed.value);
}

}  // namespace

std::optional<json::Value> parse_embedded_json(std::string_view text) {
  return embedded_container(text, false);
}

std::optional<json::Value> parse_embedded_json_borrowing(std::string_view text) {
  return embedded_container(text, true);
}

CompactionConfig with_store(CompactionConfig config, std::shared_ptr<CcrStore> store) {
  config.compactor.store = std::move(store);
  return config;
}

void collect_opaque_refs(const Compaction& compaction, std::vector<DroppedRef>& refs) {
  if (compaction.is_table()) {
    collect_rows(compaction.table().rows, refs);
  } else if (compaction.is_buckets()) {
    for (const Bucket& b : compaction.buckets().buckets) collect_rows(b.rows, refs);
  }
}

bool has_opaque_cell(const Compaction& compaction) {
  if (compaction.is_table()) return rows_have_opaque(compaction.table().rows);
  if (compaction.is_buckets()) {
    for (const Bucket& b : compaction.buckets().buckets) {
      if (rows_have_opaque(b.rows)) return true;
    }
  }
  return false;
}

namespace {

// The strings of a table's "json" columns that look like JSON, which make it no plain table.
bool json_column_holds_container_text(const Table& t) {
  if (!t.json_column_strings) return false;
  for (size_t c = 0; c < t.columns.size() && c < t.rows.width(); ++c) {
    if (t.columns[c].type != ColumnType::kJson) continue;
    for (const Row& row : t.rows) {
      const Cell& cell = row[c];
      if (!cell.is_scalar() || !cell.value().is_string()) continue;
      std::string_view s = cell.value().as_string();
      size_t k = s.find_first_not_of(" \t\n\r");
      if (k != std::string_view::npos && (s[k] == '[' || s[k] == '{')) return true;
    }
  }
  return false;
}

}  // namespace

CellCensus census_cells(const Compaction& compaction) {
  CellCensus out;
  if (!compaction.is_table()) {
    out.opaque = has_opaque_cell(compaction);
    return out;
  }
  const Table& t = compaction.table();
  bool plain = true;
  bool opaque = false;
  for (const Row& row : t.rows) {
    for (const Cell& cell : row) {
      switch (cell.kind()) {
        case CellKind::kScalar:
        case CellKind::kMissing:
          break;
        case CellKind::kJson:
          plain = false;
          break;
        case CellKind::kOpaque:
          opaque = true;
          break;
        case CellKind::kNested:
          plain = false;
          opaque = opaque || has_opaque_cell(cell.nested());
          break;
      }
    }
    if (!plain && opaque) break;  // both settled
  }
  out.plain = plain && !json_column_holds_container_text(t);
  out.opaque = opaque;
  return out;
}

}  // namespace wisp::compaction
