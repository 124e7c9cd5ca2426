#include "transforms/smart_crusher/compaction/compactor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "ccr/ccr_store.h"
#include "ccr/persist.h"
#include "transforms/smart_crusher/compaction/encodings.h"
#include "transforms/smart_crusher/compaction/flat_index.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "transforms/smart_crusher/compaction/opaque.h"
#include "transforms/smart_crusher/compaction/prefetch.h"
#include "util/failure.h"
#include "util/json_reader.h"
#include "util/saturating.h"
#include "util/short_copy.h"

namespace wisp::compaction {

namespace {

using RowPtrs = std::span<const json::Value* const>;

// A table may hold at most this many cells per present value (plus one per row); beyond
// that almost every cell would be an absent key and the text would grow with rows x keys.
constexpr uint64_t kSparseFactor = 16;
// At most this many cells are set aside per row for an object column before the rows show
// whether it flattens.
constexpr uint64_t kGuessedParts = 16;

// ---- Numbers ----------------------------------------------------------------------------

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An integer text that fits a signed 64-bit value (optional "+" or "-") or an unsigned one
// (optional "+").
bool is_integer_text(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (!all_digits(t)) return false;
  if (t.size() <= 18) return true;  // below 10^18: fits either way
  uint64_t mag = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), mag);
  if (r.ec != std::errc()) return false;
  return !negative || mag <= uint64_t{1} << 63;
}

// A signed 64-bit integer whose text is exactly its decimal writing ("-0", "+1", "007" are
// not: restoring them from start and step would change their text).
std::optional<int64_t> canonical_int(std::string_view t) {
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  char buf[24];
  auto w = std::to_chars(buf, buf + sizeof buf, v);
  if (std::string_view(buf, w.ptr - buf) != t) return std::nullopt;
  return v;
}

size_t decimal_len(int64_t v) {
  char buf[24];
  return std::to_chars(buf, buf + sizeof buf, v).ptr - buf;
}

size_t decimal_len_u(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// ---- Column types -----------------------------------------------------------------------

ColumnType type_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kBool:
      return ColumnType::kBool;
    case json::Kind::kNumber:
      return is_integer_text(v.number_text()) ? ColumnType::kInt : ColumnType::kFloat;
    case json::Kind::kString:
      return ColumnType::kString;
    default:
      return ColumnType::kJson;
  }
}

struct TypeState {
  bool seen = false;
  bool has_null = false;
  bool has_string = false;
  ColumnType type = ColumnType::kString;

  // Inline: it runs once for every cell of the table.
  [[gnu::always_inline]] void add(const json::Value& v) {
    if (v.is_null()) {
      has_null = true;
      return;
    }
    const bool is_string = v.is_string();
    has_string = has_string || is_string;
    if (seen && type == ColumnType::kJson) return;
    ColumnType t = is_string ? ColumnType::kString : type_of(v);
    if (!seen) {
      seen = true;
      type = t;
    } else if (t != type) {
      type = ColumnType::kJson;
    }
  }
};

// ---- Cost helpers -----------------------------------------------------------------------

bool is_reserved_cell(std::string_view t) {
  if (t.size() < 2) return t.size() == 1 && t[0] == '=';
  if (t[0] != '_' || t[1] != '_') return false;
  if (t == "__missing__" || t == "__null__") return true;
  return t.starts_with("__dict:") || t.starts_with("__affix:") || t.starts_with("__head:") ||
         t.starts_with("__stats:");
}

// Length of csv_quote(t), without building it.
inline uint64_t quoted_len(std::string_view t) {
  if (!needs_csv_quotes(t) && !is_reserved_cell(t)) return t.size();
  return t.size() + 2 + static_cast<uint64_t>(std::count(t.begin(), t.end(), '"'));
}

// ditto_cost over a sequence fed one text at a time; `same` tells whether the text equals the
// one before it.
struct DittoCost {
  uint64_t total = 0;
  uint64_t last_len = 0;  // the length last added
  // One text's term: a repeat is written as a one-byte ditto when that is shorter.
  static uint64_t cost(bool same, uint64_t len) { return (same && len >= 2) ? 1 : len; }
  void add(bool same, uint64_t len) {
    total += cost(same, len);
    last_len = len;
  }
};

bool has_line_break(std::string_view t) {
  // A plain loop: find_first_of calls memchr over its set once per byte of the text.
  for (char c : t) {
    if (c == '\n' || c == '\r') return true;
  }
  return false;
}

// Whether `o` has the keys, in order, of the first object seen in its column (`first`, which
// the first call sets).
bool keeps_shape(const json::Object*& first, const json::Object& o) {
  if (first == nullptr) {
    first = &o;
    return true;
  }
  const json::Object& ref = *first;
  if (o.size() != ref.size()) return false;
  for (size_t i = 0; i < o.size(); ++i) {
    if (!internal::same_text(o[i].key, ref[i].key)) return false;
  }
  return true;
}

// The texts of one column, gathered once for every stage: all cells Scalar strings, all
// Scalar numbers, or neither.
struct ColumnTexts {
  enum Shape : uint8_t { kStrings, kNumbers, kOther } shape = kOther;
  // The texts are copied into a few blocks per column, each twice the size of the one
  // before: every stage then reads contiguous memory instead of one cache line per row
  // wherever the values lie, and a full block is never moved (nor the views into it). A
  // text equal to the one before it shares that one's copy.
  std::vector<std::unique_ptr<char[]>> blocks;
  char* free_at = nullptr;
  size_t free_size = 0;
  size_t block_size = 0;
  std::vector<std::string_view> texts;  // views into `blocks`
  std::vector<uint8_t> same;            // texts[i] == texts[i - 1]
  std::vector<uint64_t> qlen;           // quoted_len of each text (strings only)
  uint64_t plain_total = 0;             // the plain_cost of every text (strings only)
  bool some_quoted = false;             // some text's quoted length is not its own

  // Copies `t` after the texts before it and views it (inline: once for most cells).
  [[gnu::always_inline]] void push(std::string_view t) {
    if (t.size() > free_size) add_block(t.size());
    char* at = free_at;
    copy_short(at, t.data(), t.size());
    free_at += t.size();
    free_size -= t.size();
    texts.emplace_back(at, t.size());
  }

 private:
  // Starts a block twice the size of the last one, at least `more` bytes.
  [[gnu::noinline]] void add_block(size_t more) {
    block_size = std::max({block_size * 2, more, size_t{256}});
    blocks.emplace_back(new char[block_size]);
    free_at = blocks.back().get();
    free_size = block_size;
  }
};

bool is_plain(const Column& c) { return !c.constant && !c.encoding; }

// ---- Encoding stages --------------------------------------------------------------------

// Collects the texts of every column while the cells are built (the values are in cache
// then): a column keeps them only while every row holds a Scalar string, or every row a
// Scalar number.
class TextGatherer {
 public:
  TextGatherer(size_t n_cols, size_t n_rows) : info_(n_cols), state_(n_cols), rows_(n_rows) {}

  void add(size_t c, size_t r, const Cell& cell) {
    add_value(c, r, cell.is_scalar() ? &cell.value() : nullptr);
  }

