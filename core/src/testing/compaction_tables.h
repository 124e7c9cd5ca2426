// Helpers for the table formatters' tests: cells built by hand and laid into tables.
#ifndef WISP_TESTING_COMPACTION_TABLES_H_
#define WISP_TESTING_COMPACTION_TABLES_H_

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transforms/smart_crusher/compaction/model.h"
#include "util/json_reader.h"
#include "util/json_value.h"

namespace wisp::compaction {

// Keeps the values that hand-built cells point at.
struct Arena {
  std::deque<json::Value> values;
  const json::Value* str(std::string s) {
    return &values.emplace_back(json::Value::string(std::move(s)));
  }
  const json::Value* num(std::string s) {
    return &values.emplace_back(json::Value::number(std::move(s)));
  }
  const json::Value* null() { return &values.emplace_back(); }
  const json::Value* parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok) << text;
    return &values.emplace_back(std::move(r.value));
  }
};

inline Column col(std::string name, ColumnType type, bool nullable = false) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.nullable = nullable;
  return c;
}

// Rows are written as one vector of cells each, then laid into a table's cell array.
using CellRow = std::vector<Cell>;

inline Rows rows_of(std::vector<CellRow> rows) {
  Rows out(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) out[r][c] = std::move(rows[r][c]);
  }
  return out;
}

inline CellRow row(std::initializer_list<const json::Value*> values) {
  CellRow r;
  for (const json::Value* v : values) r.push_back(v ? Cell::scalar(v) : Cell::missing());
  return r;
}

inline Compaction table_of(std::vector<Column> cols, std::vector<CellRow> rows, uint64_t total) {
  Table t;
  t.total = total;
  t.columns = std::move(cols);
  t.rows = rows_of(std::move(rows));
  return Compaction{std::move(t)};
}

}  // namespace wisp::compaction

#endif  // WISP_TESTING_COMPACTION_TABLES_H_
