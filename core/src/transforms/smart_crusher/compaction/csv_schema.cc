#include "transforms/smart_crusher/compaction/csv_schema.h"

#include <charconv>
#include <cstring>
#include <type_traits>
#include <variant>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ccr/persist.h"
#include "transforms/smart_crusher/compaction/encodings.h"
#include "transforms/smart_crusher/compaction/flat_index.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "transforms/smart_crusher/compaction/prefetch.h"
#include "transforms/smart_crusher/compaction/scalar_text.h"
#include "util/pyjson.h"
#include "util/short_copy.h"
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

// "\"...\"" with every quotation mark doubled, as csv quotes a cell.
void append_double_quoted(std::string& out, std::string_view text) {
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

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint32_t load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The row lines are written through a raw pointer: the string is held at its full length
// while the rows are written and cut to the written length at the end, and each cell asks
// once for room for its longest text instead of checking on every byte.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), used_(s.size()) {
    s_.resize(std::max(s_.capacity(), used_ + 256));
    rebase();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n more bytes.
  void need(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  // Capacity for `total` bytes in all, in a block of about that size (a string grown in place
  // would double its capacity). Only reserved, and at most kMaxAhead past what is written:
  // grow() hands the bytes out as rows need them, so an estimate that later rows undercut (wide
  // first rows, say) costs address space, not memory.
  void expect(size_t total) {
    total = std::min(total, offset() + kMaxAhead);
    if (total <= s_.capacity()) return;
    // Only what is written moves; grow() hands out the rest of the room as rows need it.
    used_ = offset();
    std::string exact;
    exact.reserve(total);
    exact.append(s_.data(), used_);
    s_.swap(exact);
    rebase();
  }
  size_t offset() const { return static_cast<size_t>(p_ - base_); }
  const char* at(size_t offset) const { return base_ + offset; }
  void cut(size_t offset) { p_ = base_ + offset; }
  void finish() { s_.resize(offset()); }

  // The writers below assume need() made room.
  void put(char c) { *p_++ = c; }
  void put(std::string_view t) {
    copy_short(p_, t.data(), t.size());
    p_ += t.size();
  }
  void put_decimal(uint64_t n) {
    // Dictionary indexes are mostly short: one digit goes straight in, longer numbers two
    // digits a step.
    if (n < 10) {
      *p_++ = static_cast<char>('0' + n);
      return;
    }
    p_ = std::to_chars(p_, p_ + 20, n).ptr;
  }
  // "\"...\"" with every quotation mark doubled: at most 2 * size + 2 bytes.
  void put_quoted(std::string_view text) {
    *p_++ = '"';
    const char* b = text.data();
    const char* e = b + text.size();
    for (;;) {
      const void* hit = std::memchr(b, '"', static_cast<size_t>(e - b));
      if (hit == nullptr) break;
      const char* at = static_cast<const char*>(hit) + 1;
      put(std::string_view(b, static_cast<size_t>(at - b)));
      *p_++ = '"';
      b = at;
    }
    put(std::string_view(b, static_cast<size_t>(e - b)));
    *p_++ = '"';
  }

  // Whole texts, room included.
  void text(std::string_view t) {
    need(t.size());
    put(t);
  }
  void quoted(std::string_view t) {
    need(2 * t.size() + 2);
    put_quoted(t);
  }

 private:
  void rebase() {
    base_ = s_.data();
    p_ = base_ + used_;
    end_ = base_ + s_.size();
  }
  void grow(size_t n) {
    used_ = offset();
    size_t size = std::max(2 * s_.size(), used_ + n);
    // Within a reserved capacity, a step at a time: pages are touched only as rows are written.
    if (used_ + n <= s_.capacity()) {
      size = std::min(s_.capacity(), std::max(used_ + n, s_.size() + kStep));
    }
    s_.resize(size);
    rebase();
  }

  static constexpr size_t kMaxAhead = size_t{256} << 20;
  static constexpr size_t kStep = size_t{1} << 20;

  std::string& s_;
  size_t used_;
  char* base_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

void put_csv_quoted(Sink& out, std::string_view text) {
  if (is_reserved(text) || needs_csv_quotes(text)) {
    out.quoted(text);
  } else {
    out.text(text);
  }
}

// The compact text of a container: the one the caller holds, else written now.
std::string_view container_text(const json::Value& v, const KnownTexts& known) {
  const std::string_view held = known.find(v);
  return held.empty() ? py_json_compact_view(v) : held;
}

// csv-schema's spelling of a scalar: null is a reserved word, a string is quoted when it
// holds a quote trigger, a container is its compact JSON, quoted.
struct CsvScalar {
  Sink& out;
  const KnownTexts& known;
  void null() { out.text("__null__"); }
  void text(std::string_view t) { out.text(t); }
  void string(std::string_view s) {
    if (needs_csv_quotes(s)) {
      out.quoted(s);
    } else {
      out.text(s);
    }
  }
  void container(const json::Value& v) { out.quoted(container_text(v, known)); }
};

void put_scalar(Sink& out, const json::Value& v, const KnownTexts& known = {}) {
  CsvScalar format{out, known};
  write_scalar(format, v);
}

void put_cell(Sink& out, const Cell& cell, const KnownTexts& known = {}) {
  switch (cell.kind()) {
    case CellKind::kNested:
      out.quoted(JsonFormatter().format(cell.nested()));
      return;
    case CellKind::kOpaque: {
      const OpaqueRef& ref = cell.opaque();
      out.text(opaque_ccr_marker(ref.key, opaque_kind_name(ref.kind), ref.byte_size));
      return;
    }
    case CellKind::kMissing:
      out.text("__missing__");
      return;
    case CellKind::kJson:
      out.quoted(container_text(cell.value(), known));
      return;
    case CellKind::kScalar:
      if (cell.value().is_string()) {
        put_csv_quoted(out, cell.value().as_string());
      } else {
        put_scalar(out, cell.value(), known);
      }
      return;
  }
}

// The same writers for texts built outside the row loop (directives, single cells).
void append_scalar(std::string& out, const json::Value& v) {
  Sink sink(out);
  put_scalar(sink, v);
  sink.finish();
}

void append_cell(std::string& out, const Cell& cell) {
  Sink sink(out);
  put_cell(sink, cell);
  sink.finish();
}

// The date and zone of the last timestamp read in a column, so that a timestamp of the same
// day in the same zone only needs its time of day read: the rest of its text is the text
// already checked. Kept as the words they are compared as.
struct TimestampDay {
  uint64_t date8 = 0;  // "YYYY-MM-"
  uint32_t date4 = 0;  // "-DDT"
  uint64_t zone = 0;   // the zone's bytes
  size_t size = 0;     // of the whole text; 0 while no timestamp has been read
  int64_t base = 0;    // the instant of 00:00:00 that day in that zone
};

// What a visible column does with its cells, decided once per table.
enum class Mode : uint8_t { kPlain, kTimestamp, kDict, kScaled, kAffix, kHead };

// Per visible column: its encoding state and where its last written text sits in the output.
struct ColumnState {
  const Column* column = nullptr;
  size_t index = 0;
  Mode mode = Mode::kPlain;
  bool json_type = false;
  const DictEncoding* dict = nullptr;  // kDict
  // The row hints of a dictionary or head column, as plain arrays of hint_rows rows: the
  // value each row held when the table was built and its entry (or head) of entry_count.
  const json::Value* const* hint_values = nullptr;
  const uint32_t* hint_entries = nullptr;
  // kTimestamp: the row hints are the values and the instants they read as.
  const int64_t* hint_instants = nullptr;
  size_t hint_rows = 0;
  size_t entry_count = 0;
  uint64_t scale = 0;  // kScaled
  TimestampDeltaState timestamps;
  TimestampDay day;
  // Heads, or dict entries: those only once a row hint misses.
  internal::FlatIndex positions;
  bool positions_built = false;
  size_t prev_offset = 0;
  size_t prev_len = 0;
  // The dictionary entry the last written text names, or -1 for any other text.
  int64_t prev_entry = -1;
  bool has_prev = false;
  bool reads_values = true;
  const KnownTexts* known = nullptr;  // compact texts of cell values the caller holds
};

// The scaled-decimal cell text of `text` (as parse_scaled_decimal gives it) written in
// place; false, with nothing written, where that gives nothing.
bool put_scaled(Sink& out, std::string_view text, uint64_t scale) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view rest = negative ? text.substr(1) : text;
  size_t point = rest.find('.');
  if (point == std::string_view::npos || point == 0 || point + 1 >= rest.size()) return false;
  std::string_view int_part = rest.substr(0, point);
  std::string_view frac = rest.substr(point + 1);
  for (char c : int_part) {
    if (c < '0' || c > '9') return false;
  }
  for (char c : frac) {
    if (c < '0' || c > '9') return false;
  }
  if (scale > kMaxDecimalScale || frac.size() > scale) return false;
  out.need(rest.size() + kMaxDecimalScale + 2);
  if (negative) out.put('-');
  // The digits of int_part, frac and the padding zeros, without leading zeros ("0" if none).
  size_t lead = int_part.find_first_not_of('0');
  size_t pad = static_cast<size_t>(scale) - frac.size();
  if (lead != std::string_view::npos) {
    out.put(int_part.substr(lead));
    out.put(frac);
  } else {
    lead = frac.find_first_not_of('0');
    if (lead == std::string_view::npos) {
      out.put('0');
      return true;
    }
    out.put(frac.substr(lead));
  }
  for (size_t i = 0; i < pad; ++i) out.put('0');
  return true;
}

// Two decimal digits at `at`, or -1.
inline int two_digits(std::string_view t, size_t at) {
  unsigned a = static_cast<unsigned char>(t[at]) - '0';
  unsigned b = static_cast<unsigned char>(t[at + 1]) - '0';
  return a < 10 && b < 10 ? static_cast<int>(a * 10 + b) : -1;
}

// Seconds into the day of "hh:mm:ss" at offset 11, or -1 when that part is not a valid time.
inline int64_t time_of_day(std::string_view t) {
  if (t[13] != ':' || t[16] != ':') return -1;
  int h = two_digits(t, 11), m = two_digits(t, 14), s = two_digits(t, 17);
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return -1;
  return int64_t{h} * 3600 + m * 60 + s;
}

// The zone of a text of 20 or 25 bytes ("Z" or "+hh:mm" from offset 19) as one word.
inline uint64_t zone_bits(std::string_view t) {
  return load8(t.data() + t.size() - 8) >> (8 * (27 - t.size()));
}

// parse_iso_timestamp, with the date and zone of the day before taken as read when the text
// repeats them.
std::optional<IsoTimestamp> read_timestamp(TimestampDay& day, std::string_view text) {
  const char* p = text.data();
  if (day.size != 0 && text.size() == day.size && load8(p) == day.date8 &&
      load4(p + 7) == day.date4 && zone_bits(text) == day.zone) {
    int64_t tod = time_of_day(text);
    if (tod >= 0) return IsoTimestamp{day.base + tod, text.substr(19)};
  }
  auto ts = parse_iso_timestamp(text);
  if (ts) {
    day.date8 = load8(p);
    day.date4 = load4(p + 7);
    day.zone = zone_bits(text);
    day.size = text.size();
    day.base = ts->instant - time_of_day(text);
  }
  return ts;
}

// encode_timestamp_delta, written in place: the cells of a timestamp column are mostly a
// short delta in an unchanged zone.
// `instant`, when given, is what the text reads as (its zone follows the seconds).
void put_timestamp_delta(Sink& out, TimestampDeltaState& state, TimestampDay& day,
                         std::string_view text, const int64_t* instant) {
  auto ts = instant != nullptr
                ? std::optional<IsoTimestamp>(IsoTimestamp{*instant, text.substr(19)})
                : read_timestamp(day, text);
  if (!ts) {
    state.has_previous = false;
    out.text(text);
    return;
  }
  bool same_zone = internal::same_text(ts->zone, state.zone);
  if (!state.has_previous) {
    out.text(text);
  } else {
    // Both instants lie within years 1 to 9999, so the difference cannot overflow.
    int64_t delta = ts->instant - state.instant;
    out.need(22 + ts->zone.size());
    if (delta >= 0) {
      out.put('+');
      out.put_decimal(static_cast<uint64_t>(delta));
    } else {
      out.put('-');
      out.put_decimal(-static_cast<uint64_t>(delta));
    }
    if (!same_zone) {
      out.put('/');
      out.put(ts->zone);
    }
  }
  state.has_previous = true;
  state.instant = ts->instant;
  if (!same_zone) state.zone.assign(ts->zone);
}

// The entry (or head) the row's hint gives when the cell still points at the value it was
// found for (values do not change while a compaction lives): its text is not even read.
// -1 otherwise.
int64_t hinted_entry(const ColumnState& st, const json::Value& v, size_t row) {
  if (row < st.hint_rows && st.hint_values[row] == &v && st.hint_entries[row] < st.entry_count) {
    return st.hint_entries[row];
  }
  return -1;
}

// The positions of the column's entries or heads, indexed on the first miss of a row hint.
internal::FlatIndex& positions_of(ColumnState& st, const std::vector<std::string>& texts) {
  if (!st.positions_built) {
    for (const std::string& t : texts) st.positions.insert(t);
    st.positions_built = true;
  }
  return st.positions;
}

// The dictionary entry of a cell's value, or -1 when the value is no entry.
int64_t dict_entry(ColumnState& st, const json::Value& v, size_t row) {
  if (const int64_t hinted = hinted_entry(st, v, row); hinted >= 0) return hinted;
  const DictEncoding& d = *st.dict;
  if (!v.is_string()) return -1;
  std::string_view s = v.as_string();
  if (row < d.row_entries.size()) {
    uint32_t e = d.row_entries[row];
    if (e < d.entries.size() && internal::same_text(d.entries[e], s)) return e;
  }
  return positions_of(st, d.entries).find(s);
}

// Rule 1: the column's encoding; false when it does not apply to this cell.
bool put_encoded(Sink& out, ColumnState& st, const json::Value& v, size_t row,
                 std::string& scratch) {
  const ColumnEncoding& enc = *st.column->encoding;
  switch (st.mode) {
    case Mode::kTimestamp: {
      if (!v.is_string()) return false;
      // The instant read when the table was built, while the cell still points at its value.
      const int64_t* instant =
          row < st.hint_rows && st.hint_values[row] == &v ? &st.hint_instants[row] : nullptr;
      put_timestamp_delta(out, st.timestamps, st.day, v.as_string(), instant);
      return true;
    }
    case Mode::kScaled:
      return v.is_number() && put_scaled(out, v.number_text(), st.scale);
    case Mode::kAffix: {
      if (!v.is_string()) return false;
      const AffixEncoding& a = std::get<AffixEncoding>(enc);
      std::string_view s = v.as_string();
      if (s.size() < a.prefix.size() + a.suffix.size() ||
          !internal::same_text(s.substr(0, a.prefix.size()), a.prefix) ||
          !internal::same_text(s.substr(s.size() - a.suffix.size()), a.suffix)) {
        return false;
      }
      put_csv_quoted(out, s.substr(a.prefix.size(), s.size() - a.prefix.size() - a.suffix.size()));
      return true;
    }
    case Mode::kHead: {
      if (!v.is_string()) return false;
      const HeadEncoding& h = std::get<HeadEncoding>(enc);
      const std::string_view s = v.as_string();
      uint64_t at = 0;
      std::string_view rest;
      // The value the head was found for splits where it did then (a hint is trusted only
      // as far as the value starts with its head).
      if (const int64_t hinted = hinted_entry(st, v, row);
          hinted >= 0 && s.starts_with(h.heads[static_cast<size_t>(hinted)])) {
        at = static_cast<uint64_t>(hinted);
        rest = s.substr(h.heads[at].size());
      } else {
        auto split = split_at_char(s, h.separator);
        if (!split) return false;
        const int64_t found = positions_of(st, h.heads).find(split->first);
        if (found < 0) return false;
        at = static_cast<uint64_t>(found);
        rest = split->second;
      }
      scratch.clear();
      append_numeric_prefix(scratch, at, h.separator, rest);
      put_csv_quoted(out, scratch);
      return true;
    }
    default:
      return false;
  }
}

void put_cell_text(Sink& out, ColumnState& st, const Cell& cell, size_t row, std::string& scratch) {
  if (cell.is_scalar()) {
    const json::Value& v = cell.value();
    if (st.mode != Mode::kPlain && put_encoded(out, st, v, row, scratch)) {
      return;
    }
    if (st.json_type) {
      if (v.is_array() || v.is_object()) {
        const std::string_view text = container_text(v, *st.known);
        out.need(text.size() + 22);
        if (contains_quote_mark(text)) {
          // Length-prefixed: the reader takes exactly that many characters, no unquoting.
          out.put(kUnitSeparator);
          out.put_decimal(utf8::count_scalars(text));
          out.put(text);
        } else {
          out.put('"');
          out.put(text);
          out.put('"');
        }
        return;
      }
      if (v.is_string()) {
        out.quoted(v.as_string());
        return;
      }
    } else if (st.column->unquoted_strings && v.is_string()) {
      // The compactor found that no string of the column needs quoting.
      out.text(v.as_string());
      return;
    }
  }
  put_cell(out, cell, *st.known);
}

// Whether two written texts of 2 to 16 bytes are equal. `a` was written just now: it is read
// in the pieces copy_short writes (two overlapping words, or bytes), so each read is served
// whole from one pending store instead of waiting for the stores to reach the cache.
inline bool same_short(const char* a, const char* b, size_t len) {
  if (len >= 8) {
    return ((load8(a) ^ load8(b)) | (load8(a + len - 8) ^ load8(b + len - 8))) == 0;
  }
  if (len >= 4) {
    return ((load4(a) ^ load4(b)) | (load4(a + len - 4) ^ load4(b + len - 4))) == 0;
  }
  return a[0] == b[0] && a[1] == b[1] && a[len - 1] == b[len - 1];
}

// Ditto: a text of two or more bytes equal to the column's last written text becomes "=";
// the earlier copy of the text stays the one later rows compare with.
void settle_ditto(Sink& out, ColumnState& st, size_t start, int64_t entry) {
  size_t len = out.offset() - start;
  if (st.has_prev && len >= 2 && len == st.prev_len &&
      (len <= 16 ? same_short(out.at(start), out.at(st.prev_offset), len)
                 : std::memcmp(out.at(start), out.at(st.prev_offset), len) == 0)) {
    out.cut(start);
    out.put('=');
    return;
  }
  st.prev_offset = start;
  st.prev_len = len;
  st.prev_entry = entry;
  st.has_prev = true;
}

void put_row_cell(Sink& out, ColumnState& st, const Cell& cell, size_t row, std::string& scratch) {
  if (st.mode == Mode::kDict && cell.is_scalar()) {
    int64_t e = dict_entry(st, cell.value(), row);
    if (e >= 0) {
      out.need(21);
      if (st.has_prev && st.prev_entry >= 0) {
        // Distinct entries have distinct indexes: the texts are equal exactly when the
        // entries are.
        if (e == st.prev_entry && e >= 10) {
          out.put('=');
          return;
        }
        st.prev_offset = out.offset();
        out.put_decimal(static_cast<uint64_t>(e));
        st.prev_len = out.offset() - st.prev_offset;
        st.prev_entry = e;
        return;
      }
      size_t start = out.offset();
      out.put_decimal(static_cast<uint64_t>(e));
      settle_ditto(out, st, start, e);
      return;
    }
  }
  size_t start = out.offset();
  put_cell_text(out, st, cell, row, scratch);
  settle_ditto(out, st, start, -1);
}

void append_constant(std::string& out, const json::Value& v) {
  if (v.is_string()) {
    std::string_view s = v.as_string();
    if (needs_csv_quotes(s) || s.find_first_of("{}=") != std::string_view::npos) {
      append_double_quoted(out, s);
    } else {
      out.append(s);
    }
    return;
  }
  append_scalar(out, v);
}

// How many rows ahead the walk asks for the dictionary hints of a row and for its values.
// The cells lie in one array, which the processor streams in by itself; the values lie
// wherever the reader put them (their texts mostly inside them).
constexpr size_t kHintsAhead = 16;
// Rows written before the rest are sized from them.
constexpr size_t kSampleRows = 256;
constexpr size_t kValuesAhead = 5;

bool has_value(const Cell& cell) {
  return cell.kind() == CellKind::kScalar || cell.kind() == CellKind::kJson;
}

// Dictionary columns with row hints take their entries without reading the values.
bool reads_values(const ColumnState& st) {
  const Column& c = *st.column;
  const DictEncoding* dict = c.encoding ? std::get_if<DictEncoding>(&*c.encoding) : nullptr;
  return !(dict != nullptr && !dict->row_values.empty());
}

// The row hints of dictionary columns: one line holds the hints of several rows.
void prefetch_hints(const std::vector<ColumnState>& visible, size_t r) {
  for (const ColumnState& st : visible) {
    if (st.dict == nullptr) continue;
    const DictEncoding& d = *st.dict;
    if (r < d.row_values.size() && r % 8 == 0) internal::prefetch(&d.row_values[r]);
    if (r < d.row_entries.size() && r % 16 == 0) internal::prefetch(&d.row_entries[r]);
  }
}

void prefetch_values(const Row& row, const std::vector<ColumnState>& visible) {
  for (const ColumnState& st : visible) {
    if (st.reads_values && st.index < row.size() && has_value(row[st.index])) {
      // A value may straddle two lines: its text pointer sits at the start, its kind at the
      // end.
      const json::Value* v = &row[st.index].value();
      internal::prefetch(v);
      internal::prefetch(reinterpret_cast<const char*>(v + 1) - 1);
    }
  }
}

bool is_visible(const Column& c) {
  return !c.constant && !(c.encoding && std::holds_alternative<SequenceEncoding>(*c.encoding));
}

}  // namespace

