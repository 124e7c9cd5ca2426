/*
 * Runs JSON documents through compact_value with an in-memory CCR store and compares the compact
 * serialisation, the DroppedRef list and the stored originals. It also checks
 * parse_embedded_json's whitespace rules, census_cells and has_opaque_cell on compactions, the
 * handle release in with_store, and one shared configuration used from several threads. Each
 * Fixture owns one store, one config pointing at it, and one refs vector that every call on that
 * fixture appends to.
 */
#include "transforms/smart_crusher/compaction/document.h"

#include <gtest/gtest.h>

#include <thread>

#include "ccr/in_memory.h"
#include "ccr/persist.h"
#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "util/json_reader.h"
#include "util/pyjson.h"

namespace wisp::compaction {
namespace {

// A parse failure is reported but does not stop the test; the value is still returned.
json::Value parse(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.ok) << r.error;
  return std::move(r.value);
}

// Uses the same options walk_string uses when it re-serialises an embedded document: compact, key
// order kept, non-ASCII kept. Expected strings can therefore be compared byte for byte.
std::string dumps(const json::Value& v) {
  std::string out;
  py_json_dumps(v, out, PyJsonOptions{.sort_keys = false, .compact = true, .ensure_ascii = false});
  return out;
}

// Builds a deterministic string over the base64 alphabet, picking index (i*7 + i/3) % 64. For
// example, i=1 gives 7, which is 'H', and i=3 gives 21+1=22, which is 'W'. The tests expect
// opaque_blob_kind to report such strings as "base64".
std::string base64ish(size_t n) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(kAlpha[(i * 7 + i / 3) % 64]);
  return s;
}

// Because refs is never cleared, assertions on its size count every run made on the same fixture.
struct Fixture {
  std::shared_ptr<InMemoryCcrStore> store = std::make_shared<InMemoryCcrStore>(1000, 1800, 0);
  CompactionConfig config = with_store(default_compaction_config(), store);
  std::vector<DroppedRef> refs;

  std::string run(std::string_view doc) { return dumps(compact_value(parse(doc), config, refs)); }
};

// The documents hold only short strings and arrays of scalars, so nothing is replaced. Keys keep
// their input order because dumps does not sort.
TEST(CompactValue, UnchangedDocuments) {
  Fixture f;
  const char* docs[] = {
      R"({"a":1,"b":"text","c":{"d":null,"e":[1]}})",
      R"({"z":1,"a":2,"m":3})",
      R"([1,"two",[3]])",
  };
  // Each input is already in compact form, so equality with the output means the walk changed
  // nothing.
  for (const char* d : docs) EXPECT_EQ(f.run(d), d);
  // A pretty-printed object inside a string comes back byte for byte.
  json::Value doc =
      json::Value::object({{"s", json::Value::string("{\n  \"a\": 1,\n  \"b\": \"x\"\n}")}});
  // The embedded object has no array and no blob, so inner_changed stays false and walk_string
  // returns before re-serialising. The newlines and indentation survive.
  json::Value out = compact_value(doc, f.config, f.refs);
  EXPECT_EQ(out, doc);
  EXPECT_TRUE(f.refs.empty());
}

TEST(CompactValue, ArraysBecomeTableText) {
  Fixture f;
  // Two objects with the same keys become one table string with the header [2]{a:int,b:string} and
  // one line per row.
  EXPECT_EQ(f.run(R"({"rows":[{"a":1,"b":"x"},{"a":2,"b":"y"}]})"),
            R"({"rows":"[2]{a:int,b:string}\n1,x\n2,y\n"})");
  // A short string holding an array of objects becomes the table text itself.
  json::Value doc = json::Value::object({{"s", json::Value::string(R"([{"a":1},{"a":2}])")}});
  // Walking the embedded array yields a string, and walk_string puts that string in directly.
  // Dumping it would have quoted it a second time.
  EXPECT_EQ(dumps(compact_value(doc, f.config, f.refs)), R"({"s":"[2]{a:int}\n1\n2\n"})");
  // An array of two scalars stays an array; its long strings are still replaced.
  std::string blob = base64ish(300);
  // A string and a number give no table, but visit first walked the 300-byte string. Its length
  // exceeds the blob threshold, so it was offloaded.
  std::string out = f.run("[\"" + blob + "\",2]");
  EXPECT_EQ(out, "[\"<<ccr:" + sha256_hex24(blob) + ",base64,300B>>\",2]");
  ASSERT_EQ(f.refs.size(), 1u);
  EXPECT_EQ(f.refs[0], DroppedRef::opaque(sha256_hex24(blob), "base64", 300));
  // The store holds the original under the key shown in the marker.
  EXPECT_EQ(f.store->get(sha256_hex24(blob)), blob);
}