  // add() for the value of a Scalar cell, or nullptr for any other cell: inline, as it runs
  // once for every cell of the table.
  [[gnu::always_inline]] void add_value(size_t c, size_t r, const json::Value* v) {
    State& st = state_[c];
    if (st.dead) return;
    ColumnTexts& ct = info_[c];
    json::Kind kind = v != nullptr ? v->kind() : json::Kind::kNull;
    bool usable = kind == json::Kind::kString || kind == json::Kind::kNumber;
    if (!usable || (r > 0 && kind != st.kind) || ct.texts.size() != r) {
      kill(c);
      return;
    }
    if (r == 0) {
      st.kind = kind;
      ct.shape = kind == json::Kind::kString ? ColumnTexts::kStrings : ColumnTexts::kNumbers;
      // One entry per row follows unless the column dies, which frees these again; a column
      // that misses a row is dropped by finish(), so `same` and `qlen` are sized up front.
      ct.texts.reserve(rows_);
      ct.same.resize(rows_);
      if (kind == json::Kind::kString) ct.qlen.resize(rows_);
    }
    std::string_view t = kind == json::Kind::kString ? v->as_string() : v->number_text();
    bool same = r > 0 && internal::same_text(t, ct.texts.back());
    if (same) {
      ct.texts.push_back(ct.texts.back());
    } else {
      ct.push(t);
    }
    ct.same[r] = same;
    if (kind == json::Kind::kString) {
      const uint64_t q = same ? ct.qlen[r - 1] : quoted_len(t);
      ct.qlen[r] = q;
      ct.plain_total += DittoCost::cost(same, q);  // plain_cost, summed while in cache
      if (!same) ct.some_quoted |= q != t.size();
    }
  }

  // The gathered texts; columns missing from some row end up kOther.
  std::vector<ColumnTexts> finish() {
    for (size_t c = 0; c < info_.size(); ++c) {
      if (state_[c].dead || info_[c].texts.size() != rows_) info_[c] = ColumnTexts{};
    }
    return std::move(info_);
  }

 private:
  struct State {
    bool dead = false;
    json::Kind kind = json::Kind::kNull;
  };

  void kill(size_t c) {
    state_[c].dead = true;
    info_[c] = ColumnTexts{};
  }

  std::vector<ColumnTexts> info_;
  std::vector<State> state_;
  size_t rows_;
};

void choose_constants(std::vector<Column>& cols, const Rows& rows,
                      const std::vector<ColumnTexts>& info) {
  for (size_t c = 0; c < cols.size(); ++c) {
    if (!is_plain(cols[c])) continue;
    if (info[c].shape != ColumnTexts::kOther) {
      // Every cell a Scalar string, or every cell a Scalar number: equal values are equal
      // texts, which the gathered flags already compare, without going back to the rows.
      const ColumnTexts& ct = info[c];
      if (ct.shape == ColumnTexts::kStrings && ct.texts[0].empty()) continue;
      if (std::find(ct.same.begin() + 1, ct.same.end(), 0) != ct.same.end()) continue;
      cols[c].constant = rows[0][c].value();
      continue;
    }
    const json::Value* first = nullptr;
    bool ok = true;
    for (const Row& row : rows) {
      const Cell& cell = row[c];
      if (!cell.is_scalar()) {
        ok = false;
        break;
      }
      if (first == nullptr) {
        first = &cell.value();
        if (first->is_null() || (first->is_string() && first->as_string().empty())) {
          ok = false;
          break;
        }
      } else if (!(cell.value() == *first)) {
        ok = false;
        break;
      }
    }
    if (ok && first != nullptr) cols[c].constant = *first;
  }
}

void choose_sequences(std::vector<Column>& cols, const Rows& rows,
                      const std::vector<ColumnTexts>& info) {
  const uint64_t r = rows.size();
  size_t plain = std::count_if(cols.begin(), cols.end(), is_plain);
  for (size_t c = 0; c < cols.size(); ++c) {
    if (!is_plain(cols[c])) continue;
    if (plain < 2) return;
    if (info[c].shape != ColumnTexts::kNumbers) continue;
    const std::vector<std::string_view>& texts = info[c].texts;
    std::optional<int64_t> v0 = canonical_int(texts[0]);
    std::optional<int64_t> v1 = canonical_int(texts[1]);
    if (!v0 || !v1) continue;
    int64_t step;
    if (__builtin_sub_overflow(*v1, *v0, &step) || step == 0) continue;
    bool ok = true;
    uint64_t s = texts[0].size() + texts[1].size();
    int64_t prev = *v1;
    for (size_t i = 2; i < texts.size() && ok; ++i) {
      std::optional<int64_t> v = canonical_int(texts[i]);
      int64_t expect;
      ok = v && !__builtin_add_overflow(prev, step, &expect) && *v == expect;
      prev = expect;
      s += texts[i].size();
    }
    if (!ok) continue;
    uint64_t header = 2 + decimal_len(*v0) + decimal_len(step);
    if (header < s + r) {
      cols[c].encoding = SequenceEncoding{*v0, step};
      --plain;
    }
  }
}

// A chosen encoding's column and the list of row values its row hints were found for.
struct HintedColumn {
  size_t column;
  std::vector<const json::Value*>* values;
};

// Fills each column's hint values (its cells are all Scalar strings), every column in one
// pass over the rows.
void record_row_values(const Rows& rows, std::span<const HintedColumn> hinted) {
  if (hinted.empty()) return;
  for (const HintedColumn& h : hinted) h.values->reserve(rows.size());
  for (const Row& row : rows) {
    for (const HintedColumn& h : hinted) h.values->push_back(&row[h.column].value());
  }
}

void choose_timestamps(std::vector<Column>& cols, const Rows& rows,
                       const std::vector<ColumnTexts>& info) {
  std::string cell, prev_cell;
  std::vector<int64_t> instants;     // per row, for the writer (see TimestampDeltaEncoding)
  std::vector<HintedColumn> chosen;  // stable: `cols` is not resized here
  for (size_t c = 0; c < cols.size(); ++c) {
    if (!is_plain(cols[c]) || info[c].shape != ColumnTexts::kStrings) continue;
    const std::vector<std::string_view>& texts = info[c].texts;
    // Encode as encode_timestamp_column does. The decoder gives every cell back: the parser
    // takes only the fixed-width form with each field in range and a valid zone, and the
    // decoder writes an instant in its zone in exactly that form, so a text the parser took
    // comes back unchanged (the random column round trips of the encodings show it).
    DittoCost enc_cost, orig_cost;
    bool ok = true;
    int64_t prev_instant = 0;
    std::string_view prev_zone;
    instants.clear();
    for (size_t i = 0; i < texts.size() && ok; ++i) {
      std::string_view t = texts[i];
      if (i >= 2 && info[c].same[i]) {
        // A repeat of the previous text encodes as "+0".
        cell.assign("+0");
        enc_cost.add(cell == prev_cell, cell.size());
        orig_cost.add(true, t.size());
        std::swap(cell, prev_cell);
        instants.push_back(prev_instant);
        continue;
      }
      auto ts = parse_iso_timestamp(t);
      if (!ts) {
        ok = false;
        break;
      }
      cell.clear();
      if (i == 0) {
        cell.append(t);
      } else {
        int64_t delta = ts->instant - prev_instant;
        char buf[24];
        auto w = std::to_chars(buf, buf + sizeof buf, delta);
        if (delta >= 0) cell.push_back('+');
        cell.append(buf, w.ptr);
        if (ts->zone != prev_zone) {
          cell.push_back('/');
          cell.append(ts->zone);
        }
      }
      prev_instant = ts->instant;
      prev_zone = ts->zone;
      if (instants.capacity() == 0) instants.reserve(texts.size());
      instants.push_back(ts->instant);
      enc_cost.add(i > 0 && cell == prev_cell, cell.size());
      orig_cost.add(info[c].same[i], t.size());
      std::swap(cell, prev_cell);
    }
    if (ok && enc_cost.total < orig_cost.total) {
      TimestampDeltaEncoding& e = std::get<TimestampDeltaEncoding>(
          cols[c].encoding.emplace(TimestampDeltaEncoding{std::move(instants)}));
      instants = {};
      chosen.push_back({c, &e.row_values});
    }
  }
  record_row_values(rows, chosen);  // the values the instants were read from
}

// Shape of a scaled-decimal candidate: optional "-", digits, ".", 1 to 6 digits. Returns
// the number of fraction digits, or 0.
size_t decimal_fraction_digits(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  size_t point = t.find('.');
  if (point == std::string_view::npos) return 0;
  std::string_view ip = t.substr(0, point), fp = t.substr(point + 1);
  if (!all_digits(ip) || !all_digits(fp) || fp.size() > kMaxDecimalScale) return 0;
  return fp.size();
}

