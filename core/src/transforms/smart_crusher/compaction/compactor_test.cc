#include "transforms/smart_crusher/compaction/compactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <random>

#include "ccr/in_memory.h"
#include "ccr/persist.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/compaction/encodings.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "util/json_reader.h"

namespace wisp::compaction {
namespace {

json::Value parse(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.ok) << r.error << ": " << text;
  return std::move(r.value);
}

Compaction compact(const json::Value& rows, const CompactorConfig& cfg = {}) {
  return compact_table(rows.as_array(), cfg);
}

const Column* find_column(const Table& t, std::string_view name) {
  for (const Column& c : t.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string names(const Table& t) {
  std::string s;
  for (const Column& c : t.columns) {
    if (!s.empty()) s += ",";
    s += c.name + ":" + std::string(column_type_name(c.type)) + (c.nullable ? "?" : "");
  }
  return s;
}

// A cell keeps its kind in its pointer's low bits: each kind gives back what it was made
// with, and a moved-from cell is Missing (and owns nothing, so nothing is freed twice).
TEST(Cell, KindsAndPointersSurviveTheTag) {
  const json::Value values = parse(R"([1, "x", {"a": 2}])");
  const json::Value& v = values.as_array()[1];
  Cell cells[] = {Cell::scalar(&v),
                  Cell::json(&v),
                  Cell::missing(),
                  Cell(),
                  Cell::opaque(OpaqueRef{7, OpaqueKind::kHtml, "k"}),
                  Cell::nested(std::make_unique<Compaction>())};
  const CellKind kinds[] = {CellKind::kScalar,  CellKind::kJson,   CellKind::kMissing,
                            CellKind::kMissing, CellKind::kOpaque, CellKind::kNested};
  for (size_t i = 0; i < std::size(cells); ++i) {
    EXPECT_EQ(cells[i].kind(), kinds[i]) << i;
    EXPECT_EQ(cells[i].is_missing(), kinds[i] == CellKind::kMissing) << i;
    EXPECT_EQ(cells[i].is_scalar(), kinds[i] == CellKind::kScalar) << i;
  }
  EXPECT_EQ(&cells[0].value(), &v);
  EXPECT_EQ(&cells[1].value(), &v);
  EXPECT_EQ(cells[4].opaque().byte_size, 7u);
  EXPECT_EQ(cells[4].opaque().kind, OpaqueKind::kHtml);
  EXPECT_EQ(cells[4].opaque().key, "k");
  EXPECT_TRUE(cells[5].nested().is_table());
  Cell moved = std::move(cells[4]);
  EXPECT_EQ(moved.kind(), CellKind::kOpaque);
  EXPECT_TRUE(cells[4].is_missing());
  cells[5] = std::move(moved);
  EXPECT_EQ(cells[5].kind(), CellKind::kOpaque);
  EXPECT_TRUE(moved.is_missing());
}

TEST(CompactTable, NotesColumnsOfStringsThatNeedNoQuoting) {
  // Both build paths: rows of one key order, and rows whose keys come in another order.
  for (const char* order : {"same", "shuffled"}) {
    const bool same = std::string_view(order) == "same";
    json::Value rows =
        parse(same ? R"([{"p":"a b","q":"x,y","r":"__null__","s":"=","n":1,"m":"a","o":"a"},)"
                     R"({"p":"c","q":"z","r":"w","s":"==","n":2,"m":"b","o":"b"},)"
                     R"({"p":"d","q":"v","r":"u","s":"t","n":3,"m":null,"o":"c\n"}])"
                   : R"([{"p":"a b","q":"x,y","r":"__null__","s":"=","n":1,"m":"a","o":"a"},)"
                     R"({"q":"z","p":"c","r":"w","s":"==","n":2,"m":"b","o":"b"},)"
                     R"({"o":"c\n","p":"d","q":"v","r":"u","s":"t","n":3,"m":null}])");
    Compaction c = compact(rows);
    ASSERT_TRUE(c.is_table()) << order;
    const Table& t = c.table();
    for (auto [name, unquoted] : std::vector<std::pair<const char*, bool>>{{"p", true},
                                                                           {"q", false},
                                                                           {"r", false},
                                                                           {"s", false},
                                                                           {"n", false},
                                                                           {"m", false},
                                                                           {"o", false}}) {
      const Column* col = find_column(t, name);
      ASSERT_NE(col, nullptr) << name;
      EXPECT_EQ(col->unquoted_strings, unquoted) << order << " " << name;
    }
  }
}

TEST(CompactTable, Refusals) {
  struct Case {
    const char* rows;
    bool untouched;
  };
  const Case cases[] = {
      {R"([{"a":1}])", true},
      {R"([{"a":1},2])", true},
      {R"([{"a":1},"s"])", true},
      {R"([{"a":1},[1]])", true},
      {R"([{"a":1},null])", true},
      {R"([{"a":1},{"__meta":1}])", true},
      {R"([{"a":1},{"a:b":1}])", true},
      {R"([{"a":1},{"a=b":1}])", true},
      {R"([{"a":1},{"a,b":1}])", true},
      {R"([{"a":1},{"a{":1}])", true},
      {R"([{"a":1},{"a\"":1}])", true},
      {R"([{"a":1},{"a\nb":1}])", true},
      {R"([{"a":1},{"_a":1}])", false},
      {R"([{"a.b":1},{"a":1}])", false},
      {R"([{},{}])", false},
  };
  for (const Case& c : cases) {
    json::Value rows = parse(c.rows);
    EXPECT_EQ(compact(rows).is_untouched(), c.untouched) << c.rows;
  }
  json::Value empty = parse("[{},{},{}]");
  Compaction e = compact(empty);
  ASSERT_TRUE(e.is_table());
  EXPECT_EQ(e.table().columns.size(), 0u);
  EXPECT_EQ(e.table().rows.size(), 3u);
  EXPECT_EQ(CsvSchemaFormatter().format(e), "[3]{}\n\n\n\n");
}

TEST(CompactTable, BucketingByDiscriminator) {
  json::Value rows = parse(R"([{"a":"x","b":1},{"a":"x","c":1},{"a":"y","d":1},{"a":"y","e":1}])");
  Compaction c = compact(rows);
  ASSERT_TRUE(c.is_buckets());
  const Buckets& b = c.buckets();
  EXPECT_EQ(b.total, 4u);
  EXPECT_EQ(b.discriminator, "a");
  ASSERT_EQ(b.buckets.size(), 2u);
  EXPECT_EQ(b.buckets[0].key, json::Value::string("x"));
  EXPECT_EQ(b.buckets[1].key, json::Value::string("y"));
  // Inside a bucket the discriminator is a constant column.
  EXPECT_TRUE(b.buckets[0].columns[0].constant.has_value());
  EXPECT_EQ(compaction_kind_name(c.kind()), "buckets");

  // Four distinct values (4/4 > 0.7): one table of five columns.
  json::Value distinct =
      parse(R"([{"a":"w","b":1},{"a":"x","c":1},{"a":"y","d":1},{"a":"z","e":1}])");
  Compaction t = compact(distinct);
  ASSERT_TRUE(t.is_table());
  EXPECT_EQ(names(t.table()), "a:string,b:int?,c:int?,d:int?,e:int?");

  // Case-distinct values make two buckets, "A" first; a one-row bucket is a "value" column.
  json::Value cased =
      parse(R"([{"k":"a","p":1},{"k":"A","q":1},{"k":"a","r":1},{"k":"a","s":1},{"k":"a","t":1}])");
  Compaction cb = compact(cased);
  ASSERT_TRUE(cb.is_buckets());
  EXPECT_EQ(cb.buckets().buckets[0].key, json::Value::string("A"));
  const Bucket& single = cb.buckets().buckets[0];
  ASSERT_EQ(single.columns.size(), 1u);
  EXPECT_EQ(single.columns[0].name, "value");
  EXPECT_EQ(single.columns[0].type, ColumnType::kJson);
  EXPECT_FALSE(single.columns[0].nullable);
  EXPECT_EQ(single.rows[0][0].value(), cased.as_array()[1]);
}

TEST(CompactTable, DiscriminatorChoice) {
  // k1 has 3 distinct values, k2 has 4; the larger wins whatever the names.
  std::string rows = "[";
  const char* v1[] = {"a", "b", "c", "a", "b", "c", "a", "b", "c", "a"};
  const char* v2[] = {"p", "q", "r", "s", "p", "q", "r", "s", "p", "q"};
  for (int i = 0; i < 10; ++i) {
    if (i) rows += ",";
    rows += std::string(R"({"k1":")") + v1[i] + R"(","k2":")" + v2[i] + R"(","u)" +
            std::to_string(i) + R"(":1})";
  }
  rows += "]";
  json::Value r = parse(rows);
  Compaction c = compact(r);
  ASSERT_TRUE(c.is_buckets());
  EXPECT_EQ(c.buckets().discriminator, "k2");
  // Equal counts: the first in byte order.
  std::string rows2 = "[";
  for (int i = 0; i < 9; ++i) {
    if (i) rows2 += ",";
    rows2 += std::string(R"({"zz":")") + v1[i] + R"(","aa":")" + v1[(i + 1) % 9] + R"(","u)" +
             std::to_string(i) + R"(":1})";
  }
  rows2 += "]";
  json::Value r2 = parse(rows2);
  Compaction c2 = compact(r2);
  EXPECT_EQ(c2.buckets().discriminator, "aa");
}