bool needs_csv_quotes(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  // Whole blocks, then one last block that overlaps the previous one: no byte-by-byte tail
  // except for texts shorter than a word. A text shorter than a block (most cells) is tested
  // in one block too, made of its first and last 8 or 4 bytes (zero bytes test false).
#if defined(__SSE2__)
  if (n >= 4) {
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i us = _mm_set1_epi8(kUnitSeparator);
    auto hit_in = [&](__m128i v) {
      __m128i h =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
                       _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                    _mm_cmpeq_epi8(v, us)));
      return _mm_movemask_epi8(h) != 0;
    };
    if (n < 8) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return hit_in(_mm_set_epi32(0, 0, static_cast<int>(b), static_cast<int>(a)));
    }
    if (n < 16) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
      return hit_in(_mm_unpacklo_epi64(a, b));
    }
    auto hit = [&](const char* at) {
      return hit_in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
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

void append_csv_text(std::string& out, std::string_view text) {
  if (is_reserved(text) || needs_csv_quotes(text)) {
    append_double_quoted(out, text);
  } else {
    out.append(text);
  }
}

std::string csv_quote(std::string_view text) {
  std::string out;
  append_csv_text(out, text);
  return out;
}

std::string render_csv_scalar(const json::Value& value) {
  std::string out;
  append_scalar(out, value);
  return out;
}

std::string render_csv_cell(const Cell& cell) {
  std::string out;
  append_cell(out, cell);
  return out;
}

namespace {

// "[n]" or "[n/total]", then "{name:type?<mark>,...}" and a line feed: each column's encoding
// mark, or its constant.
void append_schema_line(std::string& out, std::span<const Column> columns, size_t n,
                        uint64_t total) {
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
      std::visit(
          [&out](const auto& enc) {
            using E = std::decay_t<decltype(enc)>;
            if constexpr (std::is_same_v<E, SequenceEncoding>) {
              out.push_back('=');
              append_signed(out, enc.start);
              out.push_back('+');
              append_signed(out, enc.step);
            } else if constexpr (std::is_same_v<E, TimestampDeltaEncoding>) {
              out.push_back('~');
            } else if constexpr (std::is_same_v<E, ScaledDecimalEncoding>) {
              out.push_back('%');
              append_decimal(out, enc.scale);
            } else if constexpr (std::is_same_v<E, AffixEncoding>) {
              out.push_back('^');
            } else if constexpr (std::is_same_v<E, HeadEncoding>) {
              out.push_back('@');
            }  // a dictionary has its directive line instead
          },
          *col.encoding);
    } else if (col.constant) {
      out.push_back('=');
      append_constant(out, *col.constant);
    }
  }
  out.append("}\n");
}