void choose_scaled_decimals(std::vector<Column>& cols, const std::vector<ColumnTexts>& info) {
  for (size_t c = 0; c < cols.size(); ++c) {
    if (!is_plain(cols[c]) || info[c].shape != ColumnTexts::kNumbers) continue;
    const std::vector<std::string_view>& texts = info[c].texts;
    uint64_t scale = 0;
    bool ok = true;
    for (std::string_view t : texts) {
      size_t f = is_integer_text(t) ? 0 : decimal_fraction_digits(t);
      if (f == 0) {
        ok = false;
        break;
      }
      scale = std::max<uint64_t>(scale, f);
    }
    if (!ok) continue;
    DittoCost enc_cost, orig_cost;
    std::string prev;
    for (size_t i = 0; i < texts.size() && ok; ++i) {
      std::string_view t = texts[i];
      auto enc = parse_scaled_decimal(t, scale);
      if (!enc) {
        ok = false;
        break;
      }
      // Converting back and writing the float is the costly part: skip it where the text's
      // form already settles the answer.
      if (!is_short_float_repr(t)) {
        std::optional<std::string> back = render_scaled_decimal(*enc, scale);
        double d = 0;
        ok = back.has_value() &&
             std::from_chars(back->data(), back->data() + back->size(), d).ec == std::errc() &&
             py_float_repr(d) == t;
      }
      if (!ok) break;
      enc_cost.add(i > 0 && *enc == prev, enc->size());
      orig_cost.add(info[c].same[i], t.size());
      prev = std::move(*enc);
    }
    if (ok && 1 + decimal_len_u(scale) + enc_cost.total < orig_cost.total) {
      cols[c].encoding = ScaledDecimalEncoding{scale};
    }
  }
}

// Cost of row i in the plain rendering (its ditto_cost term).
uint64_t plain_cost(const ColumnTexts& ct, size_t i) {
  return DittoCost::cost(ct.same[i], ct.qlen[i]);
}

// Whether a dictionary could pay off at all, from one cheap pass that builds no index: a
// text whose hash bit is still clear is certainly new (an entry, with a comma after the
// first, and an index at least the count of certainly new texts before it), and only the
// others can be repeats that save their plain cost. False when even that bound fails: then
// the exact choice below would fail too. Unique-valued columns end here.
constexpr size_t kDictionaryProbeRows = 1024;

// The hashes it takes are kept for the exact choice: `hashes[i]` for each row i before
// `hashed` whose text differs from the one before it; `fresh` counts the certainly new texts.
struct DictionaryProbe {
  std::vector<uint64_t> hashes;
  size_t hashed = 0;
  uint64_t fresh = 0;
  // The bits of the texts seen: one array for every column of a table, whose pages are then
  // the process's after the first column instead of a fresh block for each.
  std::vector<uint64_t> seen;
};

bool dictionary_may_pay(const ColumnTexts& ct, uint64_t fixed, uint64_t total,
                        DictionaryProbe& probe) {
  const size_t n = ct.texts.size();
  probe.hashes.resize(n);
  probe.hashed = 0;
  probe.fresh = 0;
  size_t bits = 64;
  while (bits < n * 16) bits *= 2;  // at most one bit in 16 set: few false repeats
  std::vector<uint64_t>& seen = probe.seen;
  seen.assign(bits / 64, 0);
  uint64_t overhead = fixed, gain = 0, fresh = 0, remaining = total;
  for (size_t i = 0; i < n; ++i) {
    uint64_t cost = plain_cost(ct, i);
    remaining -= cost;
    // As in the exact choice: even all later rows being repeats would not make up for it.
    if (overhead + (n - i) >= gain + cost + remaining) return false;
    probe.hashed = i + 1;
    if (!ct.same[i]) {
      uint64_t full = internal::text_hash(ct.texts[i]);
      probe.hashes[i] = full;
      uint64_t h = full & (bits - 1);
      uint64_t bit = uint64_t{1} << (h & 63);
      if ((seen[h >> 6] & bit) == 0) {
        seen[h >> 6] |= bit;
        overhead += decimal_len_u(fresh) + (fresh > 0 ? 1 : 0);
        ++fresh;
        probe.fresh = fresh;
        continue;
      }
    }
    gain += cost;
    overhead += 1;
    // Few distinct texts so far: a likely dictionary, which this bound would only confirm;
    // the exact choice decides.
    if (i == kDictionaryProbeRows && fresh * 16 < i) return true;
  }
  return overhead < gain;
}

constexpr size_t kSlotAhead = 16, kEntryAhead = 8, kKeyAhead = 4;

void choose_dictionaries(std::vector<Column>& cols, const Rows& rows,
                         const std::vector<ColumnTexts>& info, uint64_t r) {
  std::vector<uint32_t> row_entries;
  std::vector<HintedColumn> chosen;  // stable: `cols` is not resized here
  DictionaryProbe probe;
  for (size_t c = 0; c < cols.size(); ++c) {
    if (!is_plain(cols[c]) || info[c].shape != ColumnTexts::kStrings) continue;
    const ColumnTexts& ct = info[c];
    uint64_t remaining = ct.plain_total;  // plain cost of the rows after the current one
    if (!dictionary_may_pay(ct, cols[c].name.size() + 9, remaining, probe)) continue;
    // Each entry's text costs the same in the directive as in the row where it first occurs,
    // so the dictionary wins exactly when the other rows save more than the directive's
    // fixed part, its commas and the index texts cost. Once that can no longer happen even
    // if every remaining row were a repeat (each still writing an index of at least one
    // byte), the column stays plain.
    internal::FlatIndex pos(internal::FlatIndex::kBorrow);  // `ct` holds the texts
    // The probe's count of certainly new texts is close to the number of entries when it
    // saw every row, and a fair start when it stopped at a few distinct texts.
    pos.reserve(probe.fresh);
    uint64_t overhead = cols[c].name.size() + 9;
    uint64_t saved = 0;
    uint64_t prev_index = 0;
    bool ok = true;
    row_entries.clear();
    for (size_t i = 0; i < ct.texts.size() && ok; ++i) {
      uint64_t index = prev_index;
      bool fresh = false;
      // Unique-heavy columns make an index far larger than the caches: ask for what later
      // rows will read while this one is looked up (the rows' hashes are known).
      if (i + kSlotAhead < probe.hashed) {
        pos.prefetch_slot(probe.hashes[i + kSlotAhead]);
        pos.prefetch_entry(probe.hashes[i + kEntryAhead]);
        pos.prefetch_key(probe.hashes[i + kKeyAhead]);
      }
      if (!ct.same[i]) {
        uint64_t h = i < probe.hashed ? probe.hashes[i] : internal::text_hash(ct.texts[i]);
        auto inserted = pos.insert_hashed(ct.texts[i], h);
        index = inserted.first;
        fresh = inserted.second;
        if (fresh) {
          if (pos.size() > r - 1 || has_line_break(ct.texts[i])) ok = false;
          if (pos.size() > 1) ++overhead;
        }
      }
      uint64_t len = decimal_len_u(index);
      overhead += DittoCost::cost(i > 0 && index == prev_index, len);
      uint64_t cost = plain_cost(ct, i);
      remaining -= cost;
      if (!fresh) saved += cost;
      prev_index = index;
      row_entries.push_back(static_cast<uint32_t>(index));
      uint64_t rows_left = ct.texts.size() - 1 - i;
      if (overhead + rows_left >= saved + remaining) ok = false;
    }
    if (!ok || pos.size() < 2) continue;
    std::vector<std::string> entries;
    entries.reserve(pos.size());
    for (uint64_t e = 0; e < pos.size(); ++e) entries.emplace_back(pos.key(e));
    cols[c].encoding = DictEncoding{std::move(entries), row_entries};
    chosen.push_back({c, &std::get<DictEncoding>(*cols[c].encoding).row_values});
  }
  record_row_values(rows, chosen);  // the values the entries were found for
}