TEST(CompactTable, ColumnOrderTypesAndNullability) {
  json::Value rows = parse(R"([
    {"b":true,"a":1,"c":"x","n":null,"m":"1","f":1,"u":18446744073709551615,"v":1e3},
    {"b":null,"a":2,"n":null,"m":1,"f":1.5,"u":1,"v":2},
    {"b":false,"a":3,"n":null,"m":"1","f":2,"u":2,"v":3}])");
  Compaction c = compact(rows);
  ASSERT_TRUE(c.is_table());
  const Table& t = c.table();
  EXPECT_EQ(names(t), "a:int,b:bool?,f:json,m:json,n:string?,u:int,v:json,c:string?");
  json::Value big = parse(R"([{"u":18446744073709551616},{"u":2.0}])");
  Compaction cbig = compact(big);
  EXPECT_EQ(cbig.table().columns[0].type, ColumnType::kFloat);
  json::Value neg = parse(R"([{"u":-9223372036854775808},{"u":-9223372036854775809}])");
  Compaction cneg = compact(neg);
  EXPECT_EQ(cneg.table().columns[0].type, ColumnType::kJson);
}

TEST(CompactTable, OpaqueCellsAndNestedArrays) {
  std::string blob(300, 'A');
  json::Value rows = parse(R"([{"s":")" + blob + R"(","n":[{"x":1},{"x":2}],"o":[{"x":1}],)" +
                           R"("m":[{"x":1},2],"r":[{"__x":1},{"y":2}]},)" +
                           R"({"s":"short","n":[],"o":[],"m":[],"r":[]}])");
  auto store = std::make_shared<InMemoryCcrStore>(1000, 1800, 0);
  CompactorConfig cfg;
  cfg.store = store;
  Compaction c = compact(rows, cfg);
  ASSERT_TRUE(c.is_table());
  const Table& t = c.table();
  auto cell = [&](size_t r, std::string_view name) -> const Cell& {
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (t.columns[i].name == name) return t.rows[r][i];
    }
    ADD_FAILURE() << name;
    return t.rows[0][0];
  };
  ASSERT_EQ(cell(0, "s").kind(), CellKind::kOpaque);
  EXPECT_EQ(cell(0, "s").opaque().byte_size, 300u);
  EXPECT_EQ(cell(0, "s").opaque().kind, OpaqueKind::kString);
  EXPECT_EQ(cell(0, "s").opaque().key, sha256_hex24(blob));
  EXPECT_EQ(store->get(sha256_hex24(blob)), blob);
  EXPECT_EQ(cell(0, "n").kind(), CellKind::kNested);
  EXPECT_EQ(cell(0, "o").kind(), CellKind::kScalar);
  EXPECT_EQ(cell(0, "m").kind(), CellKind::kScalar);
  EXPECT_EQ(cell(0, "r").kind(), CellKind::kJson);
  EXPECT_TRUE(has_opaque_cell(c));
  EXPECT_FALSE(census_cells(c).plain);

  // offload_opaque off, or no store: the string stays a Scalar.
  cfg.offload_opaque = false;
  Compaction off = compact(rows, cfg);
  EXPECT_EQ(off.table().rows[0][0].kind(), CellKind::kScalar);
  CompactorConfig bare;
  Compaction nostore = compact(rows, bare);
  EXPECT_FALSE(has_opaque_cell(nostore));
}

