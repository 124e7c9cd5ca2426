#include "transforms/smart_crusher/kept_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/smart_crusher_support.h"
#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/row_offload.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

using compaction::Column;
using compaction::ColumnType;
using compaction::Compaction;
using compaction::Table;
using wisp::testing::items_of;
using wisp::testing::parse_or_die;

Compaction table_of(std::vector<Column> columns) {
  Table t;
  t.columns = std::move(columns);
  return Compaction{std::move(t)};
}

Column column(std::string name, ColumnType type) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

TEST(LookupPath, DirectMemberFirstThenDottedWalk) {
  struct Case {
    const char* value;
    const char* key;
    const char* expected;  // compact JSON, or nullptr for nothing
  };
  for (const Case& c : std::vector<Case>{
           {R"({"a.b":1,"a":{"b":2}})", "a.b", "1"},
           {R"({"a":{"b":2}})", "a.b", "2"},
           {R"({"a":[{"b":2}]})", "a.b", nullptr},
           {R"({"a":{"b":{"c":[3]}}})", "a.b.c", "[3]"},
           {R"({"a":{"":{"b":4}}})", "a..b", "4"},
           {R"({"a":{"b":2}})", "a", R"({"b":2})"},
           {R"({"a":{"b":2}})", "b", nullptr},
           {R"({"a":{"b":2}})", "a.c", nullptr},
           {R"([{"a":1}])", "a", nullptr},
           {R"("a.b")", "a.b", nullptr},
       }) {
    json::Value v = parse_or_die(c.value);
    const json::Value* got = lookup_path(v, c.key);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.value << " " << c.key;
    } else {
      ASSERT_NE(got, nullptr) << c.value << " " << c.key;
      EXPECT_EQ(compact_json(*got), c.expected) << c.value << " " << c.key;
    }
  }
}

TEST(NumericColumnStats, WorkedExamples) {
  struct Case {
    ColumnType type;
    const char* rows;
    const char* expected;  // nullptr: no line
  };
  for (const Case& c : std::vector<Case>{
           {ColumnType::kFloat, R"([{"v":1.5},{"v":2},{"v":2.50},{"v":"3"},{"v":null},{}])",
            "__stats:v=1.5/2.50/6/3"},
           {ColumnType::kInt, R"([{"v":3},{"v":-5},{"v":10}])", "__stats:v=-5/10/8/3"},
           {ColumnType::kInt, R"([{"v":9223372036854775807},{"v":9223372036854775807}])",
            "__stats:v=9223372036854775807/9223372036854775807/18446744073709551614/2"},
           {ColumnType::kInt, R"([{"v":-9223372036854775808},{"v":-9223372036854775808}])",
            "__stats:v=-9223372036854775808/-9223372036854775808/-18446744073709551616/2"},
           // Integers read directly up to 18 digits: values equal as doubles keep the first
           // text, and zero's sign changes nothing.
           {ColumnType::kInt, R"([{"v":9007199254740993},{"v":9007199254740992}])",
            "__stats:v=9007199254740993/9007199254740993/18014398509481985/2"},
           {ColumnType::kInt, R"([{"v":999999999999999999},{"v":-1000000000000000000}])",
            "__stats:v=-1000000000000000000/999999999999999999/-1/2"},
           {ColumnType::kInt, R"([{"v":0},{"v":-0},{"v":-0}])", "__stats:v=0/0/0/3"},
           // Out of the integer range: summed as floats.
           {ColumnType::kInt, R"([{"v":9223372036854775808},{"v":1}])",
            "__stats:v=1/9223372036854775808/9223372036854775808/2"},
           {ColumnType::kFloat, R"([{"v":0.1},{"v":0.2}])",
            "__stats:v=0.1/0.2/0.30000000000000004/2"},
           {ColumnType::kFloat, R"([{"v":1e20},{"v":1e20}])",
            "__stats:v=1e20/1e20/200000000000000000000/2"},
           {ColumnType::kFloat, R"([{"v":1e308},{"v":1e308}])", "__stats:v=1e308/1e308/inf/2"},
           // Infinite and not-a-number readings are passed over; the first of equal values
           // keeps its text.
           {ColumnType::kFloat, R"([{"v":1e999},{"v":2.0},{"v":2},{"v":-1e999}])",
            "__stats:v=2.0/2.0/4/2"},
           {ColumnType::kInt, R"([{"v":"1"},{"v":true}])", nullptr},
           {ColumnType::kString, R"([{"v":1}])", nullptr},
       }) {
    json::Array rows = items_of(c.rows);
    Compaction t = table_of({column("v", c.type)});
    std::optional<std::string> got = numeric_column_stats(t, rows);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got) << c.rows << " " << *got;
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.expected) << c.rows;
    }
  }
}