TEST(CompactValue, EmbeddedObjectWithBlob) {
  Fixture f;
  std::string blob = base64ish(300);
  json::Value doc = json::Value::object(
      {{"payload", json::Value::string("{\"data\": \"" + blob + "\", \"n\": 1}")}});
  std::string out = dumps(compact_value(doc, f.config, f.refs));
  std::string inner = "{\"data\":\"<<ccr:" + sha256_hex24(blob) + ",base64,300B>>\",\"n\":1}";
  // The inner object changed, so it is re-serialised compactly, and the spaces after ':' and ','
  // are gone. Comparing through dumps makes the escaping of the inner quotes match.
  EXPECT_EQ(out, dumps(json::Value::object({{"payload", json::Value::string(inner)}})));
  ASSERT_EQ(f.refs.size(), 1u);
  EXPECT_EQ(f.refs[0].opaque_kind, "base64");
}

// walk visits only member values, so a long key is never offloaded.
TEST(CompactValue, KeysAreNeverReplaced) {
  Fixture f;
  std::string blob = base64ish(300);
  std::string doc = "{\"" + blob + "\":1,\"b\":2,\"a\":3}";
  EXPECT_EQ(f.run(doc), doc);
}

TEST(CompactValue, RefOrderElementsBeforeTableCells) {
  Fixture f;
  std::string blob = base64ish(400);
  // Row 1's blob is replaced in the element walk. Row 2 holds a string with an array of
  // objects, which the walk turns into table text long enough to be an opaque cell of the
  // outer table.
  std::string inner = "[";
  // Thirty rows whose names share the prefix "item number ". The table formatter factors that
  // prefix out as __affix.
  for (int i = 0; i < 30; ++i) {
    if (i) inner += ",";
    inner += R"({\"name\":\"item number )" + std::to_string(i * 7919) + R"(\",\"v\":)" +
             std::to_string(i * 31 % 17) + "}";
  }
  inner += "]";
  // The outer array itself compacts into a table, so the whole result is one string.
  std::string doc = R"([{"k":")" + blob + R"(","d":"x"},{"k":"y","d":")" + inner + R"("}])";
  json::Value out = compact_value(parse(doc), f.config, f.refs);
  ASSERT_TRUE(out.is_string());
  ASSERT_EQ(f.refs.size(), 2u);
  // The first ref comes from walking the elements, before compact_table runs. The second is the
  // table's opaque cell, which collect_opaque_refs gathers afterwards.
  EXPECT_EQ(f.refs[0], DroppedRef::opaque(sha256_hex24(blob), "base64", 400));
  EXPECT_EQ(f.refs[1].opaque_kind, "string");
  std::optional<std::string> table_text = f.store->get(f.refs[1].hash);
  ASSERT_TRUE(table_text);
  EXPECT_TRUE(table_text->starts_with("[30]{name:string^,v:int}\n__affix:name=item number ,\n"))
      << *table_text;
  // For a string-kind opaque cell, byte_size is the size of the stored text.
  EXPECT_EQ(f.refs[1].byte_size, table_text->size());
}

// With no store, blob_min_len is UINT64_MAX, so visit skips the long string "a". The table built
// from "t" still contains the blob verbatim.
TEST(CompactValue, WithoutAStoreNothingIsOffloaded) {
  CompactionConfig config = default_compaction_config();
  std::vector<DroppedRef> refs;
  std::string blob = base64ish(300);
  json::Value doc = parse(R"({"a":")" + blob + R"(","t":[{"b":")" + blob + R"("},{"b":"x"}]})");
  json::Value out = compact_value(doc, config, refs);
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(out.find("a")->as_string(), blob);
  EXPECT_NE(out.find("t")->as_string().find(blob), std::string::npos);
}