TEST(CompactTable, Flattening) {
  struct Case {
    const char* rows;
    const char* columns;
  };
  const Case cases[] = {
      {R"([{"id":1,"meta":{"id":1,"tag":"a"}},{"id":2}])", "id:int,meta.id:int?,meta.tag:string?"},
      {R"([{"m":{"a":1,"b":2}},{"m":{"b":2,"a":1}}])", "m:json"},
      {R"([{"m":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7}},{"m":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7}}])",
       "m:json"},
      {R"([{"m":{}},{"m":{}}])", "m:json"},
      {R"([{"m":{"a":1,"a.b":2}},{"m":{"a":1,"a.b":2}}])", "m:json"},
      {R"([{"m":{"x":1},"m.x":2},{"m":{"x":1},"m.x":2}])", "m:json,m.x:int"},
      {R"([{"":{"x":1}},{"":{"x":2}}])", ":json"},
      {R"([{"m":{"":1}},{"m":{"":2}}])", "m:json"},
      {R"([{"m":{"a..b":1}},{"m":{"a..b":2}}])", "m:json"},
      {R"([{"m":{"a.b":1,"c":null}},{"m":{"a.b":2,"c":{"z":1}}}])", "m.a.b:int,m.c:json?"},
      {R"([{"m":{"a.b":1}},{"m":{"a.b":2}},{"m.a":1}])", "m:json?,m.a:int?"},
      {R"([{"m":{"__x":1}},{"m":{"__x":2}}])", "m:json"},
      {R"([{"m":{"x":1}},{"m":5}])", "m:json"},
  };
  for (const Case& c : cases) {
    json::Value rows = parse(c.rows);
    Compaction out = compact(rows);
    ASSERT_TRUE(out.is_table()) << c.rows;
    EXPECT_EQ(names(out.table()), c.columns) << c.rows;
  }
}

TEST(CompactTable, FlatteningLongDottedKeysStaysLinear) {
  // A nested key of 400k segments, and another that is its first half: every prefix is
  // checked once along a trie, not hashed anew per dot.
  std::string long_key;
  for (int i = 0; i < 400000; ++i) long_key += i ? ".a" : "a";
  std::string half = long_key.substr(0, 400001);  // ends with a segment
  json::Value rows = parse(R"([{"m":{")" + long_key + R"(":1}},{"m":{")" + long_key + R"(":2}}])");
  Compaction c = compact(rows);
  ASSERT_TRUE(c.is_table());
  EXPECT_EQ(c.table().columns[0].name, "m." + long_key);
  json::Value prefixed = parse(R"([{"m":{")" + long_key + R"(":1,")" + half + R"(":2}},)" +
                               R"({"m":{")" + long_key + R"(":3,")" + half + R"(":4}}])");
  Compaction p = compact(prefixed);
  ASSERT_TRUE(p.is_table());
  EXPECT_EQ(p.table().columns[0].name, "m");
  // Without the prefix relation the same two keys flatten.
  std::string other = "b" + half.substr(1);
  json::Value apart = parse(R"([{"m":{")" + long_key + R"(":1,")" + other + R"(":2}},)" +
                            R"({"m":{")" + long_key + R"(":3,")" + other + R"(":4}}])");
  Compaction q = compact(apart);
  ASSERT_TRUE(q.is_table());
  EXPECT_EQ(q.table().columns.size(), 2u);
}