// The encoding of a column when it is an E, else null.
template <class E>
const E* encoding_as(const Column& col) {
  return col.encoding ? std::get_if<E>(&*col.encoding) : nullptr;
}

// Directive lines: dictionaries, then affixes, then heads.
void append_directives(std::string& out, std::span<const Column> columns) {
  for (const Column& col : columns) {
    const DictEncoding* dict = encoding_as<DictEncoding>(col);
    if (dict == nullptr) continue;
    out.append("__dict:");
    out.append(col.name);
    out.push_back('=');
    for (size_t i = 0; i < dict->entries.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_csv_text(out, dict->entries[i]);
    }
    out.push_back('\n');
  }
  for (const Column& col : columns) {
    const AffixEncoding* affix = encoding_as<AffixEncoding>(col);
    if (affix == nullptr) continue;
    out.append("__affix:");
    out.append(col.name);
    out.push_back('=');
    append_csv_text(out, affix->prefix);
    out.push_back(',');
    append_csv_text(out, affix->suffix);
    out.push_back('\n');
  }
  for (const Column& col : columns) {
    const HeadEncoding* head = encoding_as<HeadEncoding>(col);
    if (head == nullptr) continue;
    out.append("__head:");
    out.append(col.name);
    out.push_back('=');
    utf8::append(out, head->separator);
    for (size_t i = 0; i < head->heads.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_csv_text(out, head->heads[i]);
    }
    out.push_back('\n');
  }
}