TEST(CompactValue, DepthBudgetIncludesEmbeddedDocuments) {
  std::string blob = base64ish(300);
  auto nest = [](int levels, const std::string& inside) {
    return std::string(levels, '[') + inside + std::string(levels, ']');
  };
  // 100 levels of arrays around a string holding 20 more levels around a blob: within the
  // budget, so the blob is replaced.
  std::string shallow_inner = nest(20, "\"" + blob + "\"");
  // The embedded document starts below the 100 outer levels plus the string's level. Its 20 extra
  // levels keep the blob within json::kMaxDepth.
  json::Value shallow = parse(nest(100, dumps(json::Value::string(shallow_inner))));
  Fixture f;
  std::string out = dumps(compact_value(shallow, f.config, f.refs));
  EXPECT_EQ(f.refs.size(), 1u);
  EXPECT_EQ(out.find(blob), std::string::npos);
  // 100 + 100 levels: the blob lies past the budget and stays as it is.
  std::string deep_inner = nest(100, "\"" + blob + "\"");
  // The output equals the input, which means the walk stopped before the blob. That is either
  // walk's depth check or walk_string declining to parse.
  json::Value deep = parse(nest(100, dumps(json::Value::string(deep_inner))));
  Fixture g;
  json::Value back = compact_value(deep, g.config, g.refs);
  EXPECT_TRUE(g.refs.empty());
  EXPECT_EQ(back, deep);
}

// may_hold_container rejects \v, \f, U+00A0 and U+3000 before any parse. Quoted or scalar JSON
// parses but is not a container, and trailing text or a truncated array fails the reader.
TEST(ParseEmbeddedJson, OnlyArraysAndObjectsAfterReaderSpace) {
  struct Case {
    std::string text;
    const char* want;  // compact form, or nullptr for nothing
  };
  const Case cases[] = {
      {"{}", "{}"},
      {" \t\r\n[1, {\"a\": 2}] \n", "[1,{\"a\":2}]"},
      {"\v[1]", nullptr},
      {"\f{}", nullptr},
      {"\xC2\xA0{}", nullptr},
      {"\xE3\x80\x80[]", nullptr},
      {"x[1]", nullptr},
      {"1", nullptr},
      {"\"[1]\"", nullptr},
      {"[1] x", nullptr},
      {"[1,", nullptr},
      {"", nullptr},
      {"    ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::optional<json::Value> got = parse_embedded_json(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(dumps(*got), c.want);
    }
  }
}

// Strings are looked at when they may hold a document or are long enough to be blobs:
// leading reader space before a document, and lengths around the blob threshold.
TEST(CompactValue, WhichStringsAreLookedAt) {
  Fixture f;
  std::string rows = R"([{"a":1},{"a":2}])";
  std::string blob256 = base64ish(256), blob257 = base64ish(257);
  // The array mixes strings and scalars, so compact_table leaves it an array, as the is_array
  // assertion requires.
  json::Value doc = json::Value::array({
      json::Value::string(" \n" + rows),
      json::Value::string("\xC2\xA0" + rows),
      json::Value::string(blob256),
      json::Value::string(blob257),
      json::Value::number("12"),
      json::Value::boolean(true),
  });
  json::Value out = compact_value(doc, f.config, f.refs);
  ASSERT_TRUE(out.is_array());
  const json::Array& items = out.as_array();
  // A leading space and line feed are reader whitespace, so the embedded rows are parsed and
  // tabled.
  EXPECT_EQ(items[0].as_string(), "[2]{a:int}\n1\n2\n");
  // The U+00A0 prefix fails may_hold_container, and the string is short, so visit returns without
  // walking it.
  EXPECT_EQ(items[1].as_string(), "\xC2\xA0" + rows);
  // Lengths 256 and 257 sit on either side of visit's `<=` test on blob_min_len under the default
  // configuration. Only the longer string is offloaded.
  EXPECT_EQ(items[2].as_string(), blob256);
  EXPECT_EQ(items[3].as_string(), "<<ccr:" + sha256_hex24(blob257) + ",base64,257B>>");
  EXPECT_EQ(items[4].number_text(), "12");
  EXPECT_EQ(f.refs.size(), 1u);
}