TEST(CompactTable, ConstantsAndSequences) {
  struct Case {
    const char* rows;
    const char* column;
    const char* expect;  // "const", "seq S D", "plain"
  };
  const Case cases[] = {
      {R"([{"a":"x"},{"a":"x"}])", "a", "const"},
      {R"([{"a":null},{"a":null}])", "a", "plain"},
      {R"([{"a":""},{"a":""}])", "a", "plain"},
      {R"([{"a":1},{"a":1.0}])", "a", "plain"},
      {R"([{"a":"x","b":1},{"a":"x","b":2},{"a":"xy","b":3}])", "a", "plain"},
      {R"([{"a":2.5,"b":1},{"a":2.5,"b":2},{"a":2.5,"b":3}])", "a", "const"},
      {R"([{"a":{"p":1,"q":2}},{"a":{"q":2,"p":1}}])", "a", "const"},
      {R"([{"id":1,"v":"p"},{"id":2,"v":"q"},{"id":3,"v":"r"}])", "id", "seq 1 1"},
      {R"([{"id":1},{"id":2},{"id":3}])", "id", "plain"},
      {R"([{"id":5,"v":"p"},{"id":5,"v":"q"},{"id":5,"v":"r"}])", "id", "const"},
      {R"([{"id":1,"v":"p"},{"id":3,"v":"q"},{"id":4,"v":"r"}])", "id", "plain"},
      {R"([{"id":10,"v":"p"},{"id":8,"v":"q"},{"id":6,"v":"r"}])", "id", "seq 10 -2"},
      {R"([{"id":-1,"v":"p"},{"id":-0,"v":"q"},{"id":1,"v":"r"}])", "id", "plain"},
      {R"([{"id":1,"v":"p"},{"id":2,"v":"q"}])", "id", "plain"},
      {R"([{"id":9223372036854775806,"v":"p"},{"id":9223372036854775807,"v":"q"},{"id":9223372036854775808,"v":"r"}])",
       "id", "plain"},
      {R"([{"id":-9223372036854775808,"v":"p"},{"id":9223372036854775807,"v":"q"},{"id":1,"v":"r"}])",
       "id", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    json::Value rows = parse(c.rows);
    Compaction out = compact(rows);
    ASSERT_TRUE(out.is_table()) << c.rows;
    const Column* col = find_column(out.table(), c.column);
    ASSERT_NE(col, nullptr);
    std::string got = "plain";
    if (col->constant) got = "const";
    if (col->encoding && col->encoding->index() == 0) {
      auto s = std::get<SequenceEncoding>(*col->encoding);
      got = "seq " + std::to_string(s.start) + " " + std::to_string(s.step);
    }
    EXPECT_EQ(got, c.expect) << c.rows;
  }
}

std::string column_of(std::string_view name, const std::vector<std::string>& values,
                      bool strings = true) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ",";
    s += "{\"" + std::string(name) + "\":" + (strings ? "\"" + values[i] + "\"" : values[i]) + "}";
  }
  return s + "]";
}

int encoding_index(const Compaction& c) {
  const Column& col = c.table().columns[0];
  return col.encoding ? static_cast<int>(col.encoding->index()) : -1;
}

