/*
 * Checks the json format against worked output, checks that rendered_len agrees with format for
 * every format and compaction kind, and checks that container texts the caller holds are used in
 * place of writing them again. Some compactions are built by hand with the test helpers (table_of,
 * row, col, Arena). Others come from compact_table over parsed JSON with a default
 * CompactorConfig.
 */
#include "transforms/smart_crusher/compaction/formatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "testing/compaction_tables.h"
#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/encodings.h"
#include "util/json_reader.h"

namespace wisp::compaction {
namespace {

// The first table shows nullable written only on the second column, numbers written bare, and a
// null cell as null. The second table shows an opaque cell written as its reference object, with
// _kept 1 against _total 4.
TEST(JsonFormat, WorkedTable) {
  Arena a;
  std::vector<CellRow> rows;
  rows.push_back(row({a.num("1"), a.str("a")}));
  rows.push_back(row({a.num("2"), nullptr}));
  Compaction c = table_of({col("id", ColumnType::kInt), col("name", ColumnType::kString, true)},
                          std::move(rows), 2);
  EXPECT_EQ(JsonFormatter().format(c),
            R"({"_compaction":"table","_schema":[{"name":"id","type":"int"},)"
            R"({"name":"name","type":"string","nullable":true}],"_kept":2,"_total":2,)"
            R"("_rows":[[1,"a"],[2,null]]})");
  std::vector<CellRow> one;
  CellRow r;
  r.push_back(Cell::opaque(OpaqueRef{300, OpaqueKind::kHtml, "abcdefabcdefabcdefabcdef"}));
  one.push_back(std::move(r));
  EXPECT_EQ(JsonFormatter().format(table_of({col("h", ColumnType::kString)}, std::move(one), 4)),
            R"({"_compaction":"table","_schema":[{"name":"h","type":"string"}],"_kept":1,)"
            R"("_total":4,"_rows":[[{"_ccr":"abcdefabcdefabcdefabcdef","_size":300,)"
            R"("_kind":"html"}]]})");
  // An Untouched compaction has no table, so json writes the literal null; the next test relies on
  // this 4-byte length.
  EXPECT_EQ(JsonFormatter().format(Compaction{Untouched{}}), "null");
}

TEST(Formatters, RenderedLenMatchesFormatForEveryKind) {
  auto r = json::parse(R"([{"id":1,"t":"a","n":[{"x":1},{"x":2}]},{"id":2,"t":"b","n":[]},
                          {"id":3,"t":"a","n":null}])");
  ASSERT_TRUE(r.ok);
  CompactorConfig cfg;
  Compaction table = compact_table(r.value.as_array(), cfg);
  ASSERT_TRUE(table.is_table());
  // Rows whose key sets differ, grouped by shared "k" values x and y, are expected to come out of
  // compact_table as buckets, as the assertion checks.
  auto b = json::parse(R"([{"k":"x","a":1},{"k":"x","b":2},{"k":"y","c":3},{"k":"y","d":4}])");
  Compaction buckets = compact_table(b.value.as_array(), cfg);
  ASSERT_TRUE(buckets.is_buckets());
  Compaction untouched{Untouched{}};
  for (const char* name : {"json", "csv-schema", "markdown-kv"}) {
    auto f = formatter_by_name(name);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name(), name);
    for (const Compaction* c : {&table, &buckets, &untouched}) {
      EXPECT_EQ(f->rendered_len(*c), f->format(*c).size()) << name;
    }
    // Untouched renders as "null" (4 bytes) in json and as empty text in the other two formats.
    EXPECT_EQ(f->rendered_len(untouched), std::string_view(name) == "json" ? 4u : 0u);
  }
  // Lookup is exact and case-sensitive, so "JSON" and the shorter "csv" both find nothing.
  EXPECT_FALSE(formatter_by_name("JSON"));
  EXPECT_FALSE(formatter_by_name("csv"));
}

TEST(Formatters, ContainerTextsTheCallerHoldsAreTakenAsTheyAre) {
  // Containers in plain json columns, in a column of mixed kinds, nested past a flattened
  // object, in buckets, and with texts that need escapes.
  for (
      const char* text : {
          R"([{"id":1,"tags":["a","b","a tag long enough for the place of its list to be kept"],
                "m":{"x":[1,2],"y":"\u00e9"},"v":[true]},
               {"id":2,"tags":[],"m":{"x":[],"y":"q\"q"},"v":{"k":"a,b","l":"some more words in it"}},
               {"id":3,"tags":["c"],"m":{"x":[3],"y":"z"},"v":"s"}])",
          R"([{"k":"x","a":[1],"b":{"c":[{"d":1}],"t":"with a text long enough for its place to be recorded"}},
               {"k":"x","a":[2],"b":{"c":[]}},{"k":"y","a":[3],"b":{"e":"\n"}},
               {"k":"y","a":[4],"b":{"c":[{"d":2}],"t":"with a text long enough for its place to be recorded"}}])"}) {
    auto r = json::parse(text);
    ASSERT_TRUE(r.ok) << text;
    const json::Array& items = r.value.as_array();
    // The compact JSON of all items is written once, with the place of each member recorded in
    // joined.members. Handing the formatters that text must reproduce, byte for byte, what they
    // write on their own.
    const JoinedCompact joined = py_json_join_compact(items);
    ASSERT_GT(joined.members.size(), 0u);
    for (const char* name : {"csv-schema", "markdown-kv"}) {
      auto f = formatter_by_name(name);
      Compaction c = compact_table(items, CompactorConfig{});
      const std::string written = f->format(c);
      // The same compaction is formatted first without known_texts and then with them, so any
      // difference could come only from the held texts.
      c.known_texts = KnownTexts{&joined.members, joined.text};
      EXPECT_EQ(f->format(c), written) << name << " " << text;
    }
  }
  // A held text is used as it is, without being written again.
  auto r = json::parse(R"([{"id":1,"tags":["a","b"]},{"id":2,"tags":["c"]}])");
  const json::Array& items = r.value.as_array();
  WrittenSpans spans;
  // The span marks the five bytes ["z"] of the held text as the text of the first item's second
  // member, tags. index() follows the add and comes before the spans are used.
  spans.add(&items[0].as_object()[1].value, 0, 5);
  spans.index();
  Compaction c = compact_table(items, CompactorConfig{});
  c.known_texts = KnownTexts{&spans, R"(["z"])"};
  const std::string csv = CsvSchemaFormatter().format(c);
  // The first row's tags come from the held text ["z"] rather than from their real value
  // ["a","b"], which must not appear. The second row has no span and is written from its value
  // ["c"].
  EXPECT_NE(csv.find(R"(["z"])"), std::string::npos) << csv;
  EXPECT_NE(csv.find(R"(["c"])"), std::string::npos) << csv;
  EXPECT_EQ(csv.find(R"(["a","b"])"), std::string::npos) << csv;
}

}  // namespace
}  // namespace wisp::compaction
