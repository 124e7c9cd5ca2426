#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace wisp::json {
namespace {

std::string nested(size_t levels, std::string_view open, std::string_view close) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += open;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonReaderTest, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"null", ""},
      {" \t\r\n[1, -0, 0.5, 1e5, 1E+2, -1.50e-07, true, false, null] \n", ""},
      {R"({"a": {"b": []}, "c": ""})", ""},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", ""},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbf\"", ""},
      {nested(128, "[", "]"), ""},
      {nested(128, "{\"k\":", "}").replace(128 * 5, 0, "1"), ""},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1] // c", "trailing characters at line 1 column 5"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"[Infinity]", "expected value at line 1 column 2"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1e", "invalid number at line 1 column 3"},
      {"1e+", "invalid number at line 1 column 4"},
      {"-", "invalid number at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"x\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\x7f\"", ""},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},      // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // > U+10FFFF
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},          // truncated
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                 // BOM
      {nested(129, "[", "]"), "recursion limit exceeded at line 1 column 129"},
      {nested(129, "{\"k\":", "}"), "recursion limit exceeded at line 1 column 641"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"{\n\"a\": \"\xc3\xa9\xc3\xa9\",\n\"b\": tx}", "expected ident at line 3 column 7"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.text << " -> " << r.error;
      EXPECT_EQ(r.error, "");
    } else {
      EXPECT_FALSE(r.ok) << c.text;
      EXPECT_EQ(r.error, c.error) << c.text;
      EXPECT_TRUE(r.value.is_null());
    }
  }
}

TEST(JsonReaderTest, NumbersKeepTheirText) {
  ParseResult r = parse("[1.50, 1e5, -0, 1E+2, 12345678901234567890123, 1e400, 0.0]");
  ASSERT_TRUE(r.ok) << r.error;
  const char* want[] = {"1.50", "1e5", "-0", "1E+2", "12345678901234567890123", "1e400", "0.0"};
  ASSERT_EQ(r.value.as_array().size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(r.value.as_array()[i].is_number());
    EXPECT_EQ(r.value.as_array()[i].number_text(), want[i]);
  }
}

TEST(JsonReaderTest, StringsDecode) {
  ParseResult r = parse(R"(["\u00e9\ud83d\ude00\u0000\/", "a\"b\\"])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.as_array()[0].as_string(), std::string("\xc3\xa9\xf0\x9f\x98\x80\0/", 8));
  EXPECT_EQ(r.value.as_array()[1].as_string(), "a\"b\\");
}

TEST(JsonReaderTest, RepeatedKeyKeepsFirstPositionAndLastValue) {
  ParseResult r = parse(R"({"a": 1, "b": 2, "a": 3, "c": {"x": 1, "x": [2]}})");
  ASSERT_TRUE(r.ok) << r.error;
  const Object& o = r.value.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "a");
  EXPECT_EQ(o[0].value.number_text(), "3");
  EXPECT_EQ(o[1].key, "b");
  EXPECT_EQ(o[2].key, "c");
  ASSERT_EQ(o[2].value.as_object().size(), 1u);
  EXPECT_TRUE(o[2].value.as_object()[0].value.is_array());
}

TEST(JsonReaderTest, RepeatedKeysOfLargeObjects) {
  // Past the linear-scan size the hash index takes over; order and last-value rules hold.
  std::string text = "{";
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 500; ++i) {
      if (text.size() > 1) text += ",";
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(round * 1000 + i);
    }
  }
  text += "}";
  ParseResult r = parse(text);
  ASSERT_TRUE(r.ok) << r.error;
  const Object& o = r.value.as_object();
  ASSERT_EQ(o.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(o[i].key, "k" + std::to_string(i));
    EXPECT_EQ(o[i].value.number_text(), std::to_string(2000 + i));
  }
}

TEST(JsonReaderTest, OneMillionOpeningBracketsAreRefused) {
  ParseResult r = parse(std::string(1000000, '['));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "recursion limit exceeded at line 1 column 129");
  ParseResult o = parse(std::string(1000000, '{'));
  EXPECT_EQ(o.error, "key must be a string at line 1 column 2");
}

TEST(JsonReaderTest, ValuesMatchStructure) {
  ParseResult r = parse(R"({"rows": [{"id": 1, "ok": true}, {"id": 2, "ok": null}], "n": "x"})");
  ASSERT_TRUE(r.ok);
  Object row1{{"id", Value::number("1")}, {"ok", Value::boolean(true)}};
  Object row2{{"ok", Value::null()}, {"id", Value::number("2")}};
  Object top{{"n", Value::string("x")},
             {"rows", Value::array({Value::object(row1), Value::object(row2)})}};
  EXPECT_EQ(r.value, Value::object(top));
}

}  // namespace
}  // namespace wisp::json