TEST(CompactTable, ColumnEncodingChoices) {
  // Dictionary: ten rows alternating two texts (41 against 75); four rows stay plain.
  std::vector<std::string> alt;
  for (int i = 0; i < 10; ++i) alt.push_back(i % 2 ? "complete" : "pending");
  json::Value d = parse(column_of("status", alt));
  Compaction dc = compact(d);
  ASSERT_EQ(encoding_index(dc), 2);
  EXPECT_EQ(std::get<DictEncoding>(*dc.table().columns[0].encoding).entries,
            (std::vector<std::string>{"pending", "complete"}));
  json::Value d4 = parse(column_of("status", {"open", "closed", "open", "open"}));
  EXPECT_EQ(encoding_index(compact(d4)), -1);
  json::Value d4u = parse(column_of("status", {"a1", "b2", "c3", "d4"}));
  EXPECT_EQ(encoding_index(compact(d4u)), -1);

  // Affix: user-1-x .. user-10-x in "code".
  std::vector<std::string> codes;
  for (int i = 1; i <= 10; ++i) codes.push_back("user-" + std::to_string(i) + "-x");
  json::Value a = parse(column_of("code", codes));
  Compaction ac = compact(a);
  ASSERT_EQ(encoding_index(ac), 4);
  EXPECT_EQ(std::get<AffixEncoding>(*ac.table().columns[0].encoding).prefix, "user-");
  EXPECT_EQ(std::get<AffixEncoding>(*ac.table().columns[0].encoding).suffix, "-x");
  json::Value a3 = parse(column_of("code", {"user-1-x", "user-22-x", "user-3-x"}));
  EXPECT_EQ(encoding_index(compact(a3)), -1);
  json::Value a1 = parse(column_of("code", {"xa", "xbb", "xccc"}));
  EXPECT_EQ(encoding_index(compact(a1)), -1);

  // Timestamps.
  json::Value ts = parse(
      column_of("ts", {"2024-01-01T00:00:00Z", "2024-01-01T00:01:00Z", "2024-01-01T00:02:00Z"}));
  EXPECT_EQ(encoding_index(compact(ts)), 1);
  // Repeats (cells of "+0") are encoded; a repeated text that is no timestamp here (it has a
  // fraction of a second) keeps the column plain however often it repeats.
  std::string t0 = "2024-01-01T00:00:00Z";
  json::Value rep = parse(column_of("ts", {t0, t0, t0, t0, "2024-01-01T00:01:00Z", t0}));
  EXPECT_EQ(encoding_index(compact(rep)), 1);
  std::string frac = "2024-01-01T00:00:00.5Z";
  json::Value rep_frac = parse(column_of("ts", {frac, frac, frac, frac, frac}));
  EXPECT_EQ(encoding_index(compact(rep_frac)), -1);

  // Scaled decimals.
  json::Value sd = parse(column_of("p", {"1.25", "0.05", "1.5"}, false));
  Compaction sdc = compact(sd);
  ASSERT_EQ(encoding_index(sdc), 3);
  EXPECT_EQ(std::get<ScaledDecimalEncoding>(*sdc.table().columns[0].encoding).scale, 2u);
  EXPECT_EQ(CsvSchemaFormatter().format(sdc), "[3]{p:float%2}\n125\n5\n150\n");
  for (auto vals : {std::vector<std::string>{"2.5", "2", "3.5"},
                    std::vector<std::string>{"1.5e3", "2.5", "3.5"},
                    std::vector<std::string>{"1.2345678", "2.5", "3.5"},
                    std::vector<std::string>{"1.50", "2.25", "3.75"},
                    std::vector<std::string>{"0.00001", "0.00002", "0.00003"}}) {
    json::Value v = parse(column_of("p", vals, false));
    EXPECT_NE(encoding_index(compact(v)), 3) << vals[0];
  }

  // Head: at least 16 rows; '/' first, then ':' and '.'.
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) {
    paths.push_back(std::string(i % 2 ? "/api/v1/users/" : "/web/static/img/") + "item-number-" +
                    std::to_string(i * 37));
  }
  json::Value h = parse(column_of("path", paths));
  Compaction hc = compact(h);
  ASSERT_EQ(encoding_index(hc), 5);
  const HeadEncoding& he = std::get<HeadEncoding>(*hc.table().columns[0].encoding);
  EXPECT_EQ(he.separator, U'/');
  EXPECT_EQ(he.heads, (std::vector<std::string>{"/web/static/img/", "/api/v1/users/"}));
  std::vector<std::string> colons = paths;
  colons[3] = "svc:users:item-number-" + std::to_string(3 * 37);
  for (auto& p : colons) {
    if (p.find(':') == std::string::npos) p = "svc:" + p.substr(1);
  }
  json::Value hcol = parse(column_of("path", colons));
  Compaction hcc = compact(hcol);
  ASSERT_EQ(encoding_index(hcc), 5);
  EXPECT_EQ(std::get<HeadEncoding>(*hcc.table().columns[0].encoding).separator, U':');
  paths.resize(15);
  json::Value h15 = parse(column_of("path", paths));
  EXPECT_NE(encoding_index(compact(h15)), 5);
}

// The dictionary is chosen exactly when its directive and index cells cost less than the
// plain cells they replace, however many of the texts are unique: random columns around
// that threshold against a direct model of the two costs.
TEST(CompactTable, DictionaryChoiceMatchesCostModel) {
  std::mt19937_64 rng(7);
  int chosen = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    size_t n = 3 + rng() % (round % 10 == 0 ? 3000 : 300);  // some past the early probe
    double unique_share = static_cast<double>(rng() % 101) / 100.0;
    std::vector<std::string> pool;
    for (size_t k = 1 + rng() % 12; k > 0; --k) pool.push_back(std::string(1 + rng() % 14, 'a'));
    for (std::string& p : pool) {
      for (char& ch : p) ch = static_cast<char>('a' + rng() % 3);
    }
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<double>(rng() % 1000) / 1000.0 < unique_share) {
        texts.push_back("u" + std::to_string(rng() % 1000000));
      } else {
        texts.push_back(pool[rng() % pool.size()]);
      }
    }
    // Model: entries by first occurrence; the overhead is the directive's fixed part, its
    // commas and the index cells (ditto-aware); the saving is the plain cost of every row
    // that repeats an earlier text.
    std::map<std::string, size_t> index_of;
    std::vector<std::string> index_texts;
    uint64_t saved = 0;
    for (size_t i = 0; i < n; ++i) {
      auto [it, fresh] = index_of.emplace(texts[i], index_of.size());
      index_texts.push_back(std::to_string(it->second));
      if (!fresh)
        saved += (i > 0 && texts[i] == texts[i - 1] && texts[i].size() >= 2) ? 1 : texts[i].size();
    }
    size_t entries = index_of.size();
    if (entries < 2) continue;  // a constant
    uint64_t overhead = 1 + 9 + (entries - 1) + ditto_cost(index_texts);
    bool expect = overhead < saved && entries <= n - 1;
    json::Value v = parse(column_of("s", texts));
    Compaction c = compact(v);
    ASSERT_TRUE(c.is_table());
    EXPECT_EQ(encoding_index(c) == 2, expect) << "round " << round << " rows " << n;
    (expect ? chosen : refused) += 1;
  }
  EXPECT_GT(chosen, 50);
  EXPECT_GT(refused, 50);
}

