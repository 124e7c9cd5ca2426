// Round trips through csv-schema: a small reader rebuilds the rows of a plain table from the
// text (and the store, for opaque values), and random arrays of objects inside the lossless
// domain must come back equal to the input.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ccr/in_memory.h"
#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/compaction/encodings.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "util/json_reader.h"
#include "util/pyjson.h"
#include "util/utf8.h"

namespace wisp::compaction {
namespace {

// ---- A test-only csv-schema reader ------------------------------------------------------

struct Field {
  // How field() picks the kind: a leading double quote makes kQuoted, a 0x1F byte kLenJson, a
  // "<<ccr:" opening kMarker, anything else kPlain. decode() treats "=", "__null__" and
  // "__missing__" as tokens only in kPlain fields, so a quoted "__null__" stays a string.
  enum Kind { kPlain, kQuoted, kLenJson, kMarker } kind = kPlain;
  std::string text;
};

// One column as the header declares it, "name:type" with an optional mark and value; the side
// lines after the header fill in entries, prefix, suffix and sep.
struct SchemaColumn {
  std::string name;
  std::string type;
  char mark = 0;  // 0, 's' sequence, 'c' constant, '~', '%', '^', '@'
  // For a sequence column the value of row r is start + step * r, e.g. start 10 and step 2 give 16
  // in row 3.
  int64_t start = 0, step = 0;
  // The digits after a '%' mark, handed to render_scaled_decimal for every cell of the column.
  uint64_t scale = 0;
  // The value a 'c' column gives every row.
  json::Value constant;
  std::vector<std::string> entries;  // dict entries or heads
  // Set by a "__dict:" line; each cell is then an index into entries.
  bool dict = false;
  // From an "__affix:" line of exactly two entries; '^' cells are wrapped in them.
  std::string prefix, suffix;
  // From a "__head:" line: the single character after '=' that parse_numeric_prefix splits '@'
  // cells on.
  char32_t sep = 0;
};

// Parses the csv-schema text of one table, fetching opaque payloads from the store. read() walks
// the header, the side lines and the rows in that order with one cursor, so at_end() afterwards
// tells whether text was left over. Failures are reported through gtest and parsing goes on, which
// is why callers check HasFailure after read().
class CsvReader {
 public:
  CsvReader(std::string_view text, const CcrStore& store) : t_(text), store_(store) {}

