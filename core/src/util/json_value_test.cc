#include "util/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  EXPECT_EQ(sizeof(Value), 24u);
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

// Texts up to 30 bytes live inside the value (copied in by width classes), longer ones on the
// heap: every copy, move and assignment across that boundary keeps the exact bytes (NUL
// included) and frees what it replaces (the sanitizer build checks the freeing).
TEST(JsonValueTest, TextsAcrossTheInlineLimit) {
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 2, 3, 4, 7, 8, 15, 16, 29, 30, 31, 32, 38, 39, 300}) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + i % 26));
    if (n > 2) t[n / 2] = '\0';
    texts.push_back(t);
  }
  for (const std::string& a : texts) {
    SCOPED_TRACE("text of " + std::to_string(a.size()) + " bytes");
    const Value s = Value::string(a);
    const Value n = Value::number(a);
    EXPECT_EQ(s.as_string(), a);
    EXPECT_EQ(n.number_text(), a);
    EXPECT_NE(s, n);
    Value copy = s;
    EXPECT_EQ(copy.as_string(), a);
    Value moved = std::move(copy);
    EXPECT_EQ(moved.as_string(), a);
    EXPECT_TRUE(copy.is_string());  // moved from: still a whole value
    copy = moved;
    EXPECT_EQ(copy, s);
    for (const std::string& b : texts) {
      SCOPED_TRACE("over a text of " + std::to_string(b.size()) + " bytes");
      Value x = Value::string(b);
      x = s;
      EXPECT_EQ(x.as_string(), a);
      Value y = Value::number(b);
      y = Value::string(a);
      EXPECT_EQ(y, s);
      y = Value::array({Value::string(b)});
      y = std::move(y.as_array()[0]);
      EXPECT_EQ(y.as_string(), b);
      EXPECT_EQ(Value::string(a) == Value::string(b), a == b);
    }
  }
}

// Arrays live in a block of their own, objects in place: both stay what they are when moved
// from (empty), read alike when empty however made, and copy deeply.
TEST(JsonValueTest, ContainersMovedCopiedAndEmpty) {
  for (bool object : {false, true}) {
    SCOPED_TRACE(object ? "object" : "array");
    auto make = [&](size_t n) {
      if (!object) {
        Array items;
        for (size_t i = 0; i < n; ++i) items.push_back(Value::number(std::to_string(i)));
        return Value::array(std::move(items));
      }
      Object members;
      for (size_t i = 0; i < n; ++i) {
        members.push_back(Member{"k" + std::to_string(i), Value::number(std::to_string(i))});
      }
      return Value::object(std::move(members));
    };
    auto size = [&](const Value& v) { return object ? v.as_object().size() : v.as_array().size(); };
    const Kind kind = object ? Kind::kObject : Kind::kArray;
    for (size_t n : {0, 1, 3}) {
      Value v = make(n);
      EXPECT_EQ(v.kind(), kind);
      EXPECT_EQ(size(v), n);
      const Value copy = v;
      EXPECT_EQ(copy, v);
      Value moved = std::move(v);
      EXPECT_EQ(moved, copy);
      EXPECT_EQ(v.kind(), kind);  // moved from: empty
      EXPECT_EQ(size(v), 0u);
      EXPECT_EQ(v, make(0));
      v = moved;
      EXPECT_EQ(v, copy);
      v = Value::string(std::string(40, 's'));
      EXPECT_TRUE(v.is_string());
      v = std::move(moved);
      EXPECT_EQ(v, copy);
    }
  }
  Value empty = Value::array();
  const Value& read = empty;
  EXPECT_TRUE(read.as_array().empty());
  empty.as_array().push_back(Value::boolean(true));
  EXPECT_EQ(empty, Value::array({Value::boolean(true)}));
  EXPECT_TRUE(Value::array().as_array().empty());
  EXPECT_TRUE(Value::object().is_object() && Value::object().as_object().empty());
}

// A borrowed string views its text past the inline limit; copies own theirs, moves keep the
// view, and it reads and compares as an owned string.
TEST(JsonValueTest, BorrowedStrings) {
  for (size_t n : {size_t{0}, Value::kInlineText, Value::kInlineText + 1, size_t{5000}}) {
    const std::string text(n, 'b');
    auto viewed = [&](const Value& v) { return v.as_string().data() == text.data(); };
    Value v = Value::borrowed_string(text);
    EXPECT_EQ(v, Value::string(text));
    EXPECT_EQ(viewed(v), n > Value::kInlineText) << n;
    const Value copy = v;
    EXPECT_FALSE(viewed(copy));
    EXPECT_EQ(copy.as_string(), text);
    Value moved = std::move(v);
    EXPECT_EQ(viewed(moved), n > Value::kInlineText);
    moved = Value::borrowed_string("short");
    EXPECT_EQ(moved.as_string(), "short");
  }
}

// Member names up to 7 bytes live inside the key, longer ones on the heap: the same checks
// across that boundary (and past the longest name a borrowing tree views), and the
// comparisons callers write against names.
TEST(JsonValueTest, KeysAcrossTheInlineLimit) {
  std::vector<std::string> names;
  for (size_t n : {0, 1, 6, 7, 8, 9, 15, 16, 40, 255, 256, 1000}) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + i % 26));
    if (n > 2) t[n / 2] = '\0';
    names.push_back(t);
  }
  for (const std::string& a : names) {
    SCOPED_TRACE("name of " + std::to_string(a.size()) + " bytes");
    const Key k(a);
    EXPECT_EQ(std::string_view(k), a);
    EXPECT_EQ(std::string(k), a);
    EXPECT_EQ(k.size(), a.size());
    EXPECT_TRUE(k == a && a == k && k == std::string_view(a) && !(k != a));
    Key copy = k;
    Key moved = std::move(copy);
    EXPECT_EQ(moved, k);
    EXPECT_TRUE(copy.empty());  // moved from: an empty name
    copy = moved;
    EXPECT_EQ(copy, k);
    for (const std::string& b : names) {
      Key x(b);
      x = k;
      EXPECT_EQ(x, a);
      Key y(b);
      y = Key(a);
      EXPECT_EQ(y.view(), a);
      EXPECT_EQ(Key(a) < Key(b), a < b);
      EXPECT_EQ(Key(a) == Key(b), a == b);
    }
  }
  EXPECT_TRUE(Key("id") == "id");
  EXPECT_EQ(sizeof(Member), 32u);
}

}  // namespace
}  // namespace wisp::json
