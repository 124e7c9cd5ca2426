#include "util/json_value.h"

#include <gtest/gtest.h>

namespace wisp::json {
namespace {

Value obj(std::initializer_list<std::pair<const char*, Value>> ms) {
  Object o;
  for (auto& [k, v] : ms) o.push_back(Member{k, v});
  return Value::object(std::move(o));
}

TEST(JsonValueTest, EqualityRules) {
  EXPECT_EQ(Value::number("1"), Value::number("1"));
  EXPECT_NE(Value::number("1"), Value::number("1.0"));  // numbers compare by text
  EXPECT_NE(Value::number("1"), Value::string("1"));
  EXPECT_EQ(obj({{"a", Value::number("1")}, {"b", Value::null()}}),
            obj({{"b", Value::null()}, {"a", Value::number("1")}}));
  EXPECT_NE(obj({{"a", Value::number("1")}, {"b", Value::null()}}),
            obj({{"a", Value::number("1")}, {"c", Value::null()}}));
  EXPECT_NE(Value::array({Value::boolean(true)}), Value::array({Value::boolean(false)}));
  EXPECT_EQ(sizeof(Value), 40u);
}

TEST(JsonValueTest, Find) {
  Value v = obj({{"a", Value::number("1")}});
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->number_text(), "1");
  EXPECT_EQ(v.find("b"), nullptr);
  EXPECT_EQ(Value::string("a").find("a"), nullptr);
}

TEST(JsonValueTest, CopyAndMoveKeepContent) {
  Value v = Value::array({Value::string(std::string(40, 'x')), obj({{"k", Value::number("2")}})});
  Value copy = v;
  EXPECT_EQ(copy, v);
  Value moved = std::move(copy);
  EXPECT_EQ(moved, v);
  // Assigning a value its own element must not read freed memory.
  moved = std::move(moved.as_array()[1]);
  EXPECT_EQ(moved, obj({{"k", Value::number("2")}}));
  Value s = Value::string("short");
  s = v;
  EXPECT_EQ(s, v);
  s = s.as_array()[0];
  EXPECT_EQ(s.as_string(), std::string(40, 'x'));
}

}  // namespace
}  // namespace wisp::json