  // The rows of one table; fails the test on malformed text.
  std::vector<json::Value> read() {
    expect('[');
    // n is the row count; a "/m" after it is read and discarded.
    size_t n = number();
    if (peek() == '/') {
      ++pos_;
      number();
    }
    expect(']');
    expect('{');
    std::vector<SchemaColumn> cols;
    // Columns are comma-separated up to the closing brace.
    while (peek() != '}') {
      if (!cols.empty()) expect(',');
      cols.push_back(schema_column());
    }
    expect('}');
    expect('\n');
    // Side lines, in any order, each naming a column before '=': "__dict:" gives dictionary
    // entries, "__affix:" a prefix and suffix, "__head:" a separator and heads. The first line
    // with none of these starts begins the rows.
    for (;;) {
      std::string_view rest = t_.substr(pos_);
      if (rest.starts_with("__dict:")) {
        pos_ += 7;
        SchemaColumn& c = by_name(cols, until('='));
        ++pos_;
        c.dict = true;
        c.entries = list();
      } else if (rest.starts_with("__affix:")) {
        pos_ += 8;
        SchemaColumn& c = by_name(cols, until('='));
        ++pos_;
        std::vector<std::string> two = list();
        EXPECT_EQ(two.size(), 2u);
        c.prefix = two[0];
        c.suffix = two[1];
      } else if (rest.starts_with("__head:")) {
        pos_ += 7;
        SchemaColumn& c = by_name(cols, until('='));
        ++pos_;
        size_t len = 1;
        // The separator is one UTF-8 character whatever its byte length; decode sets len to that
        // length so pos_ steps past all of it.
        c.sep = utf8::decode(t_.data() + pos_, t_.size() - pos_, &len);
        pos_ += len;
        c.entries = list();
      } else {
        break;
      }
    }
    // Sequence and constant columns have no cell in a row; visible holds the others in header
    // order, which is the cell order.
    std::vector<size_t> visible;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].mark != 's' && cols[i].mark != 'c') visible.push_back(i);
    }
    // Both live across rows: prev keeps each column's last raw field for "=" repeats, and ts
    // carries each timestamp column's decoding state from one row to the next.
    std::vector<std::optional<Field>> prev(cols.size());
    std::vector<TimestampDeltaState> ts(cols.size());
    std::vector<json::Value> rows;
    for (size_t r = 0; r < n; ++r) {
      std::vector<std::optional<json::Value>> values(cols.size());
      for (size_t k = 0; k < visible.size(); ++k) {
        if (k > 0) expect(',');
        size_t c = visible[k];
        Field f = field();
        // A plain "=" repeats the previous row's field before decoding, so a repeated timestamp
        // still runs through the delta state; a repeat in the first row fails the test.
        if (f.kind == Field::kPlain && f.text == "=") {
          EXPECT_TRUE(prev[c].has_value());
          f = *prev[c];
        }
        prev[c] = f;
        values[c] = decode(cols[c], f, ts[c]);
      }
      expect('\n');
      for (size_t c = 0; c < cols.size(); ++c) {
        // Computed cells: row 3 of a sequence with start -5 and step 3 gets 4.
        if (cols[c].mark == 's') {
          values[c] = json::Value::number(
              std::to_string(cols[c].start + cols[c].step * static_cast<int64_t>(r)));
        } else if (cols[c].mark == 'c') {
          values[c] = cols[c].constant;
        }
      }
      // Cells left as nullopt (missing) produce no member.
      rows.push_back(assemble(cols, values));
    }
    return rows;
  }

  bool at_end() const { return pos_ == t_.size(); }

 private:
  char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }
  // ASSERT returns only from expect itself, so read() carries on after a failure and the caller
  // has to check HasFailure.
  void expect(char c) {
    ASSERT_LT(pos_, t_.size());
    ASSERT_EQ(t_[pos_], c) << "at " << pos_ << " in:\n" << t_;
    ++pos_;
  }
  // Plain decimal digits; returns 0 and consumes nothing when none follow.
  size_t number() {
    size_t v = 0;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') v = v * 10 + (t_[pos_++] - '0');
    return v;
  }
  // Leaves pos_ on the stop character; callers step over it themselves.
  std::string until(char stop) {
    size_t e = t_.find(stop, pos_);
    std::string s(t_.substr(pos_, e - pos_));
    pos_ = e;
    return s;
  }
  // Runs to the end of the text when no stop character follows.
  std::string until_any(std::string_view stops) {
    size_t e = t_.find_first_of(stops, pos_);
    if (e == std::string_view::npos) e = t_.size();
    std::string s(t_.substr(pos_, e - pos_));
    pos_ = e;
    return s;
  }
  // A doubled quote inside stands for one, and the field ends at the first unpaired quote with
  // pos_ just past it: "say ""q""" yields say "q".
  std::string quoted() {
    std::string s;
    ++pos_;  // opening quotation mark
    for (;;) {
      char c = t_[pos_++];
      if (c == '"') {
        if (peek() == '"') {
          s.push_back('"');
          ++pos_;
          continue;
        }
        return s;
      }
      s.push_back(c);
    }
  }
  // The order of the tests decides the kind; a plain field ends before the next comma or newline,
  // which are left for the caller.
  Field field() {
    Field f;
    if (peek() == '"') {
      f.kind = Field::kQuoted;
      f.text = quoted();
    } else if (peek() == '\x1F') {
      ++pos_;
      size_t chars = number();
      size_t start = pos_;
      for (size_t i = 0; i < chars; ++i) {
        size_t len = 1;
        utf8::decode(t_.data() + pos_, t_.size() - pos_, &len);
        pos_ += len;
      }
      f.kind = Field::kLenJson;
      f.text = std::string(t_.substr(start, pos_ - start));
    } else if (t_.substr(pos_).starts_with("<<ccr:")) {
      size_t e = t_.find(">>", pos_);
      f.kind = Field::kMarker;
      f.text = std::string(t_.substr(pos_, e + 2 - pos_));
      pos_ = e + 2;
    } else {
      f.text = until_any(",\n");
    }
    return f;
  }
  // Comma-separated entries, quoted or plain, up to and including the end of the line.
  std::vector<std::string> list() {
    std::vector<std::string> out;
    for (;;) {
      out.push_back(peek() == '"' ? quoted() : until_any(",\n"));
      if (peek() == '\n') {
        ++pos_;
        return out;
      }
      expect(',');
    }
  }
  // On an unknown name the failure is recorded and the first column returned, so parsing can go
  // on.
  static SchemaColumn& by_name(std::vector<SchemaColumn>& cols, const std::string& name) {
    for (SchemaColumn& c : cols) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << "no column " << name;
    return cols[0];
  }
  // Reads "name:type", an optional '?' (skipped), then at most one mark with its parameter.
  SchemaColumn schema_column() {
    SchemaColumn c;
    c.name = until(':');
    ++pos_;
    c.type = until_any("?=~%^@,}");
    if (peek() == '?') ++pos_;
    char m = peek();
    if (m == '=') {
      ++pos_;
      // A quoted value keeps its opening quote as a flag that it was quoted.
      std::string v = peek() == '"' ? ("\"" + quoted()) : until_any(",}");
      // The search starts at index 1 so a leading sign is not taken as the separator: "-3+2" gives
      // start -3 and step 2, and "5+-1" gives start 5 and step -1.
      size_t plus = v.find('+', 1);
      if (c.type == "int" && v[0] != '"' && plus != std::string::npos) {
        c.mark = 's';
        c.start = std::stoll(v.substr(0, plus));
        c.step = std::stoll(v.substr(plus + 1));
      } else {
        // Anything else is a constant: for string columns the body as it stands, for other types
        // its JSON parse.
        c.mark = 'c';
        bool was_quoted = v[0] == '"';
        std::string body = was_quoted ? v.substr(1) : v;
        if (c.type == "string") {
          c.constant = json::Value::string(body);
        } else {
          auto p = json::parse(body);
          EXPECT_TRUE(p.ok) << body;
          c.constant = std::move(p.value);
        }
      }
    } else if (m == '~' || m == '^' || m == '@') {
      // These marks take no parameter here; their data come from side lines or, for '~', from the
      // cells.
      c.mark = m;
      ++pos_;
    } else if (m == '%') {
      ++pos_;
      c.mark = '%';
      c.scale = number();
    }
    return c;
  }
  json::Value json_of(const std::string& text) {
    auto p = json::parse(text);
    EXPECT_TRUE(p.ok) << text;
    return std::move(p.value);
  }
  // The order of checks matters: the plain tokens and markers come before any column rule, so they
  // apply in every column. nullopt means the member is absent.
  std::optional<json::Value> decode(const SchemaColumn& c, const Field& f,
                                    TimestampDeltaState& ts) {
    if (f.kind == Field::kPlain && f.text == "__missing__") return std::nullopt;
    if (f.kind == Field::kPlain && f.text == "__null__") return json::Value::null();
    if (f.kind == Field::kMarker) {
      // The store key is the text between "<<ccr:" and the first comma.
      std::string key = f.text.substr(6, f.text.find(',') - 6);
      std::optional<std::string> payload = store_.get(key);
      EXPECT_TRUE(payload.has_value()) << f.text;
      return json::Value::string(payload.value_or(""));
    }
    if (c.mark == '~') {
      std::string out;
      EXPECT_TRUE(decode_timestamp_cell(ts, f.text, out)) << f.text;
      return json::Value::string(out);
    }
    // Dictionary cells are indices, e.g. "2" picks entries[2].
    if (c.dict) return json::Value::string(c.entries.at(std::stoull(f.text)));
    if (c.mark == '%') {
      // The decimal is rendered by scale, then written as the Python float repr of its value.
      auto s = render_scaled_decimal(f.text, c.scale);
      EXPECT_TRUE(s.has_value());
      return json::Value::number(py_float_repr(std::stod(*s)));
    }
    if (c.mark == '^') return json::Value::string(c.prefix + f.text + c.suffix);
    if (c.mark == '@') {
      // The numeric prefix picks a head from entries, and the rest of the cell is appended after
      // it.
      auto p = parse_numeric_prefix(f.text, c.sep);
      EXPECT_TRUE(p.has_value()) << f.text;
      return json::Value::string(c.entries.at(p->first) + std::string(p->second));
    }
    if (f.kind == Field::kLenJson) return json_of(f.text);
    if (c.type == "string") return json::Value::string(f.text);
    // In json columns a quoted text is parsed only when it starts like a container; otherwise it
    // is the string itself.
    if (c.type == "json" && f.kind == Field::kQuoted) {
      if (!f.text.empty() && (f.text[0] == '[' || f.text[0] == '{')) return json_of(f.text);
      return json::Value::string(f.text);
    }
    return json_of(f.text);  // numbers, booleans
  }
  // Dotted names are split at the first dot into a parent member holding a nested object. The
  // parent sits where its first present child falls and is made only if some child has a value, so
  // a row whose children are all missing has no parent member.
  static json::Value assemble(const std::vector<SchemaColumn>& cols,
                              std::vector<std::optional<json::Value>>& values) {
    json::Object obj;
    std::map<std::string, size_t> parents;
    for (size_t c = 0; c < cols.size(); ++c) {
      size_t dot = cols[c].name.find('.');
      if (dot == std::string::npos) {
        if (values[c]) obj.push_back({cols[c].name, std::move(*values[c])});
        continue;
      }
      std::string parent = cols[c].name.substr(0, dot);
      if (!values[c]) continue;
      auto [it, fresh] = parents.emplace(parent, obj.size());
      if (fresh) obj.push_back({parent, json::Value::object()});
      obj[it->second].value.as_object().push_back(
          {cols[c].name.substr(dot + 1), std::move(*values[c])});
    }
    return json::Value::object(std::move(obj));
  }

  // A view: the formatted text must outlive the reader.
  std::string_view t_;
  size_t pos_ = 0;
  const CcrStore& store_;
};