TEST(NumericColumnStats, ColumnsInOrderConstantsSkippedFlattenedNamesWalked) {
  json::Array rows = items_of(R"([{"qty":3,"p":{"x":1.5},"k":7},{"qty":-5,"p":{"x":2},"k":7},
                                  {"qty":10,"p.x":4,"k":7}])");
  Column k = column("k", ColumnType::kInt);
  k.constant = json::Value::number("7");
  Compaction t = table_of({column("qty", ColumnType::kInt), k, column("p.x", ColumnType::kFloat)});
  EXPECT_EQ(numeric_column_stats(t, rows).value_or(""), "__stats:qty=-5/10/8/3,p.x=1.5/4/7.5/3");
  EXPECT_FALSE(numeric_column_stats(Compaction{compaction::Untouched{}}, rows));
  EXPECT_FALSE(numeric_column_stats(table_of({k}), rows));
}

TEST(VerifyColumnClaims, ConstantsMustHoldInEveryOriginalRow) {
  struct Case {
    const char* rows;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{
           {R"([{"s":"ok"},{"s":"ok"}])", true},
           {R"([{"s":"ok"},{"s":"error"}])", false},
           {R"([{"s":"ok"},{}])", false},
           {R"([{"s":"ok"},{"s":null}])", false},
           {R"([{"s":"ok"},7])", false},  // not an object: no value
           {R"([{"s":"ok"},{"x":{"s":"ok"}}])", false},
       }) {
    json::Array rows = items_of(c.rows);
    Column s = column("s", ColumnType::kString);
    s.constant = json::Value::string("ok");
    Compaction t = table_of({s});
    verify_column_claims(t.table(), rows);
    EXPECT_EQ(t.table().columns[0].constant.has_value(), c.kept) << c.rows;
  }
  // Numbers compare by their text; objects member-wise in any order; flattened names walk.
  json::Array rows = items_of(R"([{"n":1,"o":{"a":1,"b":2},"p":{"q":1}},
                                  {"n":1.0,"o":{"b":2,"a":1},"p":{"q":1}}])");
  Column n = column("n", ColumnType::kInt);
  n.constant = json::Value::number("1");
  Column o = column("o", ColumnType::kJson);
  o.constant = parse_or_die(R"({"a":1,"b":2})");
  Column pq = column("p.q", ColumnType::kInt);
  pq.constant = json::Value::number("1");
  Compaction t = table_of({n, o, pq});
  verify_column_claims(t.table(), rows);
  EXPECT_FALSE(t.table().columns[0].constant);
  EXPECT_TRUE(t.table().columns[1].constant);
  EXPECT_TRUE(t.table().columns[2].constant);
}

// Columns named `names`, each claiming the constant 1, checked against `rows`: each claim
// must survive exactly when lookup_path finds 1 under its name in every row.
void expect_constants_as_lookup_path(const std::vector<std::string>& names, const json::Array& rows,
                                     const std::string& context) {
  std::vector<Column> columns;
  for (const std::string& name : names) {
    Column c = column(name, ColumnType::kInt);
    c.constant = json::Value::number("1");
    columns.push_back(std::move(c));
  }
  Compaction t = table_of(std::move(columns));
  verify_column_claims(t.table(), rows);
  for (size_t i = 0; i < names.size(); ++i) {
    bool everywhere = true;
    for (const json::Value& row : rows) {
      const json::Value* v = lookup_path(row, names[i]);
      everywhere = everywhere && v != nullptr && *v == json::Value::number("1");
    }
    EXPECT_EQ(t.table().columns[i].constant.has_value(), everywhere) << context << " " << names[i];
  }
}

