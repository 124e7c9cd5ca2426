// The csv-schema writer (declared in formatter.h).
#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ccr/persist.h"
#include "transforms/smart_crusher/compaction/encodings.h"
#include "transforms/smart_crusher/compaction/flat_index.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "transforms/smart_crusher/compaction/prefetch.h"
#include "util/pyjson.h"
#include "util/utf8.h"

namespace wisp::compaction {

namespace {

constexpr char kUnitSeparator = '\x1F';

// SWAR: true when any byte of `w` equals `c`.
inline bool word_has_byte(uint64_t w, unsigned char c) {
  uint64_t x = w ^ (0x0101010101010101ULL * c);
  return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
}

inline bool is_quote_trigger(char c) {
  return c == ',' || c == '"' || c == '\n' || c == '\r' || c == kUnitSeparator;
}

inline bool contains_quote_mark(std::string_view text) {
  return std::memchr(text.data(), '"', text.size()) != nullptr;
}

void append_decimal(std::string& out, uint64_t n) {
  // Dictionary and head indexes are mostly one digit.
  if (n < 10) {
    out.push_back(static_cast<char>('0' + n));
    return;
  }
  char buf[20];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(p, buf + sizeof buf);
}

void append_signed(std::string& out, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// "\"...\"" with every quotation mark doubled.
void append_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  size_t start = 0;
  for (;;) {
    const void* hit = std::memchr(text.data() + start, '"', text.size() - start);
    if (hit == nullptr) break;
    size_t at = static_cast<const char*>(hit) - text.data();
    out.append(text.substr(start, at + 1 - start));
    out.push_back('"');
    start = at + 1;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

bool is_reserved(std::string_view t) {
  if (t.size() < 2) return t == "=";
  if (t[0] != '_' || t[1] != '_') return false;
  return t == "__missing__" || t == "__null__" || t.starts_with("__dict:") ||
         t.starts_with("__affix:") || t.starts_with("__head:") || t.starts_with("__stats:");
}

void append_compact_json(const json::Value& v, std::string& out) {
  py_json_dumps(v, out, PyJsonOptions{.sort_keys = false, .compact = true, .ensure_ascii = false});
}

void append_scalar(const json::Value& v, std::string& out, std::string& scratch) {
  switch (v.kind()) {
    case json::Kind::kNull:
      out.append("__null__");
      return;
    case json::Kind::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case json::Kind::kNumber:
      out.append(v.number_text());
      return;
    case json::Kind::kString:
      if (needs_csv_quotes(v.as_string())) {
        append_quoted(v.as_string(), out);
      } else {
        out.append(v.as_string());
      }
      return;
    case json::Kind::kArray:
    case json::Kind::kObject:
      scratch.clear();
      append_compact_json(v, scratch);
      append_quoted(scratch, out);
      return;
  }
}

void append_cell(const Cell& cell, std::string& out, std::string& scratch) {
  switch (cell.kind()) {
    case CellKind::kNested:
      append_quoted(JsonFormatter().format(cell.nested()), out);
      return;
    case CellKind::kOpaque: {
      const OpaqueRef& ref = cell.opaque();
      out.append(opaque_ccr_marker(ref.key, opaque_kind_name(ref.kind), ref.byte_size));
      return;
    }
    case CellKind::kMissing:
      out.append("__missing__");
      return;
    case CellKind::kJson:
      scratch.clear();
      append_compact_json(cell.value(), scratch);
      append_quoted(scratch, out);
      return;
    case CellKind::kScalar:
      if (cell.value().is_string()) {
        append_csv_quoted(cell.value().as_string(), out);
      } else {
        append_scalar(cell.value(), out, scratch);
      }
      return;
  }
}

// Per visible column: its encoding state and where its last written text sits in `out`.
struct ColumnState {
  const Column* column = nullptr;
  size_t index = 0;
  TimestampDeltaState timestamps;
  // Heads, or dict entries: those only once a row hint misses.
  internal::FlatIndex positions;
  bool positions_built = false;
  size_t prev_offset = 0;
  size_t prev_len = 0;
  bool has_prev = false;
  bool reads_values = true;
};

// Rule 1: the column's encoding; false when it does not apply to this cell.
bool append_encoded(ColumnState& st, const json::Value& v, size_t row, std::string& out,
                    std::string& scratch) {
  const ColumnEncoding& enc = *st.column->encoding;
  switch (enc.index()) {
    case 1:  // TimestampDelta
      if (!v.is_string()) return false;
      encode_timestamp_delta(st.timestamps, v.as_string(), out);
      return true;
    case 2: {  // Dict
      const DictEncoding& d = std::get<2>(enc);
      // The value the entry was found for: its text is not even read.
      if (row < d.row_values.size() && d.row_values[row] == &v && row < d.row_entries.size() &&
          d.row_entries[row] < d.entries.size()) {
        append_decimal(out, d.row_entries[row]);
        return true;
      }
      if (!v.is_string()) return false;
      std::string_view s = v.as_string();
      if (row < d.row_entries.size()) {
        uint32_t e = d.row_entries[row];
        if (e < d.entries.size() && internal::same_text(d.entries[e], s)) {
          append_decimal(out, e);
          return true;
        }
      }
      if (!st.positions_built) {
        for (const std::string& e : d.entries) st.positions.insert(e);
        st.positions_built = true;
      }
      int64_t at = st.positions.find(s);
      if (at < 0) return false;
      append_decimal(out, static_cast<uint64_t>(at));
      return true;
    }
    case 3: {  // ScaledDecimal
      if (!v.is_number()) return false;
      auto s = parse_scaled_decimal(v.number_text(), std::get<3>(enc).scale);
      if (!s) return false;
      out.append(*s);
      return true;
    }
    case 4: {  // Affix
      if (!v.is_string()) return false;
      const AffixEncoding& a = std::get<4>(enc);
      std::string_view s = v.as_string();
      if (s.size() < a.prefix.size() + a.suffix.size() || !s.starts_with(a.prefix) ||
          !s.ends_with(a.suffix)) {
        return false;
      }
      append_csv_quoted(s.substr(a.prefix.size(), s.size() - a.prefix.size() - a.suffix.size()),
                        out);
      return true;
    }
    case 5: {  // Head
      if (!v.is_string()) return false;
      const HeadEncoding& h = std::get<5>(enc);
      auto split = split_at_char(v.as_string(), h.separator);
      if (!split) return false;
      int64_t at = st.positions.find(split->first);
      if (at < 0) return false;
      scratch.clear();
      append_numeric_prefix(static_cast<uint64_t>(at), h.separator, split->second, scratch);
      append_csv_quoted(scratch, out);
      return true;
    }
    default:
      return false;
  }
}

void append_cell_text(ColumnState& st, const Cell& cell, size_t row, std::string& out,
                      std::string& scratch) {
  const Column& col = *st.column;
  if (cell.is_scalar()) {
    const json::Value& v = cell.value();
    if (col.encoding && append_encoded(st, v, row, out, scratch)) return;
    if (col.type == ColumnType::kJson) {
      if (v.is_array() || v.is_object()) {
        scratch.clear();
        append_compact_json(v, scratch);
        if (contains_quote_mark(scratch)) {
          // Length-prefixed: the reader takes exactly that many characters, no unquoting.
          out.push_back(kUnitSeparator);
          append_decimal(out, utf8::count_scalars(scratch));
          out.append(scratch);
        } else {
          out.push_back('"');
          out.append(scratch);
          out.push_back('"');
        }
        return;
      }
      if (v.is_string()) {
        append_quoted(v.as_string(), out);
        return;
      }
    }
  }
  append_cell(cell, out, scratch);
}

void append_constant(const json::Value& v, std::string& out, std::string& scratch) {
  if (v.is_string()) {
    std::string_view s = v.as_string();
    if (needs_csv_quotes(s) || s.find_first_of("{}=") != std::string_view::npos) {
      append_quoted(s, out);
    } else {
      out.append(s);
    }
    return;
  }
  append_scalar(v, out, scratch);
}

constexpr size_t kValuesAhead = 6;
constexpr size_t kTextsAhead = 3;

bool has_value(const Cell& cell) {
  return cell.kind() == CellKind::kScalar || cell.kind() == CellKind::kJson;
}

// Dictionary columns with row hints take their entries without reading the values.
bool reads_values(const ColumnState& st) {
  const Column& c = *st.column;
  return !(c.encoding && c.encoding->index() == 2 && !std::get<2>(*c.encoding).row_values.empty());
}

void prefetch_values(const Row& row, const std::vector<ColumnState>& visible) {
  for (const ColumnState& st : visible) {
    if (st.reads_values && st.index < row.size() && has_value(row[st.index])) {
      internal::prefetch(&row[st.index].value());
    }
  }
}

void prefetch_texts(const Row& row, const std::vector<ColumnState>& visible) {
  for (const ColumnState& st : visible) {
    if (!st.reads_values || st.index >= row.size() || !has_value(row[st.index])) continue;
    const json::Value& v = row[st.index].value();
    if (v.is_string()) internal::prefetch(v.as_string().data());
  }
}

bool is_visible(const Column& c) {
  return !c.constant && !(c.encoding && c.encoding->index() == 0);
}

}  // namespace

bool needs_csv_quotes(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  // Whole blocks, then one last block that overlaps the previous one: no byte-by-byte tail
  // except for texts shorter than a word.
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i us = _mm_set1_epi8(kUnitSeparator);
    auto hit = [&](const char* at) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      __m128i h =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
                       _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                    _mm_cmpeq_epi8(v, us)));
      return _mm_movemask_epi8(h) != 0;
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (hit(p + i)) return true;
    }
    return i < n && hit(p + n - 16);
  }