void choose_heads(std::vector<Column>& cols, const Rows& rows, const std::vector<ColumnTexts>& info,
                  uint64_t r) {
  // A separator that could no longer win must still be checked against the requirements,
  // since only a qualifying one ends the search; only the last one may stop early, as both
  // of its outcomes then leave the column plain.
  static constexpr char32_t kSeparators[] = {U'/', U':', U'.'};
  std::vector<HintedColumn> chosen;  // stable: `cols` is not resized here
  for (size_t c = 0; c < cols.size(); ++c) {
    if (!is_plain(cols[c]) || info[c].shape != ColumnTexts::kStrings) continue;
    const ColumnTexts& ct = info[c];
    const std::vector<std::string_view>& texts = ct.texts;
    const uint64_t orig_total = ct.plain_total;
    std::vector<uint32_t> row_heads;  // each row's head under the separator tried
    for (char32_t sep : kSeparators) {
      const bool last = sep == kSeparators[std::size(kSeparators) - 1];
      internal::FlatIndex pos(internal::FlatIndex::kBorrow);  // heads lie in `texts`
      std::vector<std::string_view> heads;
      row_heads.clear();
      uint64_t header = cols[c].name.size() + 1 + 9;
      DittoCost enc_cost;
      bool ok = true;
      uint64_t at = 0;
      for (size_t i = 0; i < texts.size() && ok; ++i) {
        bool same = ct.same[i];
        if (same) {
          // The text of the row before: the same head, index and cell, which the ditto
          // rule makes cost 1 or its own length as for the text.
          enc_cost.add(true, enc_cost.last_len);
          row_heads.push_back(static_cast<uint32_t>(at));
          continue;
        }
        auto split = split_at_char(texts[i], sep);
        if (!split) {
          ok = false;
          break;
        }
        auto inserted = pos.insert(split->first);
        at = inserted.first;
        // Room for every row once a text splits: most columns never get that far.
        if (row_heads.capacity() == 0) row_heads.reserve(texts.size());
        row_heads.push_back(static_cast<uint32_t>(at));
        if (inserted.second) {
          heads.push_back(split->first);
          header += 1 + quoted_len(split->first);
          ok = heads.size() <= r - 1 && !has_line_break(split->first);
        }
        // index + separator + rest: quoted exactly when the rest needs it; equal to the
        // previous cell exactly when the text is. Reading it back always gives this index and
        // rest (decimal digits, then a separator that is no digit), so the restore check
        // holds by construction.
        std::string_view rest = split->second;
        uint64_t len = decimal_len_u(at) + 1 + rest.size();
        if (needs_csv_quotes(rest)) {
          len += 2 + static_cast<uint64_t>(std::count(rest.begin(), rest.end(), '"'));
        }
        enc_cost.add(false, len);
        // Every later row costs at least one byte encoded.
        if (last && header + enc_cost.total + (texts.size() - 1 - i) >= orig_total) ok = false;
      }
      if (!ok || heads.size() < 2) continue;
      // The first separator that qualifies is the only one offered the cost test; it saw
      // every row, so the plain rendering costs the column's plain total.
      if (header + enc_cost.total < orig_total) {
        HeadEncoding& h = std::get<HeadEncoding>(cols[c].encoding.emplace(
            HeadEncoding{std::vector<std::string>(heads.begin(), heads.end()), sep}));
        h.row_heads = std::move(row_heads);
        chosen.push_back({c, &h.row_values});
      }
      break;
    }
  }
  record_row_values(rows, chosen);  // the values the heads were found for
}

void choose_affixes(std::vector<Column>& cols, const std::vector<ColumnTexts>& info) {
  for (size_t c = 0; c < cols.size(); ++c) {
    if (!is_plain(cols[c]) || info[c].shape != ColumnTexts::kStrings) continue;
    const std::vector<std::string_view>& texts = info[c].texts;
    auto [prefix, suffix] = common_affix(texts);
    if (prefix.size() + suffix.size() < 2 || has_line_break(prefix) || has_line_break(suffix)) {
      continue;
    }
    DittoCost enc_cost;
    bool ok = true;
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string_view t = texts[i];
      if (t.size() < prefix.size() + suffix.size() || !t.starts_with(prefix) ||
          !t.ends_with(suffix)) {
        ok = false;
        break;
      }
      std::string_view middle = t.substr(prefix.size(), t.size() - prefix.size() - suffix.size());
      enc_cost.add(info[c].same[i], quoted_len(middle));
    }
    if (!ok) continue;
    uint64_t header = quoted_len(prefix) + quoted_len(suffix) + cols[c].name.size() + 12;
    // Every text passed: the plain texts cost the total gathered with them.
    if (header + enc_cost.total < info[c].plain_total) {
      cols[c].encoding = AffixEncoding{std::string(prefix), std::string(suffix)};
    }
  }
}

// Columns of strings that all keep their length quoted need no quoting: noted for the writers.
void note_unquoted_strings(std::vector<Column>& cols, const std::vector<ColumnTexts>& info) {
  for (size_t c = 0; c < cols.size() && c < info.size(); ++c) {
    const ColumnTexts& ct = info[c];
    if (ct.shape != ColumnTexts::kStrings || ct.texts.empty()) continue;
    cols[c].unquoted_strings = !ct.some_quoted;
  }
}

void choose_encodings(std::vector<Column>& cols, const Rows& rows, std::vector<ColumnTexts> info) {
  const size_t r = rows.size();
  note_unquoted_strings(cols, info);
  if (r >= 2) choose_constants(cols, rows, info);
  if (r < 3) return;
  choose_sequences(cols, rows, info);
  choose_timestamps(cols, rows, info);
  choose_scaled_decimals(cols, info);
  choose_dictionaries(cols, rows, info, r);
  if (r >= 16) choose_heads(cols, rows, info, r);
  choose_affixes(cols, info);
}

// ---- Building ---------------------------------------------------------------------------

// Distinct keys of the rows, with presence counts and, for every member of every row, the
// id of its key.
// Rows lie wherever the reader put them: ask for the next rows' members ahead of use.
inline void prefetch_row(RowPtrs rows, size_t r) {
  if (r >= rows.size()) return;
  internal::prefetch_members(rows[r]->as_object());
}

// The member lists of a row's object values, which the walks read after the row's own (to
// compare their keys, or to place their parts): reading the row's members for them is cheap
// once the row is in cache.
inline void prefetch_nested(RowPtrs rows, size_t r) {
  if (r >= rows.size()) return;
  for (const json::Member& m : rows[r]->as_object()) {
    if (m.value.is_object()) internal::prefetch_members(m.value.as_object(), 512);
  }
}

struct KeyIndex {
  std::vector<std::string_view> names;
  std::vector<uint64_t> counts;
  std::vector<uint32_t> member_ids;  // all members of all rows, in row order
  std::vector<size_t> row_start;     // rows.size() + 1 offsets into member_ids
  // Per key, for flattening: whether every value is an object with the key list of the
  // first one (`shape`), noted in the same pass since the values sit beside their keys.
  std::vector<const json::Object*> shape;
  std::vector<uint8_t> uniform;