// Rows whose keys change place from row to row, with flattened names beside direct ones: each
// constant survives exactly when lookup_path finds it in every row.
TEST(VerifyColumnClaims, ConstantsAgreeWithLookupPathOnShuffledRows) {
  std::mt19937 rng(7);
  const std::vector<std::string> names = {"a", "b", "p", "p.x", "p.y"};
  for (int round = 0; round < 300; ++round) {
    json::Array rows;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < n; ++r) {
      std::vector<std::string> members;
      for (const char* key : {"a", "b", "c", "p.x"}) {
        if (rng() % 4 != 0)
          members.push_back("\"" + std::string(key) + "\":" + (rng() % 5 ? "1" : "2"));
      }
      // Nested keys change place too, and the nested objects their size.
      if (rng() % 4 != 0) {
        static const char* kNested[] = {R"("p":{"x":1,"y":1})", R"("p":{"y":1,"x":1})",
                                        R"("p":{"y":1,"z":3,"x":1})", R"("p":{"y":2})", R"("p":1)"};
        members.push_back(kNested[rng() % std::size(kNested)]);
      }
      std::shuffle(members.begin(), members.end(), rng);
      std::string text = "{";
      for (size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
      rows.push_back(parse_or_die(text + "}"));
    }
    expect_constants_as_lookup_path(names, rows, compact_json(json::Value::array(rows)));
  }
}

// Many dotted names under one parent, as a wide object flattened gives: every constant
// survives exactly when lookup_path finds it in every row, whatever the keys' order.
TEST(VerifyColumnClaims, WideDottedColumnsAgreeWithLookupPath) {
  constexpr int kWide = 600;
  // {"x":{"0":1,...}} with member `odd` set to 2, members in reverse order when `reversed`,
  // only the first `count` members, and `prefix` members before "x".
  auto row = [](int odd, bool reversed, int count, const std::string& prefix) {
    std::string text = "{" + prefix + R"("x":{)";
    for (int k = 0; k < count; ++k) {
      const int i = reversed ? count - 1 - k : k;
      text += (k ? ",\"" : "\"") + std::to_string(i) + "\":" + (i == odd ? "2" : "1");
    }
    return text + "}}";
  };
  struct Case {
    const char* what;
    std::vector<std::string> rows;
  };
  for (const Case& c : std::vector<Case>{
           {"all hold", {row(-1, false, kWide, ""), row(-1, true, kWide, "")}},
           {"one breaks", {row(-1, false, kWide, ""), row(17, true, kWide, "")}},
           {"short row", {row(-1, false, kWide, ""), row(-1, false, kWide / 2, "")}},
           {"direct member first", {row(-1, false, kWide, R"("x.3":2,"x.4":1,)")}},
           {"deeper value", {row(-1, false, kWide, ""), R"({"x":{"5":{"y":1},"6":1}})"}},
       }) {
    json::Array rows;
    for (const std::string& text : c.rows) rows.push_back(parse_or_die(text));
    std::vector<std::string> names;
    for (int i = 0; i < kWide; ++i) names.push_back("x." + std::to_string(i));
    names.push_back("x.5.y");
    expect_constants_as_lookup_path(names, rows, c.what);
  }
}

TEST(VerifyColumnClaims, EncodingsChecksOnlyStrings) {
  struct Case {
    compaction::ColumnEncoding encoding;
    const char* rows;
    bool kept;
  };
  using compaction::AffixEncoding;
  using compaction::DictEncoding;
  using compaction::HeadEncoding;
  using compaction::SequenceEncoding;
  HeadEncoding heads{{"api/", "web/"}, U'/'};
  for (const Case& c : std::vector<Case>{
           {heads, R"([{"v":"api/a"},{"v":"web/b"},{"v":5},{}])", true},
           {heads, R"([{"v":"api/a"},{"v":"cdn/x"}])", false},
           {heads, R"([{"v":"api/a"},{"v":"noslash"}])", false},
           {heads, R"([{"v":"api/a"},{"v":"web/b/c"},{"v":"api/b/c"}])", false},  // head "api/b/"
           {HeadEncoding{{}, U'/'}, R"([{"v":"api/a"}])", false},
           {DictEncoding{{"red", "blue"}}, R"([{"v":"red"},{"v":"blue"},{"v":null}])", true},
           {DictEncoding{{"red", "blue"}}, R"([{"v":"red"},{"v":"green"}])", false},
           {DictEncoding{{}}, R"([{"v":"red"}])", false},
           {DictEncoding{{}}, R"([{"v":1}])", true},
           {AffixEncoding{"id-", "-x"}, R"([{"v":"id-7-x"},{"v":"id--x"}])", true},
           {AffixEncoding{"id-", "-x"}, R"([{"v":"id-7-x"},{"v":"id-x"}])", false},  // overlap
           {AffixEncoding{"id-", "-x"}, R"([{"v":"id-7-x"},{"v":"ix-7-x"}])", false},
           {SequenceEncoding{1, 1}, R"([{"v":"anything"}])", true},
       }) {
    json::Array rows = items_of(c.rows);
    Column v = column("v", ColumnType::kString);
    v.encoding = c.encoding;
    Compaction t = table_of({v});
    verify_column_claims(t.table(), rows);
    EXPECT_EQ(t.table().columns[0].encoding.has_value(), c.kept) << c.rows;
  }
}