// Heads: the first separator whose split qualifies ('/', then ':', then '.') is the only one
// offered the cost test, however early the cost is lost; random columns against a direct
// model (columns that took a dictionary first are skipped).
TEST(CompactTable, HeadChoiceMatchesCostModel) {
  std::mt19937_64 rng(11);
  auto quoted_len = [](std::string_view t) {
    return t.find(',') == t.npos ? t.size() : t.size() + 2;
  };
  int chosen = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    size_t n = 16 + rng() % (round % 10 == 0 ? 2000 : 200);
    size_t head_pool = 1 + rng() % (round % 3 == 0 ? 4 : 400);
    static const char* kSeps[] = {"/", ":", "."};
    size_t drop = rng() % 5;  // 3 and 4: none dropped
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; ++i) {
      std::string t = "service-" + std::to_string(rng() % head_pool);
      // Texts carry every separator but, in some columns, one that a few texts lack; a few
      // repeat the row before.
      for (size_t k = 0; k < 3; ++k) {
        if (k != drop || rng() % n > 2) t += kSeps[k] + std::to_string(rng() % 100000);
      }
      if (rng() % 7 == 0) t += ",x";
      if (!texts.empty() && rng() % 5 == 0) t = texts.back();
      texts.push_back(t);
    }
    uint64_t plain = 0;
    for (size_t i = 0; i < n; ++i) {
      bool same = i > 0 && texts[i] == texts[i - 1];
      uint64_t q = quoted_len(texts[i]);
      plain += (same && q >= 2) ? 1 : q;
    }
    bool expect = false;
    for (const char* sep : kSeps) {
      std::map<std::string, size_t> index_of;
      std::vector<std::string> heads;
      uint64_t cells = 0;
      bool ok = true;
      for (size_t i = 0; i < n && ok; ++i) {
        size_t at = texts[i].rfind(sep);
        if (at == std::string::npos) {
          ok = false;
          break;
        }
        std::string head = texts[i].substr(0, at + 1), rest = texts[i].substr(at + 1);
        auto [it, fresh] = index_of.emplace(head, index_of.size());
        if (fresh) heads.push_back(head);
        uint64_t len = std::to_string(it->second).size() + 1 + quoted_len(rest);
        bool same = i > 0 && texts[i] == texts[i - 1];
        cells += (same && len >= 2) ? 1 : len;
      }
      if (!ok || heads.size() < 2 || heads.size() > n - 1) continue;
      uint64_t header = heads.size() + 1 + 1 + 9;
      for (const std::string& h : heads) header += quoted_len(h);
      expect = header + cells < plain;
      break;
    }
    json::Value v = parse(column_of("s", texts));
    Compaction c = compact(v);
    ASSERT_TRUE(c.is_table());
    if (encoding_index(c) == 2) continue;
    EXPECT_EQ(encoding_index(c) == 5, expect) << "round " << round << " rows " << n;
    (expect ? chosen : refused) += 1;
    if (encoding_index(c) != 5) continue;
    // Each row's head as the writer would split it, for the value it was split from; the
    // writer's text is the same without them.
    HeadEncoding& he = std::get<HeadEncoding>(*c.table().columns[0].encoding);
    ASSERT_EQ(he.row_heads.size(), n);
    ASSERT_EQ(he.row_values.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const size_t at = texts[i].rfind(static_cast<char>(he.separator));
      ASSERT_LT(he.row_heads[i], he.heads.size());
      EXPECT_EQ(he.heads[he.row_heads[i]], texts[i].substr(0, at + 1)) << "round " << round;
      EXPECT_EQ(he.row_values[i]->as_string(), texts[i]);
    }
    const std::string hinted = CsvSchemaFormatter().format(c);
    // A hint naming a head its value does not start with (longer ones among them) is not
    // taken: the same text, without a throw.
    for (size_t i = 0; i < n; ++i) {
      for (uint32_t h = 0; h < he.heads.size(); ++h) {
        if (!texts[i].starts_with(he.heads[h])) {
          he.row_heads[i] = h;
          break;
        }
      }
    }
    EXPECT_EQ(CsvSchemaFormatter().format(c), hinted) << "round " << round;
    he.row_heads.clear();
    he.row_values.clear();
    EXPECT_EQ(CsvSchemaFormatter().format(c), hinted) << "round " << round;
  }
  EXPECT_GT(chosen, 60);
  EXPECT_GT(refused, 60);
}

// A timestamp column records the instant of each row's value, which the writer takes
// instead of reading the text again: the same text as without them.
TEST(CompactTable, TimestampRowInstantsAreTheParsedOnes) {
  std::mt19937 rng(5);
  int chosen = 0;
  for (int round = 0; round < 100; ++round) {
    const size_t n = 3 + rng() % 60;
    std::string text = "[";
    int64_t second = 1700000000 + static_cast<int64_t>(rng() % 100000);
    for (size_t i = 0; i < n; ++i) {
      // Repeats, small and large steps, now and then another zone.
      if (rng() % 4 != 0) second += rng() % 2 ? rng() % 90 : rng() % 400000;
      const char* zone = rng() % 8 ? "Z" : "+02:00";
      std::optional<std::string> ts = render_iso_timestamp(second, zone);
      ASSERT_TRUE(ts.has_value());
      text +=
          std::string(i ? "," : "") + R"({"at":")" + *ts + R"(","n":)" + std::to_string(i) + "}";
    }
    json::Value rows = parse(text + "]");
    Compaction c = compact(rows);
    ASSERT_TRUE(c.is_table());
    const Column* at = find_column(c.table(), "at");
    ASSERT_NE(at, nullptr);
    if (!at->encoding || !std::holds_alternative<TimestampDeltaEncoding>(*at->encoding)) continue;
    ++chosen;
    TimestampDeltaEncoding& te =
        std::get<TimestampDeltaEncoding>(*const_cast<Column*>(at)->encoding);
    ASSERT_EQ(te.row_instants.size(), n);
    ASSERT_EQ(te.row_values.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const json::Value* v = rows.as_array()[i].find("at");
      EXPECT_EQ(te.row_values[i], v);
      EXPECT_EQ(te.row_instants[i], parse_iso_timestamp(v->as_string())->instant);
    }
    const std::string hinted = CsvSchemaFormatter().format(c);
    te.row_instants.clear();
    te.row_values.clear();
    EXPECT_EQ(CsvSchemaFormatter().format(c), hinted) << "round " << round;
  }
  EXPECT_GT(chosen, 50);
}