  explicit KeyIndex(RowPtrs rows) {
    internal::FlatIndex ids;
    row_start.reserve(rows.size() + 1);
    row_start.push_back(0);
    size_t prev_begin = 0, prev_end = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      prefetch_row(rows, r + 4);
      prefetch_nested(rows, r + 2);
      const json::Object& obj = rows[r]->as_object();
      size_t begin = member_ids.size();
      for (size_t j = 0; j < obj.size(); ++j) {
        std::string_view key = obj[j].key;
        uint32_t id;
        // Rows of one array mostly repeat the previous row's keys in the same order.
        if (prev_begin + j < prev_end &&
            internal::same_text(names[member_ids[prev_begin + j]], key)) {
          id = member_ids[prev_begin + j];
        } else {
          auto [at, fresh] = ids.insert(key);
          if (fresh) {
            names.push_back(key);
            counts.push_back(0);
            shape.push_back(nullptr);
            uniform.push_back(1);
          }
          id = static_cast<uint32_t>(at);
        }
        ++counts[id];
        member_ids.push_back(id);
        if (uniform[id]) note_shape(id, obj[j].value);
      }
      prev_begin = begin;
      prev_end = member_ids.size();
      row_start.push_back(member_ids.size());
    }
  }

  void note_shape(uint32_t id, const json::Value& v) {
    if (!v.is_object() || !keeps_shape(shape[id], v.as_object())) uniform[id] = 0;
  }
};

Compaction compact_rows(RowPtrs rows, const CompactorConfig& config, size_t depth);

struct Builder {
  const CompactorConfig& config;
  size_t depth;

  // Whether make_cell(v) is the Scalar cell of v, found without writing to the store or
  // compacting a nested array.
  bool makes_plain_cell(const json::Value& v) const {
    if (v.is_string()) {
      return !(config.offload_opaque && config.store &&
               v.as_string().size() > config.opaque.min_len);
    }
    if (v.is_array()) {
      const json::Array& items = v.as_array();
      if (items.size() < 2) return true;
      for (const json::Value& e : items) {
        if (!e.is_object()) return true;
      }
      return false;
    }
    return true;
  }

  Cell make_cell(const json::Value& v) {
    if (v.is_string()) {
      std::string_view text = v.as_string();
      // Without a store an offloaded value would be kept nowhere: it stays inline.
      if (config.offload_opaque && config.store && text.size() > config.opaque.min_len) {
        StringClass sc = detect_opaque(text, config.opaque);
        if (sc.kind == StringClassKind::kOpaque) {
          OpaqueRef ref{text.size(), sc.opaque_kind, sha256_hex24(text)};
          config.store->put(ref.key, std::string(text));
          return Cell::opaque(std::move(ref));
        }
      }
      return Cell::scalar(&v);
    }
    if (v.is_array()) {
      const json::Array& items = v.as_array();
      if (items.size() < 2) return Cell::scalar(&v);
      for (const json::Value& e : items) {
        if (!e.is_object()) return Cell::scalar(&v);
      }
      if (depth + 1 >= json::kMaxDepth) return Cell::json(&v);
      std::vector<const json::Value*> ptrs;
      ptrs.reserve(items.size());
      for (const json::Value& e : items) ptrs.push_back(&e);
      Compaction inner = compact_rows(ptrs, config, depth + 1);
      if (inner.is_untouched()) return Cell::json(&v);
      return Cell::nested(std::make_unique<Compaction>(std::move(inner)));
    }
    return Cell::scalar(&v);
  }
};

// Splitting a key at "." gives only non-empty segments.
bool has_clean_segments(std::string_view key) {
  if (key.empty() || key.front() == '.' || key.back() == '.') return false;
  return key.find("..") == std::string_view::npos;
}

// Column names holding a ".", grouped by the part before the first one: for a column
// `name`, the rest of every name that starts with "name.".
class DottedNames {
 public:
  explicit DottedNames(const std::vector<std::string_view>& names) {
    for (std::string_view n : names) {
      size_t dot = n.find('.');
      if (dot == std::string_view::npos) continue;
      uint64_t at = firsts_.insert(n.substr(0, dot)).first;
      if (at == rests_.size()) rests_.emplace_back();
      rests_[at].push_back(n.substr(dot + 1));
    }
  }
  const std::vector<std::string_view>* below(std::string_view name) const {
    int64_t at = firsts_.find(name);
    return at < 0 ? nullptr : &rests_[static_cast<size_t>(at)];
  }

 private:
  internal::FlatIndex firsts_;
  std::vector<std::vector<std::string_view>> rests_;
};

// A trie over "."-separated segments, so that every prefix of a dotted key is looked up in
// time linear in the key (hashing each prefix anew would be quadratic in its dots).
class SegmentTrie {
 public:
  static constexpr uint32_t kRoot = 0;
  static constexpr uint32_t kNone = UINT32_MAX;

  SegmentTrie() : key_end(1, 0), column_end(1, 0) {}

  // The node below `node` along `segment`; created when `create`, else kNone when absent.
  uint32_t step(uint32_t node, std::string_view segment, bool create) {
    edge_.assign(reinterpret_cast<const char*>(&node), sizeof node).append(segment);
    if (!create) {
      int64_t at = edges_.find(edge_);
      return at < 0 ? kNone : static_cast<uint32_t>(at + 1);
    }
    uint64_t at = edges_.insert(edge_).first;
    if (at + 2 > key_end.size()) {
      key_end.push_back(0);
      column_end.push_back(0);
    }
    return static_cast<uint32_t>(at + 1);
  }

  // Walks `path` from the root, creating nodes; returns the last node.
  uint32_t add(std::string_view path) {
    uint32_t node = kRoot;
    size_t start = 0;
    for (;;) {
      size_t dot = path.find('.', start);
      node = step(node, path.substr(start, dot - start), true);
      if (dot == std::string_view::npos) return node;
      start = dot + 1;
    }
  }

  std::vector<uint8_t> key_end;     // a nested key ends here
  std::vector<uint8_t> column_end;  // "name." + the path to here is an existing column

 private:
  internal::FlatIndex edges_;
  std::string edge_;
};

// The nested keys of column `name`, whose objects all have the key list `ref`, when they can
// be spread into one column per key; nothing otherwise.
std::optional<std::vector<std::string_view>> flatten_keys(std::string_view name,
                                                          const json::Object& ref,
                                                          const DottedNames& dotted,
                                                          const CompactorConfig& config) {
  if (name.empty() || name.find('.') != std::string_view::npos) return std::nullopt;
  if (ref.empty() || ref.size() > config.max_flatten_keys) return std::nullopt;
  std::vector<std::string_view> keys;
  SegmentTrie trie;
  for (const json::Member& m : ref) {
    std::string_view k = m.key;
    if (is_unsafe_key(k) || !has_clean_segments(k)) return std::nullopt;
    keys.push_back(k);
    trie.key_end[trie.add(k)] = 1;
  }
  if (const std::vector<std::string_view>* rests = dotted.below(name)) {
    for (std::string_view rest : *rests) trie.column_end[trie.add(rest)] = 1;
  }
  // "name.key" must be no existing column; for a dotted key, no shorter path of it may be a
  // nested key (one path a prefix of another) or, after "name.", an existing column.
  for (std::string_view k : keys) {
    uint32_t node = SegmentTrie::kRoot;
    size_t start = 0;
    for (;;) {
      size_t dot = k.find('.', start);
      node = trie.step(node, k.substr(start, dot - start), false);
      if (trie.column_end[node]) return std::nullopt;
      if (dot == std::string_view::npos) break;
      if (trie.key_end[node]) return std::nullopt;
      start = dot + 1;
    }
  }
  return keys;
}

using FlattenPlan = std::optional<std::vector<std::string_view>>;

// Places one member's value in its row: a plain cell, or one cell per key of an object whose
// column flattens (the plan was made from every present value's key list).
void place_member(const json::Value& v, const FlattenPlan& flat, size_t at, size_t r,
                  std::span<Cell> row, std::vector<TypeState>& states, Builder& builder,
                  TextGatherer& gather) {
  if (!flat) {
    states[at].add(v);
    row[at] = builder.make_cell(v);
    gather.add(at, r, row[at]);
    return;
  }
  // Nested values are taken as they are: no opaque test, no nested compaction.
  if (!v.is_object() || v.as_object().size() != flat->size()) {
    fail(
        "internal error: entered unreachable code: uniform_object_keys guarantees every "
        "cell is Scalar(Object) or Missing");
  }
  for (const json::Member& m : v.as_object()) {
    states[at].add(m.value);
    row[at] = Cell::scalar(&m.value);
    gather.add(at, r, row[at]);
    ++at;
  }
}