// The one-pass form agrees with verify_column_claims followed by numeric_column_stats: numeric
// columns whose constant breaks gain statistics, those whose constant holds stay without, and
// columns sharing a name each keep their own claims.
TEST(VerifyClaimsWithStats, AgreesWithTheTwoPassesOnRandomRows) {
  std::mt19937 rng(11);
  const char* values[] = {"1", "2", "-3", "1.5", "1e999", "\"1\"", "\"red\"", "null"};
  for (int round = 0; round < 400; ++round) {
    json::Array rows;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int r = 0; r < n; ++r) {
      std::vector<std::string> members;
      for (const char* key : {"a", "b", "p.x"}) {
        if (rng() % 5 != 0) {
          const char* v = rng() % 3 ? "1" : values[rng() % std::size(values)];
          members.push_back("\"" + std::string(key) + "\":" + v);
        }
      }
      if (rng() % 3 != 0) {
        members.push_back(std::string(R"("p":{"x":)") + values[rng() % std::size(values)] + "}");
      }
      std::shuffle(members.begin(), members.end(), rng);
      std::string text = "{";
      for (size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
      rows.push_back(parse_or_die(text + "}"));
    }
    std::vector<Column> columns;
    for (const char* name : {"a", "b", "p.x", "a", "b"}) {
      const ColumnType types[] = {ColumnType::kInt, ColumnType::kFloat, ColumnType::kString};
      Column c = column(name, types[rng() % 3]);
      if (rng() % 2) c.constant = json::Value::number("1");
      if (c.type == ColumnType::kString && rng() % 2) {
        c.encoding = compaction::DictEncoding{{"1", "red"}};
      }
      columns.push_back(std::move(c));
    }
    Compaction two = table_of(columns);
    verify_column_claims(two.table(), rows);
    std::optional<std::string> expected = numeric_column_stats(two, rows);
    Compaction one = table_of(columns);
    std::optional<std::string> got = verify_claims_with_stats(one.table(), rows);
    const std::string where = compact_json(json::Value::array(rows));
    EXPECT_EQ(got.value_or("<none>"), expected.value_or("<none>")) << where;
    for (size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(one.table().columns[i].constant.has_value(),
                two.table().columns[i].constant.has_value())
          << i << " in " << where;
      EXPECT_EQ(one.table().columns[i].encoding.has_value(),
                two.table().columns[i].encoding.has_value())
          << i << " in " << where;
    }
  }
}