TEST(CompactTable, TwoRowsGetOnlyConstants) {
  json::Value rows = parse(
      R"([{"id":1,"s":"2024-01-01T00:00:00Z","k":"x"},{"id":2,"s":"2024-01-01T00:00:01Z","k":"x"}])");
  Compaction c2 = compact(rows);
  const Table& t = c2.table();
  for (const Column& c : t.columns) EXPECT_FALSE(c.encoding.has_value()) << c.name;
  EXPECT_TRUE(find_column(t, "k")->constant.has_value());
}

TEST(CompactTable, HelpersAndFloatRepr) {
  EXPECT_EQ(ditto_cost({"ab", "ab", "a", "a", "abc"}), 2u + 1u + 1u + 1u + 3u);
  struct Case {
    double v;
    const char* repr;
  };
  const Case cases[] = {
      {2.0, "2.0"},       {0.0001, "0.0001"},  {0.00001, "1e-05"},
      {1e16, "1e+16"},    {1.5e16, "1.5e+16"}, {123456789012345.6, "123456789012345.6"},
      {-0.0, "-0.0"},     {0.1, "0.1"},        {1.5, "1.5"},
      {1e-300, "1e-300"}, {1e22, "1e+22"},     {9999999999999998.0, "9999999999999998.0"}};
  for (const Case& c : cases) EXPECT_EQ(py_float_repr(c.v), c.repr) << c.repr;
  EXPECT_TRUE(is_unsafe_key("__x"));
  EXPECT_TRUE(is_unsafe_key("a}"));
  EXPECT_FALSE(is_unsafe_key("_x.y z"));
}

// The shortcut must never claim a text that the full conversion would refuse, and must
// claim the plain decimals that columns of prices and latencies hold.
TEST(CompactTable, ShortFloatReprAgreesWithConversion) {
  auto full = [](std::string_view t) {
    double d = 0;
    std::from_chars(t.data(), t.data() + t.size(), d);
    return py_float_repr(d) == t;
  };
  for (const char* t : {"0.1", "-0.0", "0.0", "12.0", "1.5", "0.0001", "123456789012345.0",
                        "12345678901234.5", "-99.25", "0.000123456789012345"}) {
    EXPECT_TRUE(is_short_float_repr(t)) << t;
    EXPECT_TRUE(full(t)) << t;
  }
  for (const char* t : {"0.00001", "1.50", "01.5", "0.00", "1234567890123456.0", "1.", ".5", "1e5",
                        "+1.5", "1.5.1", "-", "0.1234567890123456"}) {
    EXPECT_FALSE(is_short_float_repr(t)) << t;
  }
  std::mt19937_64 rng(7);
  const char digits[] = "0000123456789";
  int claimed = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string t = rng() % 4 ? "" : "-";
    size_t ip = 1 + rng() % 17, fp = 1 + rng() % 8;
    for (size_t k = 0; k < ip; ++k) t.push_back(digits[rng() % 13]);
    if (rng() % 3 == 0) t = t.substr(0, t.size() - ip) + "0";
    t.push_back('.');
    for (size_t k = 0; k < fp; ++k) t.push_back(digits[rng() % 13]);
    if (is_short_float_repr(t)) {
      ++claimed;
      ASSERT_TRUE(full(t)) << t;
    }
  }
  EXPECT_GT(claimed, 10000);
}

TEST(CompactTable, HundredThousandRows) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i) text += ",";
    text += R"({"id":)" + std::to_string(i) + R"(,"level":")" + (i % 3 ? "info" : "warn") +
            R"(","msg":"request )" + std::to_string(i * 7) + R"( done"})";
  }
  text += "]";
  json::Value rows = parse(text);
  Compaction c = compact(rows);
  ASSERT_TRUE(c.is_table());
  EXPECT_EQ(c.table().rows.size(), 100000u);
  std::string out = CsvSchemaFormatter().format(c);
  EXPECT_LT(out.size(), text.size() / 2);
}

