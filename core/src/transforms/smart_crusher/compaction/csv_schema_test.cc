/*
 * Checks the csv-schema writers by formatting small tables through CsvSchemaFormatter and
 * comparing the whole text: schema-line counts and markers, directive order, quoting and reserved
 * words, ditto marks, encoded cells and their fallbacks, JSON and nested cells, and bucket
 * headers. Each test builds columns with col, fills rows with values owned by an Arena, wraps them
 * with table_of, and formats. The Arena must stay alive until formatting ends, because the rows
 * point into it. The scaled and timestamp tests derive their expected cells from
 * parse_scaled_decimal and encode_timestamp_delta, so those writers must keep agreeing with them.
 */
#include "transforms/smart_crusher/compaction/csv_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/compaction_tables.h"
#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/encodings.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "util/json_reader.h"

namespace wisp::compaction {
namespace {

// Every table test goes through this helper, so each one checks the formatter's full output,
// schema line included, and not render_csv_schema alone.
std::string csv(const Compaction& c) { return CsvSchemaFormatter().format(c); }

// Trace of the rows: id is covered by its sequence and kind by its constant, so neither gets a
// cell. status becomes dictionary index 0 or 1. ts is written in full once, then as "+60" for each
// one-minute step. Row 3 writes "=" for ts because "+60" repeats, and "=" for note because
// "__null__" repeats.
TEST(CsvSchema, WorkedTable) {
  Arena a;
  std::vector<Column> cols = {col("id", ColumnType::kInt), col("status", ColumnType::kString),
                              col("ts", ColumnType::kString), col("kind", ColumnType::kString),
                              col("note", ColumnType::kString, true)};
  // Start 1 and step 1 appear in the schema as "=1+1" and match ids 1, 2, 3. A column whose ids
  // did not follow the sequence would need its own cells.
  cols[0].encoding = SequenceEncoding{1, 1};
  cols[1].encoding = DictEncoding{{"ok", "fail"}};
  cols[2].encoding = TimestampDeltaEncoding{};
  // A constant column shows its value after "=" in the schema line, and its cells are left out of
  // every row.
  cols[3].constant = json::Value::string("x");
  std::vector<CellRow> rows;
  rows.push_back(
      row({a.num("1"), a.str("ok"), a.str("2024-01-01T00:00:00Z"), a.str("x"), a.str("hello")}));
  rows.push_back(
      row({a.num("2"), a.str("ok"), a.str("2024-01-01T00:01:00Z"), a.str("x"), a.null()}));
  rows.push_back(
      row({a.num("3"), a.str("fail"), a.str("2024-01-01T00:02:00Z"), a.str("x"), a.null()}));
  // The total of 3 equals the number of kept rows, so the count prints as "[3]" rather than
  // "[3/3]".
  EXPECT_EQ(csv(table_of(std::move(cols), std::move(rows), 3)),
            "[3]{id:int=1+1,status:string,ts:string~,kind:string=x,note:string?}\n"
            "__dict:status=ok,fail\n"
            "0,2024-01-01T00:00:00Z,hello\n"
            "0,+60,__null__\n"
            "1,=,=\n");
}

// The rows' text is sized from its first rows: rows far longer (or shorter) after them are
// written whole all the same.
TEST(CsvSchema, RowsLongerThanTheFirstOnes) {
  // The row counts fall below, just past and well past 512. The length change sits at row 256, so
  // the rows after it are far longer (or shorter) than the ones before.
  for (size_t n : {size_t{300}, size_t{513}, size_t{2000}}) {
    for (bool longer_later : {true, false}) {
      Arena a;
      std::vector<Column> cols = {col("v", ColumnType::kString)};
      std::vector<CellRow> rows;
      std::string want = "[" + std::to_string(n) + "]{v:string}\n";
      for (size_t i = 0; i < n; ++i) {
        // A row is long when i >= 256 and longer_later is set, or when i < 256 and it is not.
        const bool long_row = (i >= 256) == longer_later;
        // Every value ends with its row index, so no two neighbouring cells are equal. No ditto
        // marks appear, and each value is written whole.
        std::string v = (long_row ? std::string(100 + i % 7, 'y') : "r") + std::to_string(i);
        want += v + "\n";
        rows.push_back(row({a.str(v)}));
      }
      EXPECT_EQ(csv(table_of(std::move(cols), std::move(rows), n)), want) << n;
    }
  }
}

// Row hints that do not match the rows (stale, out of range, past the last row, recorded
// for other values) are only shortcuts: the cells come out as without them.
TEST(CsvSchema, DictRowHintsNeverChangeCells) {
  // `at[i]`: which row's value the hint of row i was recorded for (-1: none recorded).
  auto render = [](std::vector<uint32_t> hints, std::vector<int> at = {}) {
    Arena a;
    std::vector<Column> cols = {col("s", ColumnType::kString), col("n", ColumnType::kInt)};
    std::vector<const json::Value*> values;
    for (const char* v : {"ok", "fail", "other", "maybe", "ok"}) values.push_back(a.str(v));
    std::vector<const json::Value*> recorded;
    for (int i : at) recorded.push_back(i < 0 ? nullptr : values[static_cast<size_t>(i)]);
    cols[0].encoding = DictEncoding{{"ok", "fail", "maybe"}, std::move(hints), recorded};
    std::vector<CellRow> rows;
    for (const json::Value* v : values) rows.push_back(row({v, a.num("1")}));
    return csv(table_of(std::move(cols), std::move(rows), 5));
  };
  // "other" is no dictionary entry, so it is written as text. The n cells are all "1", a one-byte
  // text that never dittos, and the index cells are one digit, so there are no ditto marks at all.
  const std::string plain = render({});
  EXPECT_EQ(plain, "[5]{s:string,n:int}\n__dict:s=ok,fail,maybe\n0,1\n1,1\nother,1\n2,1\n0,1\n");
  // The hints name the right indexes but record no values.
  EXPECT_EQ(render({0, 1, 2, 2, 0}), plain);
  // The indexes are wrong, including 9, which is past the three entries.
  EXPECT_EQ(render({1, 0, 0, 9, 2}), plain);
  // Fewer hints than rows.
  EXPECT_EQ(render({0}), plain);
  // The hints are recorded for each row's own value, with none for "other".
  EXPECT_EQ(render({0, 1, 0, 2, 0}, {0, 1, -1, 3, 4}), plain);
  // The values are recorded for other rows, and one hint has none.
  EXPECT_EQ(render({1, 0, 0, 9, 2}, {1, 0, 3, 2, -1}), plain);
  // Fewer recorded values than hints.
  EXPECT_EQ(render({0, 1, 0, 2, 0}, {0, 1}), plain);
  // Fewer hints than recorded values.
  EXPECT_EQ(render({0, 1}, {0, 1, 2, 3, 4}), plain);
}

// Row hints here are tried only when the value recorded with them is the row's own value.
// Otherwise the cell comes out as it would without hints.
TEST(CsvSchema, HeadRowHintsAreTakenOnlyForTheirValues) {
  // `at[i]`: which row's value the hint of row i was recorded for (-1: none recorded).
  auto render = [](std::vector<uint32_t> hints, std::vector<int> at = {}) {
    Arena a;
    std::vector<Column> cols = {col("p", ColumnType::kString)};
    std::vector<const json::Value*> values;
    for (const char* v : {"api/x", "web/y,z", "other", "api/q/w", "web/y,z"}) {
      values.push_back(a.str(v));
    }
    std::vector<const json::Value*> recorded;
    for (int i : at) recorded.push_back(i < 0 ? nullptr : values[static_cast<size_t>(i)]);
    // The head directive lists the separator first, then the entries, so it reads "/api/,web/".
    cols[0].encoding = HeadEncoding{{"api/", "web/"}, U'/', std::move(hints), recorded};
    std::vector<CellRow> rows;
    for (const json::Value* v : values) rows.push_back(row({v}));
    return csv(table_of(std::move(cols), std::move(rows), 5));
  };
  const std::string plain = render({});
  // "api/x" becomes "0/x". "web/y,z" becomes "1/y,z", which is quoted for its comma. "other" has
  // no head, and "api/q/w" is written whole even though it starts with "api/".
  EXPECT_EQ(plain,
            "[5]{p:string@}\n__head:p=/api/,web/\n0/x\n\"1/y,z\"\nother\napi/q/w\n\"1/y,z\"\n");
  EXPECT_EQ(render({0, 1, 0, 0, 1}, {0, 1, -1, -1, 4}), plain);
  EXPECT_EQ(render({0, 1, 0, 0, 1}, {0, 1}), plain);
  EXPECT_EQ(render({0, 1}, {0, 1, -1, -1, 4}), plain);
  // The values are recorded for other rows, so these hints are not taken.
  EXPECT_EQ(render({1, 0, 0, 0, 0}, {1, 0, 3, 2, 1}), plain);
  // These hints are past the two heads but recorded for the right values. The output still matches
  // the plain one.
  EXPECT_EQ(render({7, 9, 0, 0, 5}, {0, 1, -1, -1, 4}), plain);
}

// Three kept rows of a total of five print as "[3/5]". An empty table prints only its schema line.
TEST(CsvSchema, SchemaLineCountsAndMarkers) {
  Arena a;
  std::vector<CellRow> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(row({a.num("1")}));
  EXPECT_TRUE(csv(table_of({col("n", ColumnType::kInt)}, std::move(rows), 5))
                  .starts_with("[3/5]{n:int}\n"));
  EXPECT_EQ(csv(table_of({col("n", ColumnType::kInt)}, {}, 0)), "[0]{n:int}\n");

  // Markers follow the type: "?" for nullable, "%" and a scale, "^" for affix, "@" for head, and
  // "=" with a start and step or a constant. f shows that "?" comes before "%2".
  std::vector<Column> cols = {col("n", ColumnType::kInt),    col("f", ColumnType::kFloat, true),
                              col("c", ColumnType::kString), col("h", ColumnType::kString),
                              col("z", ColumnType::kString), col("b", ColumnType::kBool),
                              col("k", ColumnType::kString), col("o", ColumnType::kJson),
                              col("q", ColumnType::kString)};
  // A negative step is still written after "+", giving "=10+-2".
  cols[0].encoding = SequenceEncoding{10, -2};
  cols[1].encoding = ScaledDecimalEncoding{2};
  cols[2].encoding = AffixEncoding{"user-", "-x"};
  cols[3].encoding = HeadEncoding{{"api/", "web/"}, U'/'};
  cols[4].constant = json::Value::null();
  cols[5].constant = json::Value::boolean(true);
  cols[6].constant = json::Value::string("a=b");
  cols[7].constant = *a.parse(R"({"a":"x"})");
  cols[8].constant = json::Value::string("a,b");
  // The null constant is written as "__null__". The JSON constant is quoted with its quotation
  // marks doubled, and "a,b" is quoted for its comma. In the schema line "a=b" comes out quoted
  // too. Constants get no directive lines; only the affix and head columns do.
  EXPECT_EQ(csv(table_of(std::move(cols), {}, 0)),
            "[0]{n:int=10+-2,f:float?%2,c:string^,h:string@,z:string=__null__,b:bool=true,"
            "k:string=\"a=b\",o:json=\"{\"\"a\"\":\"\"x\"\"}\",q:string=\"a,b\"}\n"
            "__affix:c=user-,-x\n"
            "__head:h=/api/,web/\n");
}

// Directives are grouped by kind (dictionaries, then affixes, then heads) whatever the column
// order. Within a kind, columns keep their schema order, so d2 comes before d1.
TEST(CsvSchema, DirectiveOrderIsDictsThenAffixesThenHeads) {
  std::vector<Column> cols = {col("h", ColumnType::kString), col("a", ColumnType::kString),
                              col("d2", ColumnType::kString), col("d1", ColumnType::kString)};
  cols[0].encoding = HeadEncoding{{"x:"}, U':'};
  cols[1].encoding = AffixEncoding{"__null__", ""};
  cols[2].encoding = DictEncoding{{"p", "q,r"}};
  cols[3].encoding = DictEncoding{{"=", "s"}};
  // Entries that are reserved words or contain a comma are quoted, as with cells. An empty affix
  // suffix leaves a trailing comma, and the head directive for separator ':' starts with ":".
  EXPECT_EQ(csv(table_of(std::move(cols), {}, 0)),
            "[0]{h:string@,a:string^,d2:string,d1:string}\n"
            "__dict:d2=p,\"q,r\"\n"
            "__dict:d1=\"=\",s\n"
            "__affix:a=\"__null__\",\n"
            "__head:h=:x:\n");
}

TEST(CsvSchema, QuotingAndReservedWords) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  // "=" is reserved, but "==" is not. "__buckets:" and "__nullx" are not prefixes that csv_quote
  // checks, while "__stats:" is. The last case puts a quotation mark just past 16 bytes.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {" spaced ", " spaced "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"unit\x1Fsep", "\"unit\x1Fsep\""},
      {"__missing__", "\"__missing__\""},
      {"__null__", "\"__null__\""},
      {"=", "\"=\""},
      {"==", "=="},
      {"__dict:x", "\"__dict:x\""},
      {"__affix:", "\"__affix:\""},
      {"__head:y", "\"__head:y\""},
      {"__stats:z", "\"__stats:z\""},
      {"__buckets:t", "__buckets:t"},
      {"__nullx", "__nullx"},
      {"a long text without any trigger at all", "a long text without any trigger at all"},
      {"a long text with a comma at the end,", "\"a long text with a comma at the end,\""},
      {"0123456789abcdef\"", "\"0123456789abcdef\"\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_quote(c.text), c.quoted) << c.text;
  // needs_csv_quotes looks only at the five trigger bytes. Reserved words like "__null__" are
  // caught by csv_quote alone.
  EXPECT_FALSE(needs_csv_quotes(""));
  EXPECT_FALSE(needs_csv_quotes("__null__"));
  // Every length around the word and block sizes, with one trigger at every position.
  for (size_t n = 1; n <= 50; ++n) {
    // t is all 'a' with no trigger. Each trigger is set at one position and then put back, so each
    // check sees exactly one trigger.
    std::string t(n, 'a');
    EXPECT_FALSE(needs_csv_quotes(t)) << n;
    for (size_t at = 0; at < n; ++at) {
      for (char trigger : {',', '"', '\n', '\r', '\x1F'}) {
        t[at] = trigger;
        EXPECT_TRUE(needs_csv_quotes(t)) << n << " " << at;
        t[at] = 'a';
      }
    }
  }
  // render_csv_scalar applies no reserved-word check; nulls and JSON containers have words.
  Arena a;
  // A string that reads "__null__" comes back bare from render_csv_scalar. A real null gives the
  // same text, so a caller must use render_csv_cell to keep the two apart.
  EXPECT_EQ(render_csv_scalar(*a.str("__null__")), "__null__");
  EXPECT_EQ(render_csv_scalar(json::Value()), "__null__");
  EXPECT_EQ(render_csv_scalar(*a.parse("[1,\"x\"]")), "\"[1,\"\"x\"\"]\"");
  // Number text is kept as given, trailing zero included.
  EXPECT_EQ(render_csv_scalar(*a.num("1.50")), "1.50");
  EXPECT_EQ(render_csv_scalar(json::Value::boolean(false)), "false");
  // render_csv_cell: strings go through csv_quote.
  EXPECT_EQ(render_csv_cell(Cell::scalar(a.str("__null__"))), "\"__null__\"");
  EXPECT_EQ(render_csv_cell(Cell::scalar(a.null())), "__null__");
  EXPECT_EQ(render_csv_cell(Cell::missing()), "__missing__");
  EXPECT_EQ(render_csv_cell(Cell::json(a.parse(R"([{"a":1},{"b":"x"}])"))),
            "\"[{\"\"a\"\":1},{\"\"b\"\":\"\"x\"\"}]\"");
  // An opaque reference prints its hash, its kind and its size: 1536 bytes / 1024 = 1.5, giving
  // "1.5KB".
  EXPECT_EQ(render_csv_cell(
                Cell::opaque(OpaqueRef{1536, OpaqueKind::kBase64, "0123456789abcdef01234567"})),
            "<<ccr:0123456789abcdef01234567,base64,1.5KB>>");
}

// A cell is written as "=" when its text equals the text of the cell above it and is at least two
// bytes long.
TEST(CsvSchema, DittoMarks) {
  Arena a;
  std::vector<CellRow> rows;
  // status repeats; a one-byte "1" never dittos; a two-byte "é" does; missing repeats.
  rows.push_back(row({a.str("active"), a.num("1"), a.str("\xC3\xA9"), nullptr}));
  // nullptr gives a missing cell. Its repeat prints as "=" because "__missing__" is longer than
  // one byte.
  rows.push_back(row({a.str("active"), a.num("1"), a.str("\xC3\xA9"), nullptr}));
  // The text "=" is reserved, so it is written quoted. In the next row the repeat of that quoted
  // text becomes a bare ditto mark.
  rows.push_back(row({a.str("active"), a.num("2"), a.str("x"), a.str("=")}));
  // "x" repeats but is one byte, so it is written again rather than dittoed.
  rows.push_back(row({a.str("idle"), a.num("2"), a.str("x"), a.str("=")}));
  std::vector<Column> cols = {col("s", ColumnType::kString), col("n", ColumnType::kInt),
                              col("e", ColumnType::kString), col("m", ColumnType::kString, true)};
  EXPECT_EQ(csv(table_of(std::move(cols), std::move(rows), 4)),
            "[4]{s:string,n:int,e:string,m:string?}\n"
            "active,1,\xC3\xA9,__missing__\n"
            "=,1,=,=\n"
            "=,2,x,\"=\"\n"
            "idle,2,x,=\n");
}

TEST(CsvSchema, QuoteTriggersFoundAtEveryPlaceAndLength) {
  // Each byte value at each place of texts up to past two blocks, in a filler that is no
  // trigger (ASCII or not).
  for (size_t len = 1; len <= 40; ++len) {
    // The filler is '+' or the byte 0xE9, depending on the parity of the position. Both ASCII and
    // non-ASCII runs are scanned around every trigger.
    for (size_t at = 0; at < len; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string text(len, static_cast<char>(at % 2 ? 0xE9 : 0x2B));
        text[at] = static_cast<char>(c);
        bool want = text.find_first_of(std::string_view(",\"\n\r\x1F", 5)) != std::string::npos;
        // ASSERT stops at the first mismatch instead of reporting thousands of failures.
        ASSERT_EQ(needs_csv_quotes(text), want) << len << " " << at << " " << c;
      }
    }
  }
  EXPECT_FALSE(needs_csv_quotes(""));
}

TEST(CsvSchema, DittoComparesEveryByte) {
  // Texts of every length up to past a word pair, repeated exactly or with one byte changed.
  for (size_t len = 1; len <= 20; ++len) {
    std::string text;
    for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + i));
    // Changing one byte at any position must break the ditto match. When at equals len, the text
    // is unchanged.
    for (size_t at = 0; at <= len; ++at) {  // at == len: unchanged
      std::string other = text;
      if (at < len) other[at] = 'Z';
      Arena a;
      std::vector<CellRow> rows;
      rows.push_back(row({a.str(text), a.num("1")}));
      rows.push_back(row({a.str(other), a.num("2")}));
      std::string out = csv(table_of({col("s", ColumnType::kString), col("n", ColumnType::kInt)},
                                     std::move(rows), 2));
      // An unchanged repeat becomes "=" only when it is at least two bytes long. A one-byte repeat
      // is written again.
      std::string second = at == len && len >= 2 ? "=" : other;
      EXPECT_EQ(out, "[2]{s:string,n:int}\n" + text + ",1\n" + second + ",2\n") << len << " " << at;
    }
  }
}