// Names ("parent.key" for flattened parts), types and nullability of the columns. Returns
// whether some "json" column holds a string.
template <typename NameOf, typename AbsentIn>
bool describe_columns(std::vector<Column>& columns, const std::vector<FlattenPlan>& plan,
                      const std::vector<size_t>& first_pos, const std::vector<TypeState>& states,
                      NameOf name_of, AbsentIn absent_in) {
  bool json_strings = false;
  for (uint32_t c = 0; c < plan.size(); ++c) {
    std::string_view name = name_of(c);
    bool absent_somewhere = absent_in(c);
    size_t parts = plan[c] ? plan[c]->size() : 1;
    for (size_t i = 0; i < parts; ++i) {
      size_t at = first_pos[c] + i;
      Column& col = columns[at];
      col.name = std::string(name);
      if (plan[c]) col.name.append(".").append((*plan[c])[i]);
      col.type = states[at].seen ? states[at].type : ColumnType::kString;
      col.nullable = absent_somewhere || states[at].has_null;
      json_strings = json_strings || (col.type == ColumnType::kJson && states[at].has_string);
    }
  }
  return json_strings;
}

std::optional<Table> build_table(RowPtrs rows, const KeyIndex& keys, const CompactorConfig& config,
                                 size_t depth) {
  const uint64_t n = rows.size();
  const uint64_t k = keys.names.size();
  const uint64_t present = keys.member_ids.size();
  unsigned __int128 cells = static_cast<unsigned __int128>(n) * k;
  if (cells > static_cast<unsigned __int128>(kSparseFactor) * (present + n)) return std::nullopt;

  std::vector<uint32_t> order(k);
  for (uint32_t i = 0; i < k; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (keys.counts[a] != keys.counts[b]) return keys.counts[a] > keys.counts[b];
    return keys.names[a] < keys.names[b];
  });
  std::vector<uint32_t> col_of(k);
  for (uint32_t c = 0; c < k; ++c) col_of[order[c]] = c;

  // Flattening is decided on the values themselves (an object always becomes a Scalar
  // cell): a column qualifies when every present value is an object with the same key list
  // in the same order. Generated names contain "." after a parent name without one, so they
  // can only meet names that existed before: each column is decided against those.
  DottedNames dotted(keys.names);
  std::vector<FlattenPlan> plan(k);
  std::vector<size_t> first_pos(k);
  size_t width = 0;
  for (uint32_t c = 0; c < k; ++c) {
    uint32_t id = order[c];
    if (keys.uniform[id] && keys.shape[id] != nullptr) {
      plan[c] = flatten_keys(keys.names[id], *keys.shape[id], dotted, config);
    }
    first_pos[c] = width;
    width += plan[c] ? plan[c]->size() : 1;
  }

  Table table;
  table.total = n;
  std::vector<TypeState> states(width);
  table.rows = Rows(n, width);
  Builder builder{config, depth};
  TextGatherer gather(width, n);
  for (size_t r = 0; r < n; ++r) {
    prefetch_row(rows, r + 4);
    prefetch_nested(rows, r + 2);
    std::span<Cell> row = table.rows[r];
    const json::Object& obj = rows[r]->as_object();
    for (size_t j = 0; j < obj.size(); ++j) {
      uint32_t c = col_of[keys.member_ids[keys.row_start[r] + j]];
      const json::Value& v = obj[j].value;
      place_member(v, plan[c], first_pos[c], r, row, states, builder, gather);
    }
  }
  table.columns.resize(width);
  table.json_column_strings = describe_columns(
      table.columns, plan, first_pos, states, [&](uint32_t c) { return keys.names[order[c]]; },
      [&](uint32_t c) { return keys.counts[order[c]] < n; });
  choose_encodings(table.columns, table.rows, gather.finish());
  return table;
}

// What the uniform build knows of one column (the member at one position of every row),
// indexed by column (the key's place in name order).
struct UniformColumn {
  bool deferred = false;  // holds objects, arrays or long strings: the second walk takes it
  bool guessed = false;   // an object column placed in the first walk as the first row's
  bool uniform = true;    // every value so far an object of the first one's keys and order
  bool spoiled = false;   // a value that makes no plain cell
  bool done = false;      // cells, types and texts complete after the first walk
  size_t guess_size = 1;  // cells in the first walk's layout
  size_t guess_pos = 0;   // first cell in the first walk's layout
  size_t first_pos = 0;   // first cell in the final layout
  const json::Object* shape = nullptr;  // the first object value
  FlattenPlan plan;                     // the parts an object column flattens into
};

// The steps of build_uniform_table over one set of rows; each step that can find the rows
// unfit for it returns false.
class UniformTableBuild {
 public:
  UniformTableBuild(RowPtrs rows, const CompactorConfig& config, size_t depth)
      : rows_(rows),
        config_(config),
        depth_(depth),
        n_(rows.size()),
        k_(rows[0]->as_object().size()),
        opaque_over_(config.offload_opaque && config.store ? config.opaque.min_len : SIZE_MAX),
        plain_check_{config, depth} {}

  // Every key safe and distinct, and present enough to make a plain table.
  bool read_names();
  // Which columns the second walk takes, and where the first walk puts every cell.
  void lay_out_first_walk();
  // Every row as wide as the first with the same keys in the same order, and no value
  // needing a builder outside the deferred columns; the plain cells placed.
  bool first_walk();
  // How each deferred column flattens, the final layout, and which columns are done.
  void plan_columns();
  // The cells of the columns the first walk did not complete.
  void second_walk();
  Table finish();

 private:
  bool needs_builder(const json::Value& v) const {
    return v.is_object() || v.is_array() || (v.is_string() && v.as_string().size() > opaque_over_);
  }
  void take_deferred(uint32_t c, size_t r, const json::Value& v, std::span<Cell> row)
      __attribute__((noinline));
  void take_guessed_parts(uint32_t c, size_t r, const json::Object& o, std::span<Cell> row);

  const RowPtrs rows_;
  const CompactorConfig& config_;
  const size_t depth_;
  const size_t n_;
  const size_t k_;
  const size_t opaque_over_;             // strings longer than this go to the store
  std::vector<std::string_view> names_;  // by member position
  std::vector<uint32_t> order_;          // member positions in name order
  std::vector<uint32_t> col_of_;         // member position -> column
  std::vector<UniformColumn> cols_;
  std::vector<uint32_t> deferred_members_;
  // By member position: the first walk's cell of a plain column, or kDeferredCell.
  std::vector<uint32_t> plain_at_;
  static constexpr uint32_t kDeferredCell = UINT32_MAX;
  size_t guess_width_ = 0;
  size_t width_ = 0;
  const Builder plain_check_;
  std::vector<TypeState> narrow_states_;  // by guessed position
  std::optional<TextGatherer> narrow_gather_;
  Rows built_;
  std::vector<TypeState> states_;
  std::optional<TextGatherer> gather_;
};

bool UniformTableBuild::read_names() {
  const json::Object& head = rows_[0]->as_object();
  names_.reserve(k_);
  for (const json::Member& m : head) {
    if (is_unsafe_key(m.key)) return false;
    names_.push_back(m.key);
  }
  // Every key is in every row: columns sort by name alone.
  order_.resize(k_);
  for (uint32_t i = 0; i < k_; ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(),
            [&](uint32_t a, uint32_t b) { return names_[a] < names_[b]; });
  for (size_t i = 1; i < k_; ++i) {
    if (names_[order_[i - 1]] == names_[order_[i]]) return false;
  }
  uint64_t threshold =
      saturating_count(std::ceil(static_cast<double>(n_) * config_.key_presence_ratio));
  double ratio = (k_ == 0 || n_ >= threshold) ? 1.0 : 0.0;
  if (!(ratio >= config_.uniform_key_ratio) && depth_ + 1 < json::kMaxDepth) return false;
  col_of_.resize(k_);
  for (uint32_t c = 0; c < k_; ++c) col_of_[order_[c]] = c;
  return true;
}

