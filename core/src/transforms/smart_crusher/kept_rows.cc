#include "transforms/smart_crusher/kept_rows.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/compaction/encodings.h"
#include "transforms/smart_crusher/compaction/flat_index.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "transforms/smart_crusher/number_text.h"
#include "transforms/smart_crusher/row_offload.h"
#include "util/decimal_text.h"
#include "util/pyjson.h"
#include "util/seeded_hash.h"
#include "util/short_equal.h"

namespace wisp::crusher {

namespace {

using compaction::Column;
using compaction::ColumnType;
using compaction::Compaction;
using compaction::Table;

using NameMap = std::unordered_map<std::string_view, uint32_t, SeededHash, std::equal_to<>>;

constexpr uint32_t kNoId = std::numeric_limits<uint32_t>::max();

// lookup_path for many names over many rows, in one pass over each row's members instead of
// one lookup per name and row: a wide table over many rows stays linear in the rows' size.
// Dotted names are walked through a trie of their pieces, entered only where a row member
// matches. The names must outlive the lookup.
class ColumnLookup {
 public:
  ColumnLookup() : nodes_(1) {}

  // The id of `name`; one id per distinct name.
  uint32_t add(std::string_view name) {
    slots_.clear();  // a key resolved before may name this one
    auto [it, fresh] = direct_.try_emplace(name, static_cast<uint32_t>(seen_.size()));
    if (!fresh) return it->second;
    uint32_t id = it->second;
    seen_.push_back(0);
    if (name.find('.') == std::string_view::npos) return id;
    uint32_t node = 0;
    size_t start = 0;
    while (true) {
      size_t dot = name.find('.', start);
      std::string_view piece =
          name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      auto [child, made] =
          nodes_[node].children.try_emplace(piece, static_cast<uint32_t>(nodes_.size()));
      uint32_t next = child->second;
      if (made) {
        // Only a node that gains a child can have resolved a key to nothing that now leads
        // somewhere: its position cache alone goes stale.
        nodes_[node].slots.clear();
        nodes_.emplace_back();
      }
      node = next;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    nodes_[node].id = id;
    return id;
  }

  size_t size() const { return seen_.size(); }

  // Calls visit(id, value) for every name whose lookup_path in `row` gives a value. The rows
  // visited must stay alive while the lookup is used (it remembers their keys).
  template <class Visit>
  void visit_row(const json::Value& row, Visit&& visit) {
    if (!row.is_object()) return;
    ++stamp_;
    const json::Object& members = row.as_object();
    if (slots_.size() < members.size()) slots_.resize(members.size());
    const bool nested = !nodes_[0].children.empty();
    for (size_t j = 0; j < members.size(); ++j) {
      const json::Member& m = members[j];
      // Rows of one array mostly repeat their keys in one order: the answer for the key at
      // this position in an earlier row is reused when the key is the same, without hashing.
      Slot& slot = slots_[j];
      if (!slot.filled || !same_text(slot.key, m.key)) slot = resolve(m.key);
      if (slot.direct == kNoId) continue;
      seen_[slot.direct] = stamp_;
      visit(slot.direct, m.value);
    }
    if (!nested) return;
    for (size_t j = 0; j < members.size(); ++j) {
      const uint32_t child = slots_[j].root_child;
      if (child != kNoId) enter(child, members[j].value, visit);
    }
  }

 private:
  // The child an inner member's key leads to, kept per member position as for the row's
  // own keys (see Slot): nested objects of one array mostly repeat their keys in one order.
  struct ChildSlot {
    std::string_view key;
    uint32_t child = kNoId;
    bool filled = false;
  };
  struct Node {
    NameMap children;
    uint32_t id = kNoId;
    std::vector<ChildSlot> slots;  // per member position of the objects met here
  };
  // What one row key resolves to: its direct id and the trie node under the root it enters.
  struct Slot {
    std::string_view key;
    uint32_t direct = kNoId;
    uint32_t root_child = kNoId;
    bool filled = false;
  };

  Slot resolve(std::string_view key) const {
    Slot slot;
    slot.key = key;
    slot.filled = true;
    if (auto it = direct_.find(key); it != direct_.end()) slot.direct = it->second;
    if (auto it = nodes_[0].children.find(key); it != nodes_[0].children.end()) {
      slot.root_child = it->second;
    }
    return slot;
  }

  // The child of `node` that `key`, the member at position j of an object, leads to.
  uint32_t child_at(uint32_t node, size_t j, std::string_view key) {
    Node& n = nodes_[node];
    if (n.slots.size() <= j) n.slots.resize(j + 1);
    ChildSlot& slot = n.slots[j];
    if (!slot.filled || !same_text(slot.key, key)) {
      auto it = n.children.find(key);
      slot.key = key;
      slot.child = it == n.children.end() ? kNoId : it->second;
      slot.filled = true;
    }
    return slot.child;
  }

  // The member's value reached trie node `child`.
  template <class Visit>
  void enter(uint32_t child, const json::Value& value, Visit& visit) {
    uint32_t id = nodes_[child].id;
    // A member named exactly like the column was found directly and takes precedence.
    if (id != kNoId && seen_[id] != stamp_) visit(id, value);
    if (!value.is_object() || nodes_[child].children.empty()) return;
    const json::Object& inner = value.as_object();
    for (size_t j = 0; j < inner.size(); ++j) {
      const uint32_t next = child_at(child, j, inner[j].key);
      if (next != kNoId) enter(next, inner[j].value, visit);
    }
  }

  NameMap direct_;
  std::vector<Slot> slots_;     // per member position: the last key seen there, resolved
  std::vector<Node> nodes_;     // nodes_[0] is the root
  std::vector<uint64_t> seen_;  // per id: the stamp of the row that held it directly
  uint64_t stamp_ = 0;
};

// Columns grouped by name id (two columns may share a name).
struct ColumnsById {
  ColumnLookup lookup;
  std::vector<std::vector<size_t>> columns;