// Expected rows: "v11" gives "11", then "=". "v1" gives "1" twice, since one digit never dittos.
// After the missing row, "zz" is written in full and then dittoed. The plain text "11" dittos the
// index text "11" above it.
TEST(CsvSchema, DictionaryDittoMarks) {
  // Indexes of two or more digits ditto, one-digit ones never; a text that is no entry
  // compares as text, also with an index that reads the same.
  auto render = [](bool hinted) {
    Arena a;
    std::vector<std::string> entries;
    for (int i = 0; i < 12; ++i) entries.push_back("v" + std::to_string(i));
    std::vector<const json::Value*> values;
    for (const char* v : {"v11", "v11", "v1", "v1", "v11", "zz", "zz", "v11", "11", "11", "v10"}) {
      values.push_back(a.str(v));
    }
    DictEncoding d{entries};
    if (hinted) {
      for (const json::Value* v : values) {
        std::string_view s = v->as_string();
        auto it = std::find(entries.begin(), entries.end(), s);
        // A value that is no entry gets the index entries.size() and a null recorded value, so the
        // hint matches nothing.
        d.row_entries.push_back(static_cast<uint32_t>(it - entries.begin()));
        d.row_values.push_back(it == entries.end() ? nullptr : v);
      }
    }
    std::vector<Column> cols = {col("s", ColumnType::kString)};
    cols[0].encoding = std::move(d);
    std::vector<CellRow> rows;
    for (const json::Value* v : values) rows.push_back(row({v}));
    // Inserting the missing row makes 12 rows from 11 values, which is why table_of is given 12.
    rows.insert(rows.begin() + 5, row({nullptr}));  // absent: the next text is written in full
    std::string out = csv(table_of(std::move(cols), std::move(rows), 12));
    // Only the row lines after the dictionary directive are compared.
    return out.substr(out.find("\n", out.find("__dict")) + 1);
  };
  EXPECT_EQ(render(false), "11\n=\n1\n1\n11\n__missing__\nzz\n=\n11\n=\n=\n10\n");
  EXPECT_EQ(render(true), render(false));
}

