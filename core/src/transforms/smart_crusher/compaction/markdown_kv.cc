/*
 * Writes the markdown-kv format. A header gives the kept count, plus the total when fewer rows
 * were kept, and the column schema. Each row then gets one bullet with a "name: value" line per
 * present cell. Names and strings are JSON-quoted when needs_mdkv_quotes says they could be
 * misread. Containers use the caller's held compact JSON when known_texts has it, and are
 * otherwise dumped compact. MarkdownKvFormatter::format hands render_markdown_kv and a key writer
 * to format_lines.
 */
#include "transforms/smart_crusher/compaction/markdown_kv.h"

#include "ccr/persist.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "transforms/smart_crusher/compaction/opaque.h"
#include "transforms/smart_crusher/compaction/scalar_text.h"
#include "util/decimal_text.h"
#include "util/pyjson.h"

namespace wisp::compaction {

namespace {

// A container's compact JSON: the text the caller holds, else written now.
void append_compact_json(std::string& out, const json::Value& v, const KnownTexts& known) {
  // An empty view means no held text, so the container is then serialised here, compact and in
  // insertion order.
  const std::string_view held = known.find(v);
  if (!held.empty()) {
    out.append(held);
    return;
  }
  py_json_dumps(v, out, PyJsonOptions{.sort_keys = false, .compact = true, .ensure_ascii = false});
}

// Start of the last UTF-8 character of a non-empty text.
size_t last_char_start(std::string_view text) {
  // Steps back over continuation bytes of the form 10xxxxxx. For "café", stored as the bytes c a f
  // C3 A9, it stops at C3, index 3.
  size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

void append_escaped_name(std::string& out, std::string_view name) {
  // A name containing ": " is quoted as well, because ": " is the separator between name and value
  // on each line.
  if (needs_mdkv_quotes(name) || name.find(": ") != std::string_view::npos) {
    py_json_escape_str(name, out, false);
  } else {
    out.append(name);
  }
}

// markdown-kv's spelling of a scalar: null as JSON has it, a string as a JSON literal when it
// could be misread, a container as its compact JSON.
struct MarkdownScalar {
  std::string& out;
  const KnownTexts& known;
  void null() { out.append("null"); }
  void text(std::string_view t) { out.append(t); }
  void string(std::string_view s) {
    if (needs_mdkv_quotes(s)) {
      py_json_escape_str(s, out, false);
    } else {
      out.append(s);
    }
  }
  void container(const json::Value& v) { append_compact_json(out, v, known); }
};

void append_scalar(std::string& out, const json::Value& v, const KnownTexts& known = {}) {
  MarkdownScalar format{out, known};
  write_scalar(format, v);
}

}  // namespace

bool needs_mdkv_quotes(std::string_view text) {
  // Empty text, any line break, or white space at the first or last character requires quotes. The
  // end check starts at the last character's first byte, so it reads a whole character there.
  if (text.empty()) return true;
  for (char c : text) {
    if (c == '\n' || c == '\r') return true;
  }
  return white_space_len(text, 0) != 0 || white_space_len(text, last_char_start(text)) != 0;
}

std::string mdkv_escape(std::string_view text) {
  std::string out;
  append_escaped_name(out, text);
  return out;
}

std::string render_mdkv_scalar(const json::Value& value) {
  std::string out;
  append_scalar(out, value);
  return out;
}

void render_markdown_kv(std::string& out, std::span<const Column> columns, const Rows& rows,
                        size_t n, uint64_t total, const KnownTexts& known) {
  out.push_back('[');
  append_decimal(out, n);
  // Keeping 3 of 10 rows gives "[3/10]", while keeping all 10 gives just "[10]".
  if (n < total) {
    out.push_back('/');
    append_decimal(out, total);
  }
  out.append("]{");
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) out.push_back(',');
    append_escaped_name(out, columns[c].name);
    out.push_back(':');
    out.append(column_type_name(columns[c].type));
    // A "?" after the type marks a nullable column, as in "name:string?".
    if (columns[c].nullable) out.push_back('?');
  }
  out.append("}\n");
  // Rows past n are not written even when present, and cells past the schema's columns are
  // ignored.
  size_t limit = std::min(n, rows.size());
  for (size_t r = 0; r < limit; ++r) {
    const Row& row = rows[r];
    bool first = true;
    size_t cells = std::min(row.size(), columns.size());
    for (size_t c = 0; c < cells; ++c) {
      const Cell& cell = row[c];
      // A missing cell writes no line at all, unlike a null cell, which writes "null".
      if (cell.is_missing()) continue;
      out.append(first ? "- " : "  ");
      first = false;
      append_escaped_name(out, columns[c].name);
      out.append(": ");
      switch (cell.kind()) {
        case CellKind::kScalar:
          append_scalar(out, cell.value(), known);
          break;
        case CellKind::kJson:
          append_compact_json(out, cell.value(), known);
          break;
        case CellKind::kNested:
          // A nested compaction is written inline as its compact json text.
          out.append(JsonFormatter().format(cell.nested()));
          break;
        case CellKind::kOpaque: {
          const OpaqueRef& ref = cell.opaque();
          out.append(opaque_ccr_marker(ref.key, opaque_kind_name(ref.kind), ref.byte_size));
          break;
        }
        case CellKind::kMissing:
          break;
      }
      out.push_back('\n');
    }
    // A row whose every cell is missing still gets a bare "-" bullet, so each written row keeps
    // its own bullet.
    if (first) out.append("-\n");
  }
}

std::string MarkdownKvFormatter::format(const Compaction& compaction) const {
  // Keys are written as markdown-kv scalars with no held texts, so a key that could be misread is
  // quoted like any string.
  return format_lines(compaction, render_markdown_kv,
                      [](std::string& out, const json::Value& key) { append_scalar(out, key); });
}

}  // namespace wisp::compaction