TEST(CompactionQueries, PlainnessAndOpaqueCells) {
  EXPECT_FALSE(has_opaque_cell(Compaction{Untouched{}}));
  // Untouched is not a table, so census_cells keeps plain at its default of false.
  EXPECT_FALSE(census_cells(Compaction{Untouched{}}).plain);
  // Rows that differ in key sets compact into buckets, and census_cells never calls a non-table
  // plain.
  json::Value b = parse(R"([{"k":"x","a":1},{"k":"x","b":2},{"k":"y","c":3},{"k":"y","d":4}])");
  Compaction buckets = compact_table(b.as_array(), CompactorConfig{});
  ASSERT_TRUE(buckets.is_buckets());
  EXPECT_FALSE(census_cells(buckets).plain);
  // A column mixing an array and a plain string is still plain. The string does not start with '['
  // or '{'.
  json::Value plain = parse(R"([{"a":1,"j":[1]},{"a":2,"j":"x"}])");
  Compaction p = compact_table(plain.as_array(), CompactorConfig{});
  EXPECT_TRUE(census_cells(p).plain);
  // After skipping " \n", the string starts with '[', so json_column_holds_container_text makes
  // the table not plain.
  json::Value looks = parse(R"([{"a":1,"j":[1]},{"a":2,"j":" \n[x"}])");
  Compaction l = compact_table(looks.as_array(), CompactorConfig{});
  EXPECT_FALSE(census_cells(l).plain);
  // An array of objects inside a row becomes a Nested cell, which clears plain.
  json::Value nested = parse(R"([{"a":[{"x":1},{"x":2}]},{"a":[]}])");
  Compaction n = compact_table(nested.as_array(), CompactorConfig{});
  EXPECT_FALSE(census_cells(n).plain);
  json::Value empty = parse("[{},{}]");
  EXPECT_TRUE(census_cells(compact_table(empty.as_array(), CompactorConfig{})).plain);
  // A string that looks like JSON in a "json" column, before or after the column's type
  // turns, in rows of one key order or of several.
  for (auto [rows, plain] : std::vector<std::pair<const char*, bool>>{
           {R"([{"a":1,"j":"[x"},{"a":2,"j":1}])", false},
           {R"([{"a":1,"j":1},{"a":2,"j":"{x"}])", false},
           {R"([{"a":1,"j":1},{"j":"\t{x","a":2}])", false},
           {R"([{"a":1,"j":{"k":1}},{"a":2,"j":" [x"}])", false},
           {R"([{"a":1,"j":"[x"},{"a":2,"j":"y"}])", true},
           {R"([{"a":1,"j":1},{"a":2,"j":"x"},{"a":3,"j":"  "}])", true},
           {R"([{"a":1,"j":1},{"a":"[x"},{"a":2,"j":[1]}])", false},
           {R"([{"a":1,"j":1},{"j":"[x","a":2},{"a":2,"j":null}])", false},
       }) {
    // Each case must stay a single table, so only the "json" column text decides plainness. The
    // case with "[x" in column a shows that a non-json column still counts once j turns json.
    json::Value v = parse(rows);
    Compaction c = compact_table(v.as_array(), CompactorConfig{});
    ASSERT_TRUE(c.is_table()) << rows;
    EXPECT_EQ(census_cells(c).plain, plain) << rows;
  }

  // Opaque cells, nested ones at their place.
  auto store = std::make_shared<InMemoryCcrStore>(1000, 1800, 0);
  CompactorConfig cfg;
  cfg.store = store;
  std::string b1 = base64ish(300), b2 = base64ish(301), b3 = base64ish(302);
  // The blob inside "n" becomes an opaque cell of a nested compaction. collect_opaque_refs must
  // report it where that nested cell sits.
  json::Value rows = parse(R"([{"s":")" + b1 + R"(","n":[{"t":")" + b2 + R"("},{"t":"x"}]},)" +
                           R"({"s":")" + b3 + R"(","n":[]}])");
  Compaction c = compact_table(rows.as_array(), cfg);
  EXPECT_TRUE(has_opaque_cell(c));
  std::vector<DroppedRef> refs;
  collect_opaque_refs(c, refs);
  ASSERT_EQ(refs.size(), 3u);
  // Columns n and s are both in every row, so they go in name order: n first.
  EXPECT_EQ(refs[0].byte_size, 301u);
  EXPECT_EQ(refs[1].byte_size, 300u);
  EXPECT_EQ(refs[2].byte_size, 302u);
}

// Plainness as stated, opaque cells as has_opaque_cell finds them, with and without a store.
TEST(CompactionQueries, CensusAgreesWithTheSeparateQueries) {
  auto store = std::make_shared<InMemoryCcrStore>(1000, 1800, 0);
  CompactorConfig with_store;
  with_store.store = store;
  const std::string blob = base64ish(300);
  // Each pair is an input and its expected plainness. Blobs test the opaque flag, and "[1,2]"
  // gives a compaction that is not a table.
  const std::vector<std::pair<std::string, bool>> inputs = {
      {R"([{"k":"x","a":1},{"k":"x","b":2},{"k":"y","c":3},{"k":"y","d":4}])", false},
      {R"([{"a":1,"j":[1]},{"a":2,"j":"x"}])", true},
      {R"([{"a":1,"j":[1]},{"a":2,"j":" \n[x"}])", false},
      {R"([{"a":[{"x":1},{"x":2}]},{"a":[]}])", false},
      {"[{},{}]", true},
      {"[1,2]", false},
      {R"([{"s":")" + blob + R"(","a":1},{"s":"x","a":2}])", true},
      {R"([{"s":")" + blob + R"(","a":[1]},{"s":"x","a":"[y"}])", false},
      {R"([{"n":[{"t":")" + blob + R"("},{"t":"x"}]},{"n":[]}])", false},
      {R"([{"n":[{"t":"y"},{"t":"x"}],"s":")" + blob + R"("},{"n":[],"s":"z"}])", false},
  };
  for (const auto& [rows, plain] : inputs) {
    json::Value v = parse(rows);
    // Plainness must not depend on whether a store exists, and census.opaque must match
    // has_opaque_cell in both configurations.
    for (const CompactorConfig& cfg : {CompactorConfig{}, with_store}) {
      Compaction c = compact_table(v.as_array(), cfg);
      const CellCensus census = census_cells(c);
      EXPECT_EQ(census.plain, plain) << rows;
      EXPECT_EQ(census.opaque, has_opaque_cell(c)) << rows;
    }
  }
}

TEST(CompactValue, WithStoreReplacesTheHandle) {
  auto s1 = std::make_shared<InMemoryCcrStore>(10, 1800, 0);
  auto s2 = std::make_shared<InMemoryCcrStore>(10, 1800, 0);
  CompactionConfig c = with_store(default_compaction_config(), s1);
  c = with_store(std::move(c), s2);
  EXPECT_EQ(c.compactor.store.get(), s2.get());
  // A use count of one shows the configuration no longer holds the first store after it was
  // replaced.
  EXPECT_EQ(s1.use_count(), 1);
}

TEST(CompactValueConcurrent, SharedConfigAndStore) {
  // One configuration (formatter and store shared) used by several threads at once.
  Fixture f;
  std::string blob = base64ish(500);
  std::string doc = R"({"rows":[{"id":1,"b":")" + blob + R"("},{"id":2,"b":"x"}],"s":")" +
                    base64ish(700) + R"("})";
  json::Value input = parse(doc);
  std::vector<DroppedRef> expect_refs;
  // The single-threaded run fixes the expected output and puts the two blobs in the store first.
  std::string expect = dumps(compact_value(input, f.config, expect_refs));
  std::vector<std::thread> threads;
  std::vector<std::string> outs(4);
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own slot of outs, so the threads share only the configuration
    // and the store.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::vector<DroppedRef> refs;
        outs[t] = dumps(compact_value(input, f.config, refs));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& o : outs) EXPECT_EQ(o, expect);
  // Two hundred further runs over the same two blobs must still leave exactly two store entries.
  EXPECT_EQ(f.store->len(), 2u);
}

}  // namespace
}  // namespace wisp::compaction