// The write state of every column the rows show, in column order.
std::vector<ColumnState> visible_column_states(std::span<const Column> columns,
                                               const KnownTexts& known) {
  std::vector<ColumnState> visible;
  for (size_t c = 0; c < columns.size(); ++c) {
    const Column& col = columns[c];
    if (!is_visible(col)) continue;
    ColumnState st;
    st.column = &col;
    st.index = c;
    st.json_type = col.type == ColumnType::kJson;
    st.known = &known;
    if (const TimestampDeltaEncoding* t = encoding_as<TimestampDeltaEncoding>(col)) {
      st.mode = Mode::kTimestamp;
      st.hint_values = t->row_values.data();
      st.hint_instants = t->row_instants.data();
      st.hint_rows = std::min(t->row_values.size(), t->row_instants.size());
    } else if (const DictEncoding* d = encoding_as<DictEncoding>(col)) {
      st.mode = Mode::kDict;
      st.dict = d;
      st.hint_values = d->row_values.data();
      st.hint_entries = d->row_entries.data();
      st.hint_rows = std::min(d->row_values.size(), d->row_entries.size());
      st.entry_count = d->entries.size();
    } else if (const ScaledDecimalEncoding* scaled = encoding_as<ScaledDecimalEncoding>(col)) {
      st.mode = Mode::kScaled;
      st.scale = scaled->scale;
    } else if (encoding_as<AffixEncoding>(col) != nullptr) {
      st.mode = Mode::kAffix;
    } else if (const HeadEncoding* head = encoding_as<HeadEncoding>(col)) {
      st.mode = Mode::kHead;  // its heads indexed once a cell lacks its row hint
      st.hint_values = head->row_values.data();
      st.hint_entries = head->row_heads.data();
      st.hint_rows = std::min(head->row_values.size(), head->row_heads.size());
      st.entry_count = head->heads.size();
    }
    st.reads_values = reads_values(st);
    visible.push_back(std::move(st));
  }
  return visible;
}

}  // namespace