// The texts include malformed numbers, exponents, a comma, extra digits beyond the scale and a
// value too wide for 64 bits. None of them may break the writer.
TEST(CsvSchema, ScaledCellsAgreeWithTheDecimalParser) {
  const char* texts[] = {"1.25",
                         "-0.50",
                         "0.00",
                         "-0.00",
                         "00.05",
                         "007.1",
                         "1.",
                         ".5",
                         "-",
                         "-.5",
                         "1.2.3",
                         "1e3",
                         "1.234567",
                         "12.3456789",
                         "0.0001",
                         "100.10",
                         "-12.5",
                         "1,5",
                         "99999999999999999999.9"};
  for (uint64_t scale = 1; scale <= 7; ++scale) {
    for (const char* t : texts) {
      Arena a;
      std::vector<Column> cols = {col("f", ColumnType::kFloat)};
      cols[0].encoding = ScaledDecimalEncoding{scale};
      std::vector<CellRow> rows;
      rows.push_back(row({a.num(t)}));
      std::string out = csv(table_of(std::move(cols), std::move(rows), 1));
      auto want = parse_scaled_decimal(t, scale);
      // When parse_scaled_decimal rejects a text, the cell keeps the original number text.
      EXPECT_EQ(out.substr(out.find('\n') + 1), (want ? *want : std::string(t)) + "\n")
          << t << " at scale " << scale;
    }
  }
}