TEST(CompactTable, KeyOrderWithinRowsChangesNothing) {
  // Rows repeating the first row's key order take a shorter way than rows that do not; the
  // same rows with the last one's keys reversed must give the same text and store the same
  // values. Each case is a list of rows, each a list of members "\"key\":value".
  std::string blob(300, 'Q');
  std::vector<std::vector<std::vector<std::string>>> cases;
  auto rows_of = [](size_t n, auto member) {
    std::vector<std::vector<std::string>> rows(n);
    for (size_t i = 0; i < n; ++i) rows[i] = member(i);
    return rows;
  };
  auto num = [](size_t i) { return std::to_string(i); };
  // Scalars with constants, sequences, dictionaries and nulls.
  cases.push_back(rows_of(40, [&](size_t i) {
    return std::vector<std::string>{R"("id":)" + num(i + 1), R"("lvl":")" + num(i % 3) + "\"",
                                    R"("c":"same")", R"("v":)" + (i % 4 ? num(i * 7) : "null")};
  }));
  // A flattened object column beside a long opaque string and a nested array of objects.
  cases.push_back(rows_of(30, [&](size_t i) {
    return std::vector<std::string>{
        R"("u":{"id":)" + num(i % 5) + R"(,"tier":"t)" + num(i % 2) + "\"}",
        R"("s":")" + blob + num(i) + "\"", R"("n":[{"x":)" + num(i) + R"(},{"x":2}])",
        R"("k":)" + num(i)};
  }));
  // Later rows bring an object, an array or a long string into a column of short scalars;
  // an object column whose key lists differ; a dotted column beside an object column.
  cases.push_back(rows_of(20, [&](size_t i) {
    return std::vector<std::string>{
        R"("a":)" + (i == 12 ? std::string(R"({"z":1})") : num(i)),
        R"("b":)" + (i == 15 ? std::string(R"([{"y":1},{"y":2}])") : "\"b\""),
        R"("c":")" + (i == 17 ? blob : "short") + "\"",
        R"("o":{)" + std::string(i == 9 ? R"("q":1})" : R"("p":1})"),
        R"("m":{"x":)" + num(i) + "}",
        R"("m.x":)" + num(i)};
  }));
  // Object columns placed while the first walk reads them: one that flattens with arrays
  // and objects in its parts, one whose later row lists its keys in another order, one
  // whose later row holds null.
  cases.push_back(rows_of(20, [&](size_t i) {
    return std::vector<std::string>{
        R"("f":{"a":)" + num(i) + R"(,"b":[1,)" + num(i % 3) + R"(],"c":{"d":1}})",
        R"("g":)" + std::string(i == 11 ? R"({"y":2,"x":1})" : R"({"x":1,"y":2})"),
        R"("h":)" + (i == 5 ? std::string("null") : R"({"x":"v)" + num(i % 4) + R"("})"),
        R"("k":)" + num(i)};
  }));
  // Array and long-string columns: one whose later row holds an array of objects, one of
  // short arrays only, one whose long string comes first.
  cases.push_back(rows_of(20, [&](size_t i) {
    return std::vector<std::string>{
        R"("t":)" + std::string(i == 13 ? R"([{"y":1},{"y":2}])" : R"(["a","b"])"),
        R"("u":)" + std::string(i % 3 ? "[]" : "[1]"),
        R"("s":")" + (i == 0 ? blob : "s" + num(i % 2)) + "\"", R"("k":)" + num(i)};
  }));
  for (size_t at = 0; at < cases.size(); ++at) {
    std::string texts[2];
    size_t stored[2];
    for (int reversed = 0; reversed < 2; ++reversed) {
      std::string text = "[";
      const auto& rows = cases[at];
      for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<std::string> members = rows[r];
        if (reversed && r + 1 == rows.size()) std::reverse(members.begin(), members.end());
        text += r ? ",{" : "{";
        for (size_t m = 0; m < members.size(); ++m) text += (m ? "," : "") + members[m];
        text += "}";
      }
      text += "]";
      json::Value parsed = parse(text);
      auto store = std::make_shared<InMemoryCcrStore>(1000, 1800, 0);
      CompactorConfig cfg;
      cfg.store = store;
      texts[reversed] = CsvSchemaFormatter().format(compact(parsed, cfg));
      stored[reversed] = store->len();
    }
    EXPECT_EQ(texts[0], texts[1]) << "case " << at;
    EXPECT_EQ(stored[0], stored[1]) << "case " << at;
    EXPECT_NE(texts[0].find("\n"), std::string::npos) << "case " << at;
  }
}

TEST(CompactTable, DistinctKeysAreRefusedWithoutATableOfAbsentCells) {
  // 10k objects whose keys are all different: a 10k x 10k table of absent keys would need
  // 100M cells; it is refused before any cell exists.
  json::Array items;
  items.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    json::Object o;
    o.push_back({"key_" + std::to_string(i), json::Value::number(std::to_string(i))});
    items.push_back(json::Value::object(std::move(o)));
  }
  Compaction c = compact_table(std::span<const json::Value>(items), CompactorConfig{});
  EXPECT_TRUE(c.is_untouched());
  // A sparse table well within the bound is still built.
  json::Value small = parse(R"([{"a":1},{"b":2},{"c":3},{"d":4},{"e":5}])");
  EXPECT_TRUE(compact(small).is_table());
}

TEST(CompactTable, DeepNestingStaysWithinTheDepthBudget) {
  // Arrays of two objects nested far beyond the budget: no stack exhaustion; the levels past
  // the budget stay JSON cells.
  json::Value v = parse(R"([{"x":1},{"x":2}])");
  for (int i = 0; i < 1000; ++i) {
    json::Array two;
    json::Object deep;
    deep.push_back({"n", std::move(v)});
    two.push_back(json::Value::object(std::move(deep)));
    two.push_back(parse(R"({"n":{"x":1}})"));
    v = json::Value::array(std::move(two));
  }
  Compaction c = compact_table(v.as_array(), CompactorConfig{});
  ASSERT_TRUE(c.is_table());
  size_t levels = 0;
  const Compaction* at = &c;
  while (at->is_table() && at->table().rows[0][0].kind() == CellKind::kNested) {
    at = &at->table().rows[0][0].nested();
    ++levels;
  }
  EXPECT_EQ(at->table().rows[0][0].kind(), CellKind::kJson);
  EXPECT_LT(levels, json::kMaxDepth);
  std::string text = CsvSchemaFormatter().format(c);
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace wisp::compaction