void render_csv_schema(std::string& out, std::span<const Column> columns, const Rows& rows,
                       size_t n, uint64_t total, const KnownTexts& known) {
  std::string scratch;
  append_schema_line(out, columns, n, total);
  append_directives(out, columns);
  std::vector<ColumnState> visible = visible_column_states(columns, known);

  Sink sink(out);
  size_t limit = std::min(n, rows.size());
  const size_t rows_start = sink.offset();
  for (size_t r = 0; r < limit; ++r) {
    if (r == kSampleRows && limit > 2 * kSampleRows) {
      // The text is held while other renderings are made: sized from the first rows rather
      // than by doubling, it needs far less slack and fewer moves.
      const size_t sample = sink.offset() - rows_start;
      const size_t estimate = sample / kSampleRows * limit + sample;
      sink.expect(rows_start + estimate + estimate / 16);
    }
    const Row row = rows[r];
    if (r + kHintsAhead < limit) prefetch_hints(visible, r + kHintsAhead);
    if (r + kValuesAhead < limit) prefetch_values(rows[r + kValuesAhead], visible);
    bool first = true;
    for (ColumnState& st : visible) {
      if (st.index >= row.size()) {
        st.has_prev = false;
        continue;
      }
      if (!first) {
        sink.need(1);
        sink.put(',');
      }
      first = false;
      put_row_cell(sink, st, row[st.index], r, scratch);
    }
    sink.need(1);
    sink.put('\n');
  }
  sink.finish();
  // Trimmed, with room for the few lines callers append (the string would double to fit them).
  const size_t room = std::max<size_t>(1024, out.size() / 64);
  if (out.capacity() - out.size() > out.size() / 8 + room) {
    std::string trimmed;
    trimmed.reserve(out.size() + room);
    trimmed.append(out);
    out.swap(trimmed);
  }
}

std::string CsvSchemaFormatter::format(const Compaction& compaction) const {
  return format_lines(compaction, render_csv_schema,
                      [](std::string& out, const json::Value& key) { append_scalar(out, key); });
}

}  // namespace wisp::compaction