void UniformTableBuild::lay_out_first_walk() {
  // Columns left to the second walk, chosen by the first row; a later value of that kind in
  // another column sends the table down the general path.
  // Cells go where they would be if every object column of the first row flattened, so
  // that the usual outcome needs no second row built. Only small objects are guessed: the
  // guess is paid in every row, and one wide object in the first row must not multiply the
  // cells of all of them (a wrong guess only costs moving the cells once).
  // The parts of a guessed column are placed in the first walk too, while its objects are
  // read for their keys; they stand if the column flattens as guessed.
  cols_.resize(k_);
  const json::Object& head = rows_[0]->as_object();
  for (uint32_t j = 0; j < k_; ++j) {
    const json::Value& v = head[j].value;
    if (!needs_builder(v)) continue;
    UniformColumn& col = cols_[col_of_[j]];
    col.deferred = true;
    deferred_members_.push_back(j);
    if (v.is_object() && !v.as_object().empty() &&
        v.as_object().size() <= std::min<uint64_t>(config_.max_flatten_keys, kGuessedParts)) {
      col.guess_size = v.as_object().size();
      col.guessed = true;
    }
  }
  for (UniformColumn& col : cols_) {
    col.guess_pos = guess_width_;
    guess_width_ += col.guess_size;
  }
  plain_at_.resize(k_);
  for (uint32_t j = 0; j < k_; ++j) {
    const UniformColumn& col = cols_[col_of_[j]];
    plain_at_[j] = col.deferred ? kDeferredCell : static_cast<uint32_t>(col.guess_pos);
  }
  narrow_states_.resize(guess_width_);
  narrow_gather_.emplace(guess_width_, n_);
}

// A member of a column left to the second walk, as far as the first walk takes it: out of
// line, so that the walk over the plain members stays small. Other columns left to the second
// walk take their cells in the first walk too while every value makes a plain cell.
void UniformTableBuild::take_deferred(uint32_t c, size_t r, const json::Value& v,
                                      std::span<Cell> row) {
  UniformColumn& col = cols_[c];
  if (!col.guessed && !col.spoiled) {
    if (plain_check_.makes_plain_cell(v)) {
      size_t at = col.guess_pos;
      narrow_states_[at].add(v);
      std::construct_at(&row[at], Cell::scalar(&v));
      narrow_gather_->add_value(at, r, &v);
    } else {
      col.spoiled = true;
    }
  }
  if (!col.uniform) return;
  if (!v.is_object() || !keeps_shape(col.shape, v.as_object())) {
    col.uniform = false;
    return;
  }
  if (col.guessed) take_guessed_parts(c, r, v.as_object(), row);
}

// As place_member lays out a flattened object: nested values as they are.
void UniformTableBuild::take_guessed_parts(uint32_t c, size_t r, const json::Object& o,
                                           std::span<Cell> row) {
  size_t at = cols_[c].guess_pos;
  for (const json::Member& part : o) {
    narrow_states_[at].add(part.value);
    std::construct_at(&row[at], Cell::scalar(&part.value));
    narrow_gather_->add_value(at, r, &part.value);
    ++at;
  }
}

bool UniformTableBuild::first_walk() {
  // The cells are sized from the first row only once every row is known to be as wide: a
  // short sequential look at the row objects, before the walk that reads their members.
  for (size_t r = 1; r < n_; ++r) {
    if (rows_[r]->as_object().size() != k_) return false;
  }
  built_ = Rows(n_, guess_width_);
  for (size_t r = 0; r < n_; ++r) {
    prefetch_row(rows_, r + 4);
    // The keys compared below lie in the row's text, far from its members.
    if (r + 2 < n_) internal::prefetch_key_texts(rows_[r + 2]->as_object());
    const json::Object& obj = rows_[r]->as_object();
    std::span<Cell> row = built_[r];
    for (size_t j = 0; j < k_; ++j) {
      const json::Member& m = obj[j];
      if (r > 0 && !internal::same_text(m.key, names_[j])) return false;
      const json::Value& v = m.value;
      const uint32_t at = plain_at_[j];
      if (at == kDeferredCell) {
        take_deferred(col_of_[j], r, v, row);
        continue;
      }
      if (needs_builder(v)) return false;
      narrow_states_[at].add(v);
      // The cell is still Missing, which owns nothing: written over without being read.
      std::construct_at(&row[at], Cell::scalar(&v));
      narrow_gather_->add_value(at, r, &v);
    }
  }
  return true;
}

void UniformTableBuild::plan_columns() {
  DottedNames dotted(names_);
  bool as_guessed = true;
  for (uint32_t c = 0; c < k_; ++c) {
    UniformColumn& col = cols_[c];
    if (col.deferred && col.uniform && col.shape != nullptr) {
      col.plan = flatten_keys(names_[order_[c]], *col.shape, dotted, config_);
    }
    col.first_pos = width_;
    width_ += col.plan ? col.plan->size() : 1;
    as_guessed = as_guessed && col.first_pos == col.guess_pos;
  }
  // Columns whose cells, types and texts the first walk completed: the plain ones, the
  // guessed ones that flatten as guessed (their parts are then the keys of the first row's
  // object, in its order, at the guessed places), and the others that do not flatten and
  // hold only values making plain cells.
  for (UniformColumn& col : cols_) {
    col.done = !col.deferred ||
               (as_guessed && (col.guessed ? col.plan.has_value() : !col.spoiled && !col.plan));
  }
  if (!as_guessed) {
    Rows wide(n_, width_);
    for (size_t r = 0; r < n_; ++r) {
      std::span<Cell> from = built_[r], to = wide[r];
      for (const UniformColumn& col : cols_) {
        if (!col.deferred) to[col.first_pos] = std::move(from[col.guess_pos]);
      }
    }
    built_ = std::move(wide);
  }
  states_.resize(width_);
  for (const UniformColumn& col : cols_) {
    if (!col.done) continue;
    size_t parts = col.plan ? col.plan->size() : 1;
    for (size_t i = 0; i < parts; ++i) {
      states_[col.first_pos + i] = narrow_states_[col.guess_pos + i];
    }
  }
}

void UniformTableBuild::second_walk() {
  gather_.emplace(width_, n_);
  Builder builder{config_, depth_};
  std::erase_if(deferred_members_, [&](uint32_t j) { return cols_[col_of_[j]].done; });
  if (deferred_members_.empty()) return;
  for (size_t r = 0; r < n_; ++r) {
    if (r + 2 < n_) {
      const json::Object& ahead = rows_[r + 2]->as_object();
      for (uint32_t j : deferred_members_) internal::prefetch(&ahead[j]);
    }
    std::span<Cell> row = built_[r];
    const json::Object& obj = rows_[r]->as_object();
    for (uint32_t j : deferred_members_) {
      const UniformColumn& col = cols_[col_of_[j]];
      place_member(obj[j].value, col.plan, col.first_pos, r, row, states_, builder, *gather_);
    }
  }
}