TEST(CsvSchema, TimestampCellsAgreeWithTheDeltaEncoder) {
  // Random runs of timestamps: runs within one day, zone changes, steps back, and texts that
  // do not parse between, some of them on the day before with a time of day out of range.
  std::mt19937_64 rng(7);
  const char* zones[] = {"Z", "+02:00", "-05:30", "+00:00"};
  const char* bad_times[] = {"24:00:00", "23:60:00", "23:59:60", "2x:00:00", "23-59:00", "23:59:0"};
  auto two = [](int64_t n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  Arena a;
  std::vector<const json::Value*> values;
  std::string day = "2024-03-15T", zone = "Z";
  int64_t t = 0;
  // pick 0 gives an impossible date and pick 1 gives a non-time. pick 2 gives a bad time of day on
  // the current day. pick 3 steps back 200000 s, and picks 4 to 7 jump up to 99999 s forward, with
  // pick 4 also changing the zone. Any other pick moves 0 to 2 s.
  for (int i = 0; i < 600; ++i) {
    uint64_t pick = rng() % 24;
    if (pick == 0) {
      values.push_back(a.str("2024-02-30T00:00:00Z"));
      continue;
    }
    if (pick == 1) {
      values.push_back(a.str("soon"));
      continue;
    }
    if (pick == 2) {
      values.push_back(a.str(day + bad_times[rng() % 6] + zone));
      continue;
    }
    // Mostly a few seconds on; now and then a jump, forward or back, to another day.
    if (pick == 3) {
      t -= 200000;
    } else if (pick < 8) {
      t += static_cast<int64_t>(rng() % 100000);
    } else {
      t += static_cast<int64_t>(rng() % 3);
    }
    int64_t s = t < 0 ? -t : t;
    // The date fields come from |t|, with the day kept within 1..28 so it is always valid. For
    // example, s = 90061 gives 1990-01-02T01:01:01.
    day = std::to_string(1990 + s / 31000000 % 60) + "-" + two(1 + s / 2600000 % 12) + "-" +
          two(1 + s / 86400 % 28) + "T";
    if (pick == 4) zone = zones[rng() % 4];
    values.push_back(
        a.str(day + two(s / 3600 % 24) + ":" + two(s / 60 % 60) + ":" + two(s % 60) + zone));
  }
  std::vector<Column> cols = {col("t", ColumnType::kString)};
  cols[0].encoding = TimestampDeltaEncoding{};
  std::vector<CellRow> rows;
  for (const json::Value* v : values) rows.push_back(row({v}));
  std::string out = csv(table_of(std::move(cols), std::move(rows), values.size()));

  std::string want = "[600]{t:string~}\n", last;
  TimestampDeltaState state;
  for (const json::Value* v : values) {
    // One TimestampDeltaState runs through all the values in order, as the writer's does. Each
    // cell depends on the ones before it.
    std::string cell = encode_timestamp_delta(state, v->as_string());
    // This is the same ditto rule as for other cells: a repeated text of at least two bytes
    // becomes "=".
    want += cell.size() >= 2 && cell == last ? "=" : cell;
    want += "\n";
    if (cell != last) last = cell;
  }
  EXPECT_EQ(out, want);
}

TEST(CsvSchema, JsonColumnCells) {
  Arena a;
  std::vector<CellRow> rows;
  rows.push_back(row({a.parse("[1,2]")}));
  rows.push_back(row({a.parse(R"({"a":"x"})")}));
  // An object is written as byte 0x1F, then its length in characters, then its raw JSON. This one
  // is counted as 9 characters, not 11 bytes.
  rows.push_back(row({a.parse(R"({"é":"ü"})")}));  // 9 characters, 11 bytes
  rows.push_back(row({a.str("x")}));
  rows.push_back(row({a.str("say \"a\"")}));
  rows.push_back(row({a.num("7")}));
  rows.push_back(row({a.null()}));
  // The array is CSV-quoted, and the strings are quoted even with no trigger, like "x". The number
  // 7 and "__null__" stay bare, so they read differently from a string.
  EXPECT_EQ(csv(table_of({col("j", ColumnType::kJson, true)}, std::move(rows), 7)),
            "[7]{j:json?}\n"
            "\"[1,2]\"\n"
            "\x1F"
            "9{\"a\":\"x\"}\n"
            "\x1F"
            "9{\"\xC3\xA9\":\"\xC3\xBC\"}\n"
            "\"x\"\n"
            "\"say \"\"a\"\"\"\n"
            "7\n"
            "__null__\n");
}

TEST(CsvSchema, EncodedCellsAndFallbacks) {
  Arena a;
  std::vector<Column> cols = {col("c", ColumnType::kString), col("f", ColumnType::kFloat),
                              col("h", ColumnType::kString), col("d", ColumnType::kString)};
  cols[0].encoding = AffixEncoding{"user-", "-x"};
  cols[1].encoding = ScaledDecimalEncoding{2};
  cols[2].encoding = HeadEncoding{{"api/", "web/"}, U'/'};
  cols[3].encoding = DictEncoding{{"a", "b"}};
  std::vector<CellRow> rows;
  rows.push_back(row({a.str("user-7-x"), a.num("1.25"), a.str("api/users"), a.str("b")}));
  rows.push_back(row({a.str("guest-x"), a.num("0.05"), a.str("web/users/list"), a.str("zz")}));
  rows.push_back(row({a.str("user-a,b-x"), a.num("1e3"), a.str("web/x,y"), a.null()}));
  // The affix is stripped only when both ends match, so "guest-x" stays whole. Scaled "1.25"
  // becomes "125" and "0.05" becomes "5", while "1e3" is kept as written. "web/users/list" is
  // written whole, non-entry "zz" stays text, and a null dictionary cell prints "__null__".
  EXPECT_EQ(csv(table_of(std::move(cols), std::move(rows), 3)),
            "[3]{c:string^,f:float%2,h:string@,d:string}\n"
            "__dict:d=a,b\n"
            "__affix:c=user-,-x\n"
            "__head:h=/api/,web/\n"
            "7,125,0/users,1\n"
            "guest-x,5,web/users/list,zz\n"
            "\"a,b\",1e3,\"1/x,y\",__null__\n");
}

TEST(CsvSchema, BucketsAndNested) {
  Arena a;
  Buckets b;
  b.total = 3;
  b.discriminator = "type";
  for (const char* key : {"a", "b"}) {
    Bucket bucket;
    bucket.key = json::Value::string(key);
    bucket.columns.push_back(col("v", ColumnType::kInt));
    std::vector<CellRow> rows;
    rows.push_back(row({a.num("1")}));
    bucket.rows = rows_of(std::move(rows));
    b.buckets.push_back(std::move(bucket));
  }
  // A bucketed compaction prints a "__buckets:" line with the discriminator. Then each bucket
  // prints a "__key:" line followed by its own table.
  Compaction buckets{std::move(b)};
  EXPECT_EQ(csv(buckets), "__buckets:type\n__key:a\n[1]{v:int}\n1\n__key:b\n[1]{v:int}\n1\n");
  // The markdown-kv formatter shares the bucket, key and schema lines. Only the row lines differ.
  EXPECT_EQ(MarkdownKvFormatter().format(buckets),
            "__buckets:type\n__key:a\n[1]{v:int}\n- v: 1\n__key:b\n[1]{v:int}\n- v: 1\n");

  std::vector<CellRow> inner_rows;
  inner_rows.push_back(row({a.str("q")}));
  auto inner = std::make_unique<Compaction>(
      table_of({col("k", ColumnType::kString)}, std::move(inner_rows), 1));
  std::vector<CellRow> rows;
  CellRow r;
  r.push_back(Cell::nested(std::move(inner)));
  rows.push_back(std::move(r));
  // A nested compaction is written as its JSON object (_compaction, _schema, _kept, _total,
  // _rows), CSV-quoted with its quotation marks doubled.
  EXPECT_EQ(
      csv(table_of({col("n", ColumnType::kJson)}, std::move(rows), 1)),
      "[1]{n:json}\n\"{\"\"_compaction\"\":\"\"table\"\",\"\"_schema\"\":[{\"\"name\"\":"
      "\"\"k\"\",\"\"type\"\":\"\"string\"\"}],\"\"_kept\"\":1,\"\"_total\"\":1,\"\"_rows\"\":"
      "[[\"\"q\"\"]]}\"\n");
}

}  // namespace
}  // namespace wisp::compaction