// Claims answered from the facts of the whole rows' table agree with the walk over every row:
// random rows with nested members, members named with dots that collide with nested paths,
// missing members and mixed types, kept tables built from random subsets, and further claims
// made up on their columns.
TEST(VerifyClaimsWithStats, FactsOfTheWholeTableAgreeWithTheWalk) {
  std::mt19937 rng(29);
  const std::vector<std::string> mixed = {"1",         "2",     "1.0",     "-3",      "\"red\"",
                                          "\"blue\"",  "\"\"",  "null",    "true",    "[1]",
                                          "{\"b\":1}", "\"1\"", "\"x/y\"", "\"x/z\"", "\"w:v\""};
  const std::string long_a(30000, 'a'), long_b(30000, 'b'), long_c(30000, 'c');
  const std::vector<std::string> keys = {"a", "b", "c", "a.b", "p", "p.b", "q"};
  size_t answered = 0, claims = 0;
  for (int round = 0; round < 300; ++round) {
    const size_t n = 3 + rng() % 40;
    // Per key: how its values vary, and how often it is there.
    std::vector<int> mode(keys.size());
    std::vector<int> presence(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
      mode[k] = static_cast<int>(rng() % 8);
      if (mode[k] == 6 && round % 25 != 0) mode[k] = 7;  // long texts only now and then
      presence[k] = std::vector<int>{0, 50, 85, 100, 100}[rng() % 5];
    }
    const std::string constant_of_round = mixed[rng() % mixed.size()];
    const bool inner_dotted = rng() % 2;  // objects hold a member "x.y" too
    const bool heads_only = rng() % 2;    // every text of mode 5 splits at "/"
    json::Array rows;
    for (size_t r = 0; r < n; ++r) {
      std::vector<std::string> members;
      for (size_t k = 0; k < keys.size(); ++k) {
        if (static_cast<int>(rng() % 100) >= presence[k]) continue;
        std::string v;
        switch (mode[k]) {
          case 0:
            v = constant_of_round;
            break;
          case 1:
            v = std::vector<std::string>{"\"red\"", "\"blue\"", "\"green\""}[rng() % 3];
            break;
          case 2:
            v = mixed[rng() % mixed.size()];
            break;
          case 3:
            v = "\"id" + std::to_string(rng() % 1000) + "\"";
            break;
          case 4:  // an object, which a table may flatten
            v = std::string(R"({"b":)") +
                (rng() % 2 ? mixed[rng() % 4] : std::to_string(rng() % 9)) +
                (inner_dotted ? R"(,"x.y":)" + std::to_string(rng() % 3) : "") + "}";
            break;
          case 5:
            // Long heads and varying rests: a table over them takes heads, not a dictionary.
            v = std::vector<std::string>{"\"prefix-alpha/", "\"prefix-beta/", "\"x/",
                                         "\"pre-mid-suf"}[rng() % (heads_only ? 2 : 4)] +
                std::to_string(rng() % 1000) + "\"";
            break;
          case 6:
            v = "\"" + std::vector<std::string>{long_a, long_b, long_c}[rng() % 3] + "\"";
            break;
          default:  // numbers, now and then a string or null among them
            v = rng() % 2 ? std::to_string(static_cast<int>(rng() % 200) - 100)
                          : std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100);
            if (rng() % 30 == 0) v = rng() % 2 ? "null" : "\"7\"";
        }
        members.push_back("\"" + keys[k] + "\":" + v);
      }
      std::shuffle(members.begin(), members.end(), rng);
      std::string text = "{";
      for (size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
      rows.push_back(parse_or_die(text + "}"));
    }
    Compaction whole = compaction::compact_table(std::span<const json::Value>(rows), {});
    const ClaimFacts facts = record_claim_facts(whole, rows);
    for (int pick = 0; pick < 3; ++pick) {
      std::vector<const json::Value*> kept;
      for (const json::Value& row : rows) {
        if (rng() % 3 == 0) kept.push_back(&row);
      }
      const uint64_t seed = rng();
      // The kept rows' table with claims made up on some of its columns; built alike twice.
      const auto kept_table = [&]() {
        std::mt19937 made(static_cast<uint32_t>(seed));
        Compaction c = compaction::compact_table(kept, {});
        if (!c.is_table()) return c;
        for (Column& col : c.table().columns) {
          const uint32_t roll = made() % 8;
          if (roll == 0) {
            col.constant = parse_or_die(mixed[made() % mixed.size()]);
          } else if (roll == 1) {
            col.encoding = compaction::DictEncoding{{"red", "blue"}};
          } else if (roll == 2) {
            col.encoding = std::vector<compaction::HeadEncoding>{
                {{"a/", "x/"}, U'/'},
                {{"prefix-alpha/", "prefix-beta/"}, U'/'},
                {{"prefix-alpha/"}, U'/'},
                {{"prefix-alpha/", "prefix-beta/"}, U'-'}}[made() % 4];
          } else if (roll == 3) {
            col.encoding = compaction::AffixEncoding{"pre", "suf"};
          } else if (roll == 4) {
            col.encoding = compaction::DictEncoding{{long_a, long_b}};
          } else if (roll == 5) {
            // The value of the first kept row, null included: a claim that may well hold.
            if (const json::Value* v = lookup_path(*kept[0], col.name)) col.constant = *v;
          }
        }
        return c;
      };
      Compaction walked = kept_table();
      if (!walked.is_table()) continue;
      Compaction told = kept_table();
      const Compaction made_up = kept_table();
      std::optional<std::string> expected = verify_claims_with_stats(walked.table(), rows);
      std::optional<std::string> got = verify_claims_with_stats(told.table(), rows, &facts);
      const std::string where = compact_json(json::Value::array(rows)).substr(0, 2000);
      EXPECT_EQ(got.value_or("<none>"), expected.value_or("<none>")) << where;
      const std::vector<Column>& a = walked.table().columns;
      const std::vector<Column>& b = told.table().columns;
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].constant.has_value(), b[i].constant.has_value()) << a[i].name << where;
        EXPECT_EQ(a[i].encoding.has_value(), b[i].encoding.has_value()) << a[i].name << where;
        const Column& before = made_up.table().columns[i];
        if (!before.constant && !before.encoding) continue;
        ++claims;
        for (const ClaimFacts::Fact& f : facts.columns) answered += f.name == a[i].name;
      }
    }
  }
  // Most claims met a fact, and many did not.
  EXPECT_GT(answered, claims / 3);
  EXPECT_LT(answered, claims);
}