// ---- Random rows inside the lossless domain ---------------------------------------------

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // A random array of 2 to 41 objects with 1 to 8 columns, keys drawn from 14 names and each
  // column given one of 12 kinds. A third of the arrays have no missing cells; the rest lose each
  // cell with chance 0.1.
  json::Value rows() {
    size_t n = 2 + pick(40);
    size_t ncols = 1 + pick(8);
    std::vector<std::string> keys = {"id",   "name", "ts",   "status", "price", "path", "code",
                                     "meta", "tags", "note", "flag",   "blob",  "mix",  "c"};
    std::shuffle(keys.begin(), keys.end(), rng_);
    keys.resize(ncols);
    std::vector<int> kinds;
    for (size_t i = 0; i < ncols; ++i) kinds.push_back(static_cast<int>(pick(12)));
    double missing = pick(3) == 0 ? 0.0 : 0.1;
    // Shared by every row: sequence start in [-500, 499], step in [-3, 3], and a base time for
    // timestamps.
    int64_t seq_start = static_cast<int64_t>(pick(1000)) - 500;
    int64_t seq_step = static_cast<int64_t>(pick(7)) - 3;
    int64_t t0 = 1700000000 + static_cast<int64_t>(pick(100000));
    json::Array out;
    for (size_t r = 0; r < n; ++r) {
      json::Object obj;
      for (size_t i = 0; i < ncols; ++i) {
        if (chance(missing)) continue;
        obj.push_back({keys[i], value(kinds[i], r, seq_start, seq_step, t0)});
      }
      out.push_back(json::Value::object(std::move(obj)));
    }
    return json::Value::array(std::move(out));
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  json::Value str(std::string s) { return json::Value::string(std::move(s)); }
  json::Value num(std::string s) { return json::Value::number(std::move(s)); }

  // Words that collide with the format's own tokens (commas, quotes, newlines, 0x1F, "=",
  // "__null__", "__missing__", a side-line start), so quoting must keep them apart from syntax.
  std::string word() {
    static const char* kWords[] = {
        "ok",        "fail",     "a,b",         "__null__",    "=",           "",
        " x ",       "\xC3\xA9", "say \"q\"",   "line\nbreak", "__missing__", "__dict:x",
        "tab\there", "cr\r",     "unit\x1Fsep", "plain",       "=="};
    return kWords[pick(std::size(kWords))];
  }

  json::Value value(int kind, size_t r, int64_t start, int64_t step, int64_t t0) {
    // Every kind but the sequence is null with chance 0.05.
    if (kind != 0 && chance(0.05)) return json::Value::null();
    switch (kind) {
      case 0:  // a sequence, sometimes broken
        // About one row in twenty is off by one, so a sequence column is sometimes broken.
        return num(std::to_string(start + step * static_cast<int64_t>(r) + (chance(0.05) ? 1 : 0)));
      case 1: {  // timestamps
        static const char* kZones[] = {"Z", "Z", "Z", "+02:00", "-05:30"};
        // Rows about a minute apart with up to 89 seconds of jitter; zones mostly "Z".
        auto s =
            render_iso_timestamp(t0 + static_cast<int64_t>(r * 60 + pick(90)), kZones[pick(5)]);
        return str(*s);
      }
      case 2: {  // decimals, some of which fail the restore check
        static const char* kNums[] = {"1.5",  "2.25",          "0.05", "-3.125", "10.0",
                                      "-0.0", "123456.654321", "2.0",  "9.99",   "0.5"};
        static const char* kOdd[] = {"1.50", "0.00001", "7", "1e5", "1.2345678"};
        if (chance(0.03)) return num(kOdd[pick(std::size(kOdd))]);
        return num(kNums[pick(std::size(kNums))]);
      }
      case 3:
        return str(word());
      case 4:
        // Only 50 distinct values, so they repeat across rows.
        return str("user-" + std::to_string(pick(50)) + "-x");
      case 5: {
        static const char* kHeads[] = {"/api/v1/", "/web/", "svc:", "a.b."};
        return str(std::string(kHeads[pick(2)]) + "item" + std::to_string(pick(30)) +
                   (chance(0.1) ? ",q" : ""));
      }
      case 6: {  // small objects: flattened
        json::Object o;
        o.push_back({"a", num(std::to_string(pick(5)))});
        o.push_back({"b", chance(0.2) ? json::Value::null() : str(word())});
        return json::Value::object(std::move(o));
      }
      case 7: {  // arrays of scalars and mixed kinds: a json column
        // Mixed kinds in one column, including a string beside arrays and objects.
        switch (pick(6)) {
          case 0:
            return json::Value::array({num("1"), str("x")});
          case 1:
            return json::Value::array({num("1"), num("2")});
          case 2:
            return str(word());
          case 3:
            return num("3.5");
          case 4:
            return json::Value::boolean(chance(0.5));
          default: {
            json::Object o;
            o.push_back({"k\xC3\xA9", str("v\"")});
            return json::Value::object(std::move(o));
          }
        }
      }
      case 8: {  // long strings: opaque blobs of every kind, or plain
        std::string s;
        // 250 to 349 characters in one of three styles: a fixed 44-character set walked with a row
        // offset, repeated markup, or words with commas and quotes.
        size_t len = 250 + pick(100);
        int style = static_cast<int>(pick(3));
        for (size_t i = 0; s.size() < len; ++i) {
          if (style == 0)
            s.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef0123456789+/"[(i * 7 + r) % 44]);
          if (style == 1) s += "<p>row " + std::to_string(r) + "</p>";
          if (style == 2) s += "word, \"quoted\" ";
        }
        return str(s);
      }
      case 9:
        return json::Value::boolean(chance(0.5));
      case 10:
        return str("constant");
      default:
        // Integers in [-100, 99].
        return num(std::to_string(static_cast<int64_t>(pick(200)) - 100));
    }
  }

  std::mt19937_64 rng_;
};