#endif
  if (n >= 8) {
    auto hit = [](const char* at) {
      uint64_t w;
      std::memcpy(&w, at, 8);
      return word_has_byte(w, ',') || word_has_byte(w, '"') || word_has_byte(w, '\n') ||
             word_has_byte(w, '\r') || word_has_byte(w, kUnitSeparator);
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (hit(p + i)) return true;
    }
    return i < n && hit(p + n - 8);
  }
  for (size_t i = 0; i < n; ++i) {
    if (is_quote_trigger(p[i])) return true;
  }
  return false;
}

void append_csv_quoted(std::string_view text, std::string& out) {
  if (is_reserved(text) || needs_csv_quotes(text)) {
    append_quoted(text, out);
  } else {
    out.append(text);
  }
}

std::string csv_quote(std::string_view text) {
  std::string out;
  append_csv_quoted(text, out);
  return out;
}

std::string render_csv_scalar(const json::Value& value) {
  std::string out, scratch;
  append_scalar(value, out, scratch);
  return out;
}

std::string render_csv_cell(const Cell& cell) {
  std::string out, scratch;
  append_cell(cell, out, scratch);
  return out;
}

void render_csv_schema(std::string& out, std::span<const Column> columns, std::span<const Row> rows,
                       size_t n, uint64_t total) {
  std::string scratch;
  out.push_back('[');
  append_decimal(out, n);
  if (n < total) {
    out.push_back('/');
    append_decimal(out, total);
  }
  out.append("]{");
  for (size_t c = 0; c < columns.size(); ++c) {
    const Column& col = columns[c];
    if (c > 0) out.push_back(',');
    out.append(col.name);
    out.push_back(':');
    out.append(column_type_name(col.type));
    if (col.nullable) out.push_back('?');
    if (col.encoding) {
      const ColumnEncoding& enc = *col.encoding;
      switch (enc.index()) {
        case 0:
          out.push_back('=');
          append_signed(out, std::get<0>(enc).start);
          out.push_back('+');
          append_signed(out, std::get<0>(enc).step);
          break;
        case 1:
          out.push_back('~');
          break;
        case 3:
          out.push_back('%');
          append_decimal(out, std::get<3>(enc).scale);
          break;
        case 4:
          out.push_back('^');
          break;
        case 5:
          out.push_back('@');
          break;
        default:
          break;
      }
    } else if (col.constant) {
      out.push_back('=');
      append_constant(*col.constant, out, scratch);
    }
  }
  out.append("}\n");

  // Directive lines: dictionaries, then affixes, then heads.
  for (const Column& col : columns) {
    if (!col.encoding || col.encoding->index() != 2) continue;
    out.append("__dict:");
    out.append(col.name);
    out.push_back('=');
    const auto& entries = std::get<2>(*col.encoding).entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_csv_quoted(entries[i], out);
    }
    out.push_back('\n');
  }
  for (const Column& col : columns) {
    if (!col.encoding || col.encoding->index() != 4) continue;
    const AffixEncoding& a = std::get<4>(*col.encoding);
    out.append("__affix:");
    out.append(col.name);
    out.push_back('=');
    append_csv_quoted(a.prefix, out);
    out.push_back(',');
    append_csv_quoted(a.suffix, out);
    out.push_back('\n');
  }
  for (const Column& col : columns) {
    if (!col.encoding || col.encoding->index() != 5) continue;
    const HeadEncoding& h = std::get<5>(*col.encoding);
    out.append("__head:");
    out.append(col.name);
    out.push_back('=');
    utf8::append(out, h.separator);
    for (size_t i = 0; i < h.heads.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_csv_quoted(h.heads[i], out);
    }
    out.push_back('\n');
  }

  std::vector<ColumnState> visible;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (!is_visible(columns[c])) continue;
    ColumnState st;
    st.column = &columns[c];
    st.index = c;
    if (columns[c].encoding) {
      const ColumnEncoding& enc = *columns[c].encoding;
      if (enc.index() == 5) {
        const auto& heads = std::get<5>(enc).heads;
        for (const std::string& h : heads) st.positions.insert(h);
      }
    }
    st.reads_values = reads_values(st);
    visible.push_back(std::move(st));
  }

  size_t limit = std::min(n, rows.size());
  for (size_t r = 0; r < limit; ++r) {
    const Row& row = rows[r];
    // The values lie wherever the reader put them: ask for a later row's values, and for
    // the texts of a nearer row's strings, ahead of use.
    if (r + kValuesAhead < limit) prefetch_values(rows[r + kValuesAhead], visible);
    if (r + kTextsAhead < limit) prefetch_texts(rows[r + kTextsAhead], visible);
    bool first = true;
    for (ColumnState& st : visible) {
      if (st.index >= row.size()) {
        st.has_prev = false;
        continue;
      }
      if (!first) out.push_back(',');
      first = false;
      size_t start = out.size();
      append_cell_text(st, row[st.index], r, out, scratch);
      size_t len = out.size() - start;
      if (st.has_prev && len >= 2 && len == st.prev_len &&
          internal::same_text(std::string_view(out.data() + start, len),
                              std::string_view(out.data() + st.prev_offset, len))) {
        // Ditto; the earlier copy of the text stays the one later rows compare with.
        out.resize(start);
        out.push_back('=');
      } else {
        st.prev_offset = start;
        st.prev_len = len;
        st.has_prev = true;
      }
    }
    out.push_back('\n');
  }
}

std::string CsvSchemaFormatter::format(const Compaction& compaction) const {
  std::string out;
  switch (compaction.kind()) {
    case CompactionKind::kTable: {
      const Table& t = compaction.table();
      render_csv_schema(out, t.columns, t.rows, t.rows.size(), t.total);
      break;
    }
    case CompactionKind::kBuckets: {
      const Buckets& b = compaction.buckets();
      std::string scratch;
      out.append("__buckets:");
      out.append(b.discriminator);
      out.push_back('\n');
      for (const Bucket& bucket : b.buckets) {
        out.append("__key:");
        append_scalar(bucket.key, out, scratch);
        out.push_back('\n');
        render_csv_schema(out, bucket.columns, bucket.rows, bucket.rows.size(), bucket.rows.size());
      }
      break;
    }
    case CompactionKind::kUntouched:
      break;
  }
  return out;
}

}  // namespace wisp::compaction