// 200 service rows whose status is "ok" except in row 150.
json::Array service_rows() {
  json::Array rows;
  for (int i = 0; i < 200; ++i) {
    std::string text = R"({"id":)" + std::to_string(i) + R"(,"status":")" +
                       (i == 150 ? "error" : "ok") + R"(","latency_ms":)" +
                       std::to_string(100 + (i * 37) % 50) + R"(,"region":"eu-west-1"})";
    rows.push_back(parse_or_die(text));
  }
  return rows;
}

TEST(CompactKeptRows, TableOfKeptRowsChecksClaimsAgainstAllRows) {
  SmartCrusher engine = build_default_engine({});
  json::Array original = service_rows();
  json::Array kept(original.begin(), original.begin() + 10);
  std::string marker = "<<ccr:0123456789abcdef01234567 190_rows_offloaded>>";
  std::optional<KeptRowsCompaction> got = compact_kept_rows(engine, kept, original, marker);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "table");
  // status is "ok" in every kept row but not in row 150: no constant, a cell per row.
  EXPECT_EQ(got->text,
            "[10/200]{id:int=0+1,latency_ms:int,region:string=eu-west-1,status:string}\n"
            "100,ok\n137,=\n124,=\n111,=\n148,=\n135,=\n122,=\n109,=\n146,=\n133,=\n"
            "\n"
            "__stats:id=0/199/19900/200,latency_ms=100/149/24900/200\n"
            R"({"_ccr_dropped":"<<ccr:0123456789abcdef01234567 190_rows_offloaded>>"})");
}

// Two kept rows whose key name grows by one byte per step: each step saves one more byte, so
// the first rendering that is used saves exactly 64.
TEST(CompactKeptRows, UsedFromSixtyFourBytesSaved) {
  SmartCrusher engine = build_default_engine({});
  std::string marker = "<<ccr:0123456789abcdef01234567 1_rows_offloaded>>";
  bool seen_none = false;
  for (size_t len = 1; len < 200; ++len) {
    std::string key(len, 'k');
    json::Array kept =
        items_of(R"([{")" + key + R"(":"a","s":"x"},{")" + key + R"(":"b","s":"y"}])");
    json::Array original = kept;
    original.push_back(parse_or_die(R"({"z":1})"));
    std::optional<KeptRowsCompaction> got = compact_kept_rows(engine, kept, original, marker);
    // The same answer when the original rows' texts are given and read for their lengths:
    // both kept rows inside the original array, or one of them a copy outside it.
    const JoinedItemTexts texts = write_item_texts(original);
    for (const std::vector<const json::Value*>& rows :
         {std::vector<const json::Value*>{&original[0], &original[1]},
          std::vector<const json::Value*>{&original[0], &kept[1]}}) {
      std::optional<KeptRowsCompaction> given =
          compact_kept_rows(engine, rows, original, marker, engine.store, {}, texts.views);
      ASSERT_EQ(given.has_value(), got.has_value()) << len;
      if (got) EXPECT_EQ(given->text, got->text);
    }
    json::Array full = kept;
    full.push_back(ccr_dropped_object(marker));
    size_t full_len = py_json_dumps_list(full).size();
    if (!got) {
      seen_none = true;
      continue;
    }
    ASSERT_TRUE(seen_none);
    EXPECT_EQ(full_len - got->text.size(), 64u) << got->text;  // no statistics line here
    return;
  }
  FAIL() << "never compacted";
}

TEST(CompactKeptRows, NoLosslessStageNoCompaction) {
  SmartCrusher engine = build_without_compaction({});
  json::Array original = service_rows();
  json::Array kept(original.begin(), original.begin() + 10);
  EXPECT_FALSE(compact_kept_rows(engine, kept, original, "m"));
}

}  // namespace
}  // namespace wisp::crusher