TEST(CsvRoundTrip, RandomRowsComeBackEqual) {
  size_t plain_tables = 0;
  // Columns seen per encoding, then constants, flattened columns and opaque tables: every
  // kind must be exercised.
  size_t seen[9] = {};
  // Fixed seeds, so each failure names a reproducible seed.
  for (uint64_t seed = 1; seed <= 1500; ++seed) {
    Gen gen(seed);
    json::Value rows = gen.rows();
    // A fresh store per seed; the reader fetches marker payloads from it.
    auto store = std::make_shared<InMemoryCcrStore>(100000, 1800, 0);
    CompactorConfig cfg;
    cfg.store = store;
    Compaction c = compact_table(rows.as_array(), cfg);
    // Only tables that census_cells reports plain are read back; the others are skipped and not
    // counted.
    if (!census_cells(c).plain) continue;
    ++plain_tables;
    for (const Column& col : c.table().columns) {
      if (col.constant) ++seen[6];
      // Slots below 6 count columns by their encoding's index; slot 6 counts constants, 7 dotted
      // (flattened) names, 8 tables with an opaque cell.
      if (col.encoding) ++seen[col.encoding->index()];
      if (col.name.find('.') != std::string::npos) ++seen[7];
    }
    if (has_opaque_cell(c)) ++seen[8];
    std::string text = CsvSchemaFormatter().format(c);
    CsvReader reader(text, *store);
    std::vector<json::Value> back = reader.read();
    // The reader reports failures without stopping, so any failure so far ends the test here, with
    // the text shown.
    ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed << "\n" << text;
    EXPECT_TRUE(reader.at_end()) << "seed " << seed;
    const json::Array& in = rows.as_array();
    ASSERT_EQ(back.size(), in.size()) << "seed " << seed;
    for (size_t i = 0; i < in.size(); ++i) {
      std::string a, b;
      // The sorted-key dumps only feed the failure message; the check itself is value equality.
      py_json_dumps(in[i], a, PyJsonOptions{.sort_keys = true});
      py_json_dumps(back[i], b, PyJsonOptions{.sort_keys = true});
      ASSERT_TRUE(back[i] == in[i]) << "seed " << seed << " row " << i << "\n"
                                    << a << "\n"
                                    << b << "\n"
                                    << text;
    }
  }
  // More than 1000 of the 1500 seeds must give plain tables, and each slot must count more than
  // ten, so every kind is exercised.
  EXPECT_GT(plain_tables, 1000u);
  for (size_t i = 0; i < 9; ++i) EXPECT_GT(seen[i], 10u) << "kind " << i;
}

// The values cover quoting ("a,b"), the string "__null__" beside a real null, and timestamps that
// change zone.
TEST(CsvRoundTrip, WalkerTablesRestore) {
  // The document walker's text for an array, read back, gives the walked rows.
  json::Value doc = json::parse(R"([{"id":1,"s":"a,b","t":"2024-01-01T00:00:00Z"},
                                    {"id":2,"s":"__null__","t":"2024-01-01T00:00:09Z"},
                                    {"id":3,"s":null,"t":"2024-01-01T00:01:00+01:00"}])")
                        .value;
  auto store = std::make_shared<InMemoryCcrStore>(100, 1800, 0);
  std::vector<DroppedRef> refs;
  // The whole array compacts to one string of table text, which the reader parses back.
  json::Value out = compact_value(doc, with_store(default_compaction_config(), store), refs);
  ASSERT_TRUE(out.is_string());
  CsvReader reader(out.as_string(), *store);
  std::vector<json::Value> back = reader.read();
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(back[i] == doc.as_array()[i]) << i;
}

}  // namespace
}  // namespace wisp::compaction