  // The name's id.
  uint32_t add(std::string_view name, size_t column) {
    uint32_t id = lookup.add(name);
    if (id >= columns.size()) columns.resize(id + 1);
    columns[id].push_back(column);
    return id;
  }
};

enum class EncodingCheck : uint8_t { kNone, kDict, kAffix, kHead };

EncodingCheck checked_encoding(const Column& c) {
  if (!c.encoding) return EncodingCheck::kNone;
  if (std::holds_alternative<compaction::DictEncoding>(*c.encoding)) return EncodingCheck::kDict;
  if (std::holds_alternative<compaction::AffixEncoding>(*c.encoding)) return EncodingCheck::kAffix;
  if (std::holds_alternative<compaction::HeadEncoding>(*c.encoding)) return EncodingCheck::kHead;
  return EncodingCheck::kNone;
}

struct ClaimState {
  EncodingCheck check = EncodingCheck::kNone;
  uint64_t constant_matches = 0;
  bool constant_broken = false;
  bool encoding_broken = false;
  // Dict entries or Head heads, viewed in the column's encoding: few texts are scanned, more
  // are found by an open-addressed probe, either far cheaper per row than a node set.
  compaction::internal::FlatIndex allowed{compaction::internal::FlatIndex::kBorrow};
};

bool encoding_holds(const Column& c, const ClaimState& st, std::string_view s) {
  switch (st.check) {
    case EncodingCheck::kDict:
      return st.allowed.find(s) >= 0;
    case EncodingCheck::kAffix: {
      const auto& a = std::get<compaction::AffixEncoding>(*c.encoding);
      if (!s.starts_with(a.prefix)) return false;
      return s.substr(a.prefix.size()).ends_with(a.suffix);
    }
    case EncodingCheck::kHead: {
      const auto& h = std::get<compaction::HeadEncoding>(*c.encoding);
      auto split = compaction::split_at_char(s, h.separator);
      return split && st.allowed.find(split->first) >= 0;
    }
    case EncodingCheck::kNone:
      break;
  }
  return true;
}

void append_i128(std::string& out, __int128 v) {
  unsigned __int128 mag;
  if (v < 0) {
    out.push_back('-');
    mag = static_cast<unsigned __int128>(-(v + 1)) + 1;
  } else {
    mag = static_cast<unsigned __int128>(v);
  }
  char buf[48];
  char* p = buf + sizeof(buf);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  out.append(p, buf + sizeof(buf));
}

// Shortest text that reads back as `v`, never in exponent form.
void append_plain_double(std::string& out, double v) {
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  (void)ec;
  out.append(buf, end);
}

std::optional<int64_t> integer_text(std::string_view text) {
  // Up to 18 digits cannot overflow: read directly, as most numbers of real rows are.
  const bool negative = !text.empty() && text[0] == '-';
  const size_t digits = text.size() - (negative ? 1 : 0);
  if (digits >= 1 && digits <= 18) {
    int64_t whole = 0;
    for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
      const unsigned d = static_cast<unsigned char>(text[i]) - unsigned{'0'};
      if (d > 9) return std::nullopt;
      whole = whole * 10 + static_cast<int64_t>(d);
    }
    return negative ? -whole : whole;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Answers a column's constant and encoding claims from what the whole rows' table showed
// of its member, when that settles both: true, with `st` left as the walk would leave it.
bool settle_from_fact(const Column& c, ClaimState& st, const ClaimFacts::Fact& f, uint64_t rows) {
  const bool some_entries = !f.entries.empty() || f.entry_count != 0 || !f.heads.empty();
  bool constant_known = !c.constant;
  bool constant_holds = false;
  if (c.constant) {
    if (f.constant != nullptr) {
      constant_known = true;
      constant_holds = *c.constant == *f.constant;
    } else if (some_entries) {
      constant_known = true;  // two different strings are held
    } else if (f.nullable && !c.constant->is_null()) {
      constant_known = true;  // a row without the member, or with null, breaks it
    }
  }
  // Only string values test an encoding: the constant, or every string held.
  bool encoding_known = st.check == EncodingCheck::kNone;
  bool encoding_kept = true;
  if (!encoding_known) {
    if (f.constant != nullptr) {
      encoding_known = true;
      encoding_kept = !f.constant->is_string() || encoding_holds(c, st, f.constant->as_string());
    } else if (!f.entries.empty()) {
      encoding_known = true;
      for (const std::string& e : f.entries) {
        if (!encoding_holds(c, st, e)) {
          encoding_kept = false;
          break;
        }
      }
    } else if (f.entry_count != 0 && st.check == EncodingCheck::kDict &&
               f.entry_count > std::get<compaction::DictEncoding>(*c.encoding).entries.size()) {
      encoding_known = true;  // more strings held than the entries: one is none of them
      encoding_kept = false;
    } else if (!f.heads.empty() && st.check == EncodingCheck::kHead &&
               std::get<compaction::HeadEncoding>(*c.encoding).separator == f.separator) {
      // Split at the same separator, every string's head is one of the heads held.
      encoding_known = true;
      for (const std::string& h : f.heads) {
        if (st.allowed.find(h) < 0) {
          encoding_kept = false;
          break;
        }
      }
    }
  }
  if (!constant_known || !encoding_known) return false;
  if (c.constant) {
    if (constant_holds) {
      st.constant_matches = rows;
    } else {
      st.constant_broken = true;
    }
  }
  if (!encoding_kept) st.encoding_broken = true;
  return true;
}

// Adds a number of the column, its text and, when it is an integer, its value.
void add_number(NumericStats& s, double x, std::string_view text, std::optional<int64_t> whole) {
  ++s.count;
  if (x < s.min) {
    s.min = x;
    s.min_text = text;
  }
  if (x > s.max) {
    s.max = x;
    s.max_text = text;
  }
  if (whole) {
    s.int_sum += *whole;
  } else {
    s.float_sum += x;
    s.all_integer = false;
  }
}

// The number of a value as the statistics take it: its double, its integer when it is one,
// and its text; nothing for any other value or a number that is not finite.
struct NumberOf {
  std::optional<double> x;
  std::optional<int64_t> whole;
  std::string_view text;
};
NumberOf number_of(const json::Value& v) {
  NumberOf n;
  if (!v.is_number()) return n;
  n.text = v.number_text();
  n.whole = integer_text(n.text);
  // An integer's value converts exactly as its text reads (both round to nearest); only its
  // sign of zero may differ, which no comparison below sees.
  n.x = n.whole ? std::optional<double>(static_cast<double>(*n.whole)) : finite_number(v);
  return n;
}

}  // namespace

const json::Value* lookup_path(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  if (const json::Value* direct = value.find(key)) return direct;
  if (key.find('.') == std::string_view::npos) return nullptr;
  const json::Value* cur = &value;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string_view piece =
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    cur = cur->find(piece);
    if (cur == nullptr) return nullptr;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

namespace {

// What one pass over the original rows found: the claims each column's constant and encoding
// make, and the numeric statistics of its int and float columns.
struct RowPass {
  std::vector<ClaimState> claims;   // empty when claims were not checked
  std::vector<NumericStats> stats;  // empty when no statistics were gathered
};

// Checks the claims (when `claims`) and gathers the numeric statistics (when `stats`) in one
// walk over the original rows. With the claims checked, the numeric columns holding a
// constant are gathered too: the walk may break their constant.
RowPass scan_original(const Table& table, std::span<const json::Value> original, bool claims,
                      bool stats, const ClaimFacts* facts = nullptr) {
  RowPass pass;
  const size_t width = table.columns.size();
  if (claims) pass.claims.resize(width);
  if (stats) pass.stats.resize(width);
  std::vector<uint8_t> gathers(width, 0);  // per column: numeric statistics wanted
  std::vector<uint8_t> numeric_id;         // per name id: some column of it gathers
  std::vector<uint8_t> settled(width, 0);  // per column: claims answered from the facts
  NameMap fact_of;
  if (facts != nullptr && facts->rows.data() == original.data() &&
      facts->rows.size() == original.size()) {
    for (size_t f = 0; f < facts->columns.size(); ++f) {
      fact_of.try_emplace(facts->columns[f].name, static_cast<uint32_t>(f));
    }
  }
  ColumnsById by_id;
  for (size_t i = 0; i < width; ++i) {
    const Column& c = table.columns[i];
    const ClaimFacts::Fact* fact = nullptr;
    if (!fact_of.empty()) {
      if (auto f = fact_of.find(std::string_view(c.name)); f != fact_of.end()) {
        fact = &facts->columns[f->second];
      }
    }
    bool checked = false;
    if (claims) {
      ClaimState& st = pass.claims[i];
      st.check = checked_encoding(c);
      if (st.check == EncodingCheck::kDict) {
        for (const std::string& e : std::get<compaction::DictEncoding>(*c.encoding).entries) {
          st.allowed.insert(e);
        }
      } else if (st.check == EncodingCheck::kHead) {
        for (const std::string& h : std::get<compaction::HeadEncoding>(*c.encoding).heads) {
          st.allowed.insert(h);
        }
      }
      checked = c.constant || st.check != EncodingCheck::kNone;
      if (checked && fact != nullptr && settle_from_fact(c, st, *fact, original.size())) {
        settled[i] = 1;
        checked = false;
      }
    }
    gathers[i] = stats && (c.type == ColumnType::kInt || c.type == ColumnType::kFloat) &&
                 (claims || !c.constant);
    if (gathers[i] && fact != nullptr && fact->numbers) {
      pass.stats[i] = *fact->numbers;
      gathers[i] = 0;
    }
    if (!checked && !gathers[i]) continue;
    const uint32_t id = by_id.add(c.name, i);
    if (id >= numeric_id.size()) numeric_id.resize(id + 1, 0);
    if (gathers[i]) numeric_id[id] = 1;
  }
  if (by_id.lookup.size() == 0) return pass;
  for (const json::Value& row : original) {
    by_id.lookup.visit_row(row, [&](uint32_t id, const json::Value& v) {
      // The number is read once per value, whichever columns share its name.
      NumberOf n;
      if (numeric_id[id]) n = number_of(v);
      for (size_t i : by_id.columns[id]) {
        const Column& c = table.columns[i];
        if (claims && !settled[i]) {
          ClaimState& st = pass.claims[i];
          if (c.constant && !st.constant_broken) {
            if (v == *c.constant) {
              ++st.constant_matches;
            } else {
              st.constant_broken = true;
            }
          }
          if (st.check != EncodingCheck::kNone && !st.encoding_broken && v.is_string() &&
              !encoding_holds(c, st, v.as_string())) {
            st.encoding_broken = true;
          }
        }
        if (gathers[i] && n.x) add_number(pass.stats[i], *n.x, n.text, n.whole);
      }
    });
  }
  return pass;
}

void apply_claims(Table& table, const std::vector<ClaimState>& state, size_t rows) {
  for (size_t i = 0; i < table.columns.size(); ++i) {
    Column& c = table.columns[i];
    // Every original row must hold the constant: one that lacks the column breaks it too.
    if (c.constant && (state[i].constant_broken || state[i].constant_matches != rows)) {
      c.constant.reset();
    }
    if (state[i].encoding_broken) c.encoding.reset();
  }
}

// The statistics of the int and float columns left without a constant.
std::optional<std::string> format_stats(const Table& table,
                                        const std::vector<NumericStats>& stats) {
  std::string out;
  for (size_t i = 0; i < stats.size(); ++i) {
    const NumericStats& s = stats[i];
    if (s.count == 0 || table.columns[i].constant) continue;
    out.append(out.empty() ? "__stats:" : ",");
    out.append(table.columns[i].name);
    out.push_back('=');
    out.append(s.min_text);
    out.push_back('/');
    out.append(s.max_text);
    out.push_back('/');
    if (s.all_integer) {
      append_i128(out, s.int_sum);
    } else {
      append_plain_double(out, static_cast<double>(s.int_sum) + s.float_sum);
    }
    out.push_back('/');
    append_decimal(out, s.count);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

void verify_column_claims(Table& table, std::span<const json::Value> original) {
  RowPass pass = scan_original(table, original, true, false);
  apply_claims(table, pass.claims, original.size());
}

std::optional<std::string> verify_claims_with_stats(Table& table,
                                                    std::span<const json::Value> original,
                                                    const ClaimFacts* facts) {
  RowPass pass = scan_original(table, original, true, true, facts);
  apply_claims(table, pass.claims, original.size());
  return format_stats(table, pass.stats);
}

ClaimFacts record_claim_facts(const Compaction& whole, std::span<const json::Value> rows) {
  // Dictionaries of more text than this are only counted: the facts live through the lossy
  // crush, and a kept table's dictionary cannot hold more entries than it keeps rows.
  constexpr size_t kMaxEntryBytes = size_t{64} << 10;
  ClaimFacts out;
  if (!whole.is_table() || rows.empty()) return out;
  const Table& t = whole.table();
  if (t.rows.size() != rows.size()) return out;
  for (size_t col = 0; col < t.columns.size(); ++col) {
    const Column& c = t.columns[col];
    const size_t dot = c.name.find('.');
    if (dot != std::string::npos && c.name.find('.', dot + 1) != std::string::npos) continue;
    // A member "a.b" that some rows lack is found through "a" in those: a dotted column's
    // facts hold only where every row has a cell (as a constant or dictionary column has).
    const bool dotted = dot != std::string::npos;
    ClaimFacts::Fact f;
    f.nullable = c.nullable && !dotted;
    if (c.type == ColumnType::kInt || c.type == ColumnType::kFloat) {
      // The values lookup_path finds are the cells' values: numbers only in value cells.
      NumericStats& s = f.numbers.emplace();
      for (size_t r = 0; r < t.rows.size(); ++r) {
        const compaction::Cell& cell = t.rows[r][col];
        const compaction::CellKind kind = cell.kind();
        if (kind != compaction::CellKind::kScalar && kind != compaction::CellKind::kJson) {
          if (dotted && kind == compaction::CellKind::kMissing) {
            f.numbers.reset();
            break;
          }
          continue;
        }
        const NumberOf n = number_of(cell.value());
        if (n.x) add_number(s, *n.x, n.text, n.whole);
      }
    }
    if (c.constant) {
      f.constant = lookup_path(rows[0], c.name);
      if (f.constant == nullptr) continue;
    } else if (c.encoding && std::holds_alternative<compaction::DictEncoding>(*c.encoding)) {
      const std::vector<std::string>& entries =
          std::get<compaction::DictEncoding>(*c.encoding).entries;
      size_t bytes = 0;
      for (const std::string& e : entries) bytes += e.size();
      if (bytes <= kMaxEntryBytes) {
        f.entries = entries;
      } else {
        f.entry_count = entries.size();
      }
    } else if (c.encoding && std::holds_alternative<compaction::HeadEncoding>(*c.encoding)) {
      const compaction::HeadEncoding& h = std::get<compaction::HeadEncoding>(*c.encoding);
      size_t bytes = 0;
      for (const std::string& e : h.heads) bytes += e.size();
      if (bytes <= kMaxEntryBytes) {
        f.heads = h.heads;
        f.separator = h.separator;
      } else {
        continue;  // its cells are all strings: nothing else to record
      }
    } else if (!f.nullable && !f.numbers) {
      continue;
    }
    f.name = c.name;
    out.columns.push_back(std::move(f));
  }
  out.rows = rows;
  return out;
}

std::optional<std::string> numeric_column_stats(const Compaction& compaction,
                                                std::span<const json::Value> original) {
  if (!compaction.is_table()) return std::nullopt;
  const Table& table = compaction.table();
  return format_stats(table, scan_original(table, original, false, true).stats);
}

std::optional<KeptRowsCompaction> compact_kept_rows(const SmartCrusher& engine,
                                                    std::span<const json::Value> kept,
                                                    std::span<const json::Value> original,
                                                    std::string_view marker) {
  return compact_kept_rows(engine, kept, original, marker, engine.store);
}

std::optional<KeptRowsCompaction> compact_kept_rows(const SmartCrusher& engine,
                                                    std::span<const json::Value> kept,
                                                    std::span<const json::Value> original,
                                                    std::string_view marker,
                                                    const std::shared_ptr<CcrStore>& store) {
  std::vector<const json::Value*> rows;
  rows.reserve(kept.size());
  for (const json::Value& v : kept) rows.push_back(&v);
  return compact_kept_rows(engine, rows, original, marker, store);
}

std::optional<KeptRowsCompaction> compact_kept_rows(
    const SmartCrusher& engine, std::span<const json::Value* const> kept,
    std::span<const json::Value> original, std::string_view marker,
    const std::shared_ptr<CcrStore>& store, KnownTexts known,
    std::span<const std::string_view> original_texts, const ClaimFacts* facts) {
  if (!engine.compaction_config) return std::nullopt;
  const compaction::CompactionConfig& cc = *engine.compaction_config;
  Compaction c = compaction::compact_table(kept, engine.compactor_for(store));
  c.known_texts = known;
  // Settled by the cells alone, which the claims' check leaves as they are: a table that
  // does not qualify is not checked against every original row.
  const compaction::CellCensus census = compaction::census_cells(c);
  if (!census.plain || census.opaque) return std::nullopt;
  std::optional<std::string> stats;
  Table& t = c.table();
  t.total = original.size();
  if (!t.columns.empty()) stats = verify_claims_with_stats(t, original, facts);
  std::string rendered = cc.formatter->format(c);

  std::string marker_json = compact_json(ccr_dropped_object(std::string(marker)));
  // Length of the kept rows and the marker object as one compact JSON array.
  size_t full = 2 + kept.size() + marker_json.size();  // brackets, one comma per kept row
  // The length of a kept row that is an original one with its text given; SIZE_MAX else.
  const bool texts_given = original_texts.size() == original.size();
  const auto given_length = [&](const json::Value* row) {
    const auto at = reinterpret_cast<uintptr_t>(row);
    const auto first = reinterpret_cast<uintptr_t>(original.data());
    if (!texts_given || at < first || at >= first + original.size() * sizeof(json::Value)) {
      return SIZE_MAX;
    }
    return original_texts[(at - first) / sizeof(json::Value)].size();
  };
  // Only whether the table saves 64 bytes matters: the rows' lengths are added until it does,
  // those of rows without a given text a lower bound first (it reads no text), their exact
  // lengths only when the bounds do not settle it.
  const size_t used = rendered.size() + marker_json.size() + 1;
  size_t bound = full;
  std::vector<const json::Value*> stack;
  for (size_t i = 0; i < kept.size() && bound < used + 64; ++i) {
    const size_t given = given_length(kept[i]);
    bound += given != SIZE_MAX ? given : py_json_compact_size_lower_bound(*kept[i], stack);
  }
  if (bound < used + 64) {
    for (size_t i = 0; i < kept.size() && full < used + 64; ++i) {
      const size_t given = given_length(kept[i]);
      full += given != SIZE_MAX ? given : py_json_compact_size(*kept[i]);
    }
    if (full < used + 64) return std::nullopt;
  }

  KeptRowsCompaction out;
  out.text = std::move(rendered);
  out.text.push_back('\n');
  if (stats) {
    out.text.append(*stats);
    out.text.push_back('\n');
  }
  out.text.append(marker_json);
  out.kind = std::string(compaction::compaction_kind_name(c.kind()));
  return out;
}

}  // namespace wisp::crusher
