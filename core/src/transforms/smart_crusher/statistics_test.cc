/*
 * Checks the value-shape tests. The counter test runs on the same cases through both of its entry
 * points. The file also covers the NaN-blind order counts, normalised entropy over characters, and
 * the date, datetime, UUID and hex shape predicates.
 */
#include "transforms/smart_crusher/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/smart_crusher_support.h"
#include "transforms/smart_crusher/field_detect.h"

namespace wisp::crusher {
namespace {

using testing::pointers;
using testing::values_of;

bool sequential(std::string_view json_list) {
  const auto values = values_of(json_list);
  return looks_sequential(pointers(values));
}

// The same values as a column (each in an object, with objects lacking the key between
// them), read from the column's entries.
bool sequential_column(std::string_view json_list) {
  // Each value is wrapped in an object under "v" and followed by an empty object.
  json::Array items;
  for (json::Value& v : values_of(json_list)) {
    json::Object member;
    member.push_back(json::Member{"v", std::move(v)});
    items.push_back(json::Value::object(std::move(member)));
    items.push_back(json::Value::object());
  }
  const ColumnView view(items);
  const Column* col = view.find("v");
  return col != nullptr && looks_sequential(*col);
}

TEST(ValueShape, LooksSequential) {
  struct Case {
    const char* values;
    bool expected;
  };
  // For [1, " 3 ", "2", "4", "5"], the sorted gaps are all 1 and 3 of 4 adjacent pairs rise, 0.75
  // > 0.7. [1, "1_000", 2, 3, 4] sorts to 1, 2, 3, 4, 1000, whose mean gap of 249.75 is out of
  // range.
  const Case cases[] = {
      {"[1, 2, 3, 4, 5]", true},
      {"[5, 4, 3, 2, 1]", false},
      {"[1, 2, 3, 4]", false},
      {"[0, 0.5, 1, 1.5, 2]", true},
      {"[0, 3, 6, 9, 12]", false},
      {"[1, 1, 2, 3, 4, 5]", false},  // 4 of 5 gaps in range is not more than 0.8
      {"[1, 2, 3, 4, 5, 7]", true},
      {R"(["1", "2", "3", "4", "5"])", false},  // numeric strings alone never count
      {R"([1, "2", "3", "4", "5"])", true},
      {R"([1, " 3 ", "2", "4", "5"])", true},
      {R"([1, "1_000", 2, 3, 4])", false},  // 1000 breaks the gaps
      {R"([998, "999", "1_000", 1001, 1002])", true},
      {R"([1, "_2", "2_", "2__0", 2, 3])", false},  // the three strings are skipped: 4 numbers
      {R"([1, 2, 3, "+4", 5])", true},
      {R"([1, 2, 3, "4.0", 5])", false},
      {R"([1, 2, 3, 4.0, 5])", true},
      {R"([1, 2, null, 3, 4])", false},
      {R"([1, 2, true, 3, 4])", false},
      {R"([1, 2, 3, 4, 1e999])", false},                   // the infinite number does not join
      {R"([1, 2, 3, 4, "99999999999999999999"])", false},  // overflows i64: skipped
      {"[\"\\u00a05\\u3000\", 1, 2, 3, 4]", true},         // Unicode white space trimmed
  };
  for (const Case& c : cases) {
    // Every case must give the same answer as a plain list and as a column.
    EXPECT_EQ(sequential(c.values), c.expected) << c.values;
    EXPECT_EQ(sequential_column(c.values), c.expected) << c.values;
  }
}

TEST(ValueShape, OrderCountsIgnoreNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two pairs here touch NaN, and neither adds to either count.
  const std::vector<double> a = {1, 2, 2, nan, 1, 0};
  EXPECT_EQ(count_non_decreasing(a), 2u);
  EXPECT_EQ(count_non_increasing(a), 2u);
  // Empty and single-value inputs have no pairs.
  EXPECT_EQ(count_non_decreasing(std::vector<double>{}), 0u);
  EXPECT_EQ(count_non_increasing(std::vector<double>{1.0}), 0u);
}

TEST(ValueShape, NormalizedEntropy) {
  EXPECT_EQ(normalized_entropy(""), 0.0);
  EXPECT_EQ(normalized_entropy("a"), 0.0);
  EXPECT_EQ(normalized_entropy("aaaa"), 0.0);
  // "abab" has two characters at 1/2 each, so the entropy is 1 over log2(2) = 1. "aaaa" has one
  // distinct character and gives 0.
  EXPECT_EQ(normalized_entropy("abab"), 1.0);
  EXPECT_NEAR(normalized_entropy("aab"), 0.9182958340544896, 1e-15);
  EXPECT_EQ(normalized_entropy("\xc3\xa9\xc3\xa8"), 1.0);  // characters, not bytes
  // Eight distinct characters, each used once, reach the maximum of 1.
  EXPECT_EQ(normalized_entropy("abcdefgh"), 1.0);
}

TEST(ValueShape, UuidAndDates) {
  EXPECT_TRUE(is_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(is_uuid("123E4567-E89B-12D3-A456-426614174000"));
  // Only the hyphenated 8-4-4-4-12 layout passes, in either letter case. Missing or moved hyphens,
  // the braced form with a short last group, and a non-hex letter all fail.
  EXPECT_FALSE(is_uuid("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(is_uuid("123e4567e-89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid("{123e4567-e89b-12d3-a456-42661417400}"));
  EXPECT_FALSE(is_uuid("123g4567-e89b-12d3-a456-426614174000"));

  EXPECT_TRUE(has_datetime_prefix("2024-01-15T10:30:00Z"));
  EXPECT_TRUE(has_datetime_prefix("2024-01-15 10:30:00.123"));
  // A datetime prefix needs seconds and a T or space separator. is_date_shape checks only the
  // shape, so 9999-99-99 passes, but it refuses a trailing T.
  EXPECT_FALSE(has_datetime_prefix("2024-01-15T10:30"));
  EXPECT_FALSE(has_datetime_prefix("2024-01-15X10:30:00"));
  EXPECT_TRUE(is_date_shape("2024-01-15"));
  EXPECT_TRUE(is_date_shape("9999-99-99"));
  EXPECT_FALSE(is_date_shape("2024-1-15"));
  EXPECT_FALSE(is_date_shape("2024-01-15T"));

  // Hex text is accepted with no prefix or with an upper-case 0X prefix; a non-hex letter or one
  // digit fewer fails.
  EXPECT_TRUE(is_hex_text("deadbeef"));
  EXPECT_TRUE(is_hex_text("0XDEADBEEF"));
  EXPECT_FALSE(is_hex_text("0xdeadbee"));
  EXPECT_FALSE(is_hex_text("deadbeeg"));
}

}  // namespace
}  // namespace wisp::crusher
