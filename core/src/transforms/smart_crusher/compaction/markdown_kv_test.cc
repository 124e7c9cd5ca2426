/*
 * Runs the markdown-kv formatter over two small tables and compares its whole output, then probes
 * the quoting helpers on single texts.
 */
#include "transforms/smart_crusher/compaction/markdown_kv.h"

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

TEST(MarkdownKv, WorkedTableAndValues) {
  Arena a;
  std::vector<CellRow> rows;
  rows.push_back(row({a.num("1"), a.str("a")}));
  rows.push_back(row({a.num("2"), nullptr}));
  // The header gives the row count and the typed columns, with "?" marking the nullable one. The
  // second row's absent name gets no line at all.
  EXPECT_EQ(MarkdownKvFormatter().format(
                table_of({col("id", ColumnType::kInt), col("name", ColumnType::kString, true)},
                         std::move(rows), 2)),
            "[2]{id:int,name:string?}\n- id: 1\n  name: a\n- id: 2\n");

  // A key holding ": " is written as a JSON string literal, both in the header and in every key
  // line.
  std::vector<Column> cols = {col("a: b", ColumnType::kString), col("v", ColumnType::kJson, true),
                              col("s", ColumnType::kInt)};
  cols[2].encoding = SequenceEncoding{1, 1};
  std::vector<CellRow> rows2;
  rows2.push_back(row({a.str(" lead"), a.parse("[1,2]"), a.num("1")}));
  rows2.push_back(row({a.str(""), a.null(), a.num("2")}));
  rows2.push_back(row({a.str("a: b"), a.str("x\ny"), a.num("3")}));
  rows2.push_back(row({a.str("tail\xC2\xA0"), nullptr, a.num("4")}));
  rows2.push_back(row({nullptr, nullptr, nullptr}));
  // Five kept rows of nine give "[5/9]". The value "a: b" stays bare while the key is quoted. A
  // JSON null prints "v: null", an absent cell drops its line, and a row of absent cells is a lone
  // "-".
  EXPECT_EQ(MarkdownKvFormatter().format(table_of(std::move(cols), std::move(rows2), 9)),
            "[5/9]{\"a: b\":string,v:json?,s:int}\n"
            "- \"a: b\": \" lead\"\n  v: [1,2]\n  s: 1\n"
            "- \"a: b\": \"\"\n  v: null\n  s: 2\n"
            "- \"a: b\": a: b\n  v: \"x\\ny\"\n  s: 3\n"
            "- \"a: b\": \"tail\xC2\xA0\"\n  s: 4\n"
            "-\n");
  // Quoting looks at leading White_Space beyond ASCII too.
  EXPECT_TRUE(needs_mdkv_quotes("\xE3\x80\x80x"));  // U+3000 ideographic space
  EXPECT_FALSE(needs_mdkv_quotes("x y"));
  EXPECT_EQ(mdkv_escape("k"), "k");
}

}  // namespace
}  // namespace wisp::compaction