Table UniformTableBuild::finish() {
  std::vector<ColumnTexts> info = gather_->finish();
  std::vector<ColumnTexts> narrow_info = narrow_gather_->finish();
  std::vector<FlattenPlan> plan(k_);
  std::vector<size_t> first_pos(k_);
  for (uint32_t c = 0; c < k_; ++c) {
    UniformColumn& col = cols_[c];
    if (col.done) {
      size_t parts = col.plan ? col.plan->size() : 1;
      for (size_t i = 0; i < parts; ++i) {
        info[col.first_pos + i] = std::move(narrow_info[col.guess_pos + i]);
      }
    }
    plan[c] = std::move(col.plan);
    first_pos[c] = col.first_pos;
  }
  Table table;
  table.total = n_;
  table.rows = std::move(built_);
  table.columns.resize(width_);
  table.json_column_strings = describe_columns(
      table.columns, plan, first_pos, states_, [&](uint32_t c) { return names_[order_[c]]; },
      [](uint32_t) { return false; });
  choose_encodings(table.columns, table.rows, std::move(info));
  return table;
}

// Rows that all repeat the first row's keys in the same order (the common case) are built
// with one walk over them: the plain cells while the keys are checked, then, once the rows
// are known uniform, a narrow walk over the columns holding objects, arrays or long strings
// (their cells may write to the store or compact nested arrays, and whether an object
// column flattens is known only after every row). Nothing when the rows are not uniform in
// that way or would not make a plain table: the general path then starts over.
std::optional<Table> build_uniform_table(RowPtrs rows, const CompactorConfig& config,
                                         size_t depth) {
  if (rows.empty()) return std::nullopt;
  UniformTableBuild build(rows, config, depth);
  if (!build.read_names()) return std::nullopt;
  build.lay_out_first_walk();
  if (!build.first_walk()) return std::nullopt;
  build.plan_columns();
  build.second_walk();
  return build.finish();
}

Compaction compact_rows(RowPtrs rows, const CompactorConfig& config, size_t depth) {
  const uint64_t n = rows.size();
  if (n < config.min_rows) return Compaction{Untouched{}};
  for (const json::Value* row : rows) {
    if (!row->is_object()) return Compaction{Untouched{}};
  }
  if (std::optional<Table> table = build_uniform_table(rows, config, depth)) {
    return Compaction{std::move(*table)};
  }
  KeyIndex keys(rows);
  for (std::string_view name : keys.names) {
    if (is_unsafe_key(name)) return Compaction{Untouched{}};
  }
  uint64_t threshold =
      saturating_count(std::ceil(static_cast<double>(n) * config.key_presence_ratio));
  uint64_t common = 0;
  for (uint64_t c : keys.counts) common += c >= threshold ? 1 : 0;
  double ratio = keys.names.empty()
                     ? 1.0
                     : static_cast<double>(common) / static_cast<double>(keys.names.size());
  if (!(ratio >= config.uniform_key_ratio) && depth + 1 < json::kMaxDepth) {
    // Discriminator: among keys present in every row, in byte order, the string key with the
    // most distinct values within the configured bounds and at most 0.7 per row.
    std::vector<uint32_t> candidates;
    for (uint32_t id = 0; id < keys.names.size(); ++id) {
      if (keys.counts[id] == n) candidates.push_back(id);
    }
    std::sort(candidates.begin(), candidates.end(),
              [&](uint32_t a, uint32_t b) { return keys.names[a] < keys.names[b]; });
    std::vector<int64_t> slot(keys.names.size(), -1);
    for (size_t i = 0; i < candidates.size(); ++i) slot[candidates[i]] = static_cast<int64_t>(i);
    std::vector<std::vector<const json::Value*>> values(candidates.size());
    for (auto& v : values) v.reserve(n);
    for (size_t r = 0; r < n; ++r) {
      const json::Object& obj = rows[r]->as_object();
      for (size_t j = 0; j < obj.size(); ++j) {
        int64_t s = slot[keys.member_ids[keys.row_start[r] + j]];
        if (s >= 0) values[s].push_back(&obj[j].value);
      }
    }
    int64_t best = -1;
    uint64_t best_d = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      internal::FlatIndex distinct;
      bool ok = true;
      for (const json::Value* v : values[i]) {
        if (!v->is_string()) {
          ok = false;
          break;
        }
        distinct.insert(v->as_string());
        if (distinct.size() > config.bucket_max_distinct) {
          ok = false;
          break;
        }
      }
      uint64_t d = distinct.size();
      if (!ok || d < config.bucket_min_distinct || d > config.bucket_max_distinct) continue;
      if (!(static_cast<double>(d) / static_cast<double>(n) <= 0.7)) continue;
      if (best < 0 || d > best_d) {
        best = static_cast<int64_t>(i);
        best_d = d;
      }
    }
    if (best >= 0) {
      std::map<std::string_view, std::vector<const json::Value*>> groups;
      for (size_t r = 0; r < n; ++r) {
        groups[values[best][r]->as_string()].push_back(rows[r]);
      }
      Buckets out;
      out.total = n;
      out.discriminator = std::string(keys.names[candidates[best]]);
      for (auto& [value, group] : groups) {
        Bucket bucket;
        bucket.key = json::Value::string(std::string(value));
        Compaction inner = compact_rows(group, config, depth + 1);
        if (inner.is_table()) {
          bucket.columns = std::move(inner.table().columns);
          bucket.rows = std::move(inner.table().rows);
        } else {
          Column col;
          col.name = "value";
          col.type = ColumnType::kJson;
          bucket.columns.push_back(std::move(col));
          bucket.rows = Rows(group.size(), 1);
          for (size_t r = 0; r < group.size(); ++r) bucket.rows[r][0] = Cell::scalar(group[r]);
        }
        out.buckets.push_back(std::move(bucket));
      }
      return Compaction{std::move(out)};
    }
  }
  std::optional<Table> table = build_table(rows, keys, config, depth);
  if (!table) return Compaction{Untouched{}};
  return Compaction{std::move(*table)};
}

}  // namespace

bool is_unsafe_key(std::string_view key) {
  if (key.starts_with("__")) return true;
  return key.find_first_of("\n\r\",:={}") != std::string_view::npos;
}

uint64_t ditto_cost(const std::vector<std::string>& texts) {
  DittoCost cost;
  for (size_t i = 0; i < texts.size(); ++i) {
    cost.add(i > 0 && texts[i] == texts[i - 1], texts[i].size());
  }
  return cost.total;
}

std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // "-d.ddde+XX"
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out.append(digits).append(int_len - digits.size(), '0').append(".0");
      } else {
        out.append(digits, 0, int_len).push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) out.append(".").append(digits, 1, std::string::npos);
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  int mag = exp < 0 ? -exp : exp;
  if (mag < 10) out.push_back('0');
  char eb[8];
  auto w = std::to_chars(eb, eb + sizeof eb, mag);
  out.append(eb, w.ptr);
  return out;
}

bool is_short_float_repr(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  size_t point = t.find('.');
  if (point == std::string_view::npos || point == 0 || point + 1 >= t.size()) return false;
  std::string_view ip = t.substr(0, point), fp = t.substr(point + 1);
  if (!all_digits(ip) || !all_digits(fp)) return false;
  // Up to 15 significant digits a decimal survives the trip through a double, so the
  // shortest repr is its own digits; what remains is how repr lays them out.
  if (ip.size() > 1 && ip[0] == '0') return false;
  if (fp == "0") return ip.size() <= 15;  // a whole number: "12.0", "0.0"
  if (fp.back() == '0') return false;
  if (ip != "0") return ip.size() + fp.size() <= 15;
  // Below 1: repr switches to exponent form under 1e-4.
  size_t zeros = fp.find_first_not_of('0');
  return zeros <= 3 && fp.size() - zeros <= 15;
}

Compaction compact_table(std::span<const json::Value* const> rows, const CompactorConfig& config) {
  return compact_rows(rows, config, 0);
}

Compaction compact_table(std::span<const json::Value> rows, const CompactorConfig& config) {
  std::vector<const json::Value*> ptrs;
  ptrs.reserve(rows.size());
  for (const json::Value& v : rows) ptrs.push_back(&v);
  return compact_rows(ptrs, config, 0);
}

}  // namespace wisp::compaction
