#include "util/json_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace wisp::json {
namespace {

std::string nested(size_t levels, std::string_view open, std::string_view close) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += open;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// Equal, with object members in the same order.
// What a read must make of a repeated key: the member keeps its first position and takes the
// last value.
template <typename V>
void put_member(std::vector<std::pair<std::string, V>>& members, const std::string& key, V value) {
  auto same =
      std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (same == members.end()) {
    members.emplace_back(key, std::move(value));
  } else {
    same->second = std::move(value);
  }
}

bool same_tree(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kArray: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_tree);
    }
    case Kind::kObject: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                        [](const Member& m, const Member& n) {
                          return m.key == n.key && same_tree(m.value, n.value);
                        });
    }
    default:
      return a == b;
  }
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
      // The pair range ends at DBFF DFFF; E000 just past the trailing range pairs with nothing.
      {"\"\\ud800\\udc00\\udbff\\udfff\"", ""},
      {"\"\\ud800\\ue000\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ud7ff\\ue000\"", ""},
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
    SCOPED_TRACE(::testing::PrintToString(c.text));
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
  ParseResult r = parse(R"(["\u00e9\ud83d\ude00\u0000\/", "a\"b\\", "\ud800\udc00\udbff\udfff"])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.as_array()[0].as_string(), std::string("\xc3\xa9\xf0\x9f\x98\x80\0/", 8));
  EXPECT_EQ(r.value.as_array()[1].as_string(), "a\"b\\");
  // The first and the last pair: U+10000 and U+10FFFF.
  EXPECT_EQ(r.value.as_array()[2].as_string(), "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf");
  // Escapes back to back, at both ends, and between runs.
  ParseResult runs = parse(R"(["\"\\\/x\"\n\\", "\\", "ab\/\/cd\"e"])");
  ASSERT_TRUE(runs.ok) << runs.error;
  EXPECT_EQ(runs.value.as_array()[0].as_string(), "\"\\/x\"\n\\");
  EXPECT_EQ(runs.value.as_array()[1].as_string(), "\\");
  EXPECT_EQ(runs.value.as_array()[2].as_string(), "ab//cd\"e");
  EXPECT_EQ(parse("\"ab\\\"").error, "EOF while parsing a string at line 1 column 6");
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

// Rows of an array mostly repeat their keys in order; the reader may take a key that matches
// the last object's at its position as new. Rows here repeat, reorder, extend, cut short
// and repeat keys, spell the same key with escapes, and use keys that are prefixes of others,
// quotes and control characters; every row must come back as the plain rule says (first
// position, last value), whatever the rows before it were.
TEST(JsonReaderTest, RowsWithChangingKeys) {
  struct Spelling {
    const char* raw;  // as written between the quotes
    const char* key;  // as read
  };
  const Spelling spellings[] = {
      {"a", "a"},
      {"\\u0061", "a"},
      {"ab", "ab"},
      {"abc", "abc"},
      {"b", "b"},
      {"\\\"", "\""},
      {"\\\"x", "\"x"},
      {"\\u0001", "\x01"},
      {"\\\\", "\\"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\\u00e9", "\xc3\xa9"},
      {"", ""},
      {"k_long_name_beyond_sixteen_bytes", "k_long_name_beyond_sixteen_bytes"},
  };
  std::mt19937_64 rng(11);
  for (int doc = 0; doc < 200; ++doc) {
    std::vector<size_t> pattern;
    std::string text = "[";
    std::vector<std::vector<std::pair<std::string, std::string>>> want;
    for (int row = 0; row < 30; ++row) {
      // Mostly the previous row's keys again; sometimes changed at one place.
      if (pattern.empty() || rng() % 4 == 0) {
        pattern.resize(rng() % 6);
        for (size_t& k : pattern) k = rng() % std::size(spellings);
      } else if (rng() % 2 == 0) {
        size_t at = rng() % (pattern.size() + 1);
        if (at == pattern.size())
          pattern.push_back(rng() % std::size(spellings));
        else if (rng() % 2 == 0)
          pattern.resize(at);
        else
          pattern[at] = rng() % std::size(spellings);
      }
      std::vector<std::pair<std::string, std::string>> members;
      text += row == 0 ? "{" : ",{";
      for (size_t i = 0; i < pattern.size(); ++i) {
        std::string value = std::to_string(row * 100 + static_cast<int>(i));
        text += (i ? ",\"" : "\"") + std::string(spellings[pattern[i]].raw) + "\":" + value;
        std::string key = spellings[pattern[i]].key;
        put_member(members, key, value);
      }
      text += "}";
      want.push_back(std::move(members));
    }
    text += "]";
    ParseResult r = parse(text);
    ASSERT_TRUE(r.ok) << r.error << "\n" << text;
    ParseResult borrowed = parse_borrowing(text);
    ASSERT_TRUE(borrowed.ok);
    EXPECT_TRUE(same_tree(borrowed.value, r.value)) << text;
    const Array& rows = r.value.as_array();
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Object& got = rows[i].as_object();
      ASSERT_EQ(got.size(), want[i].size()) << text;
      for (size_t m = 0; m < got.size(); ++m) {
        EXPECT_EQ(got[m].key, want[i][m].first) << text;
        EXPECT_EQ(got[m].value.number_text(), want[i][m].second) << text;
      }
    }
    // Cut short anywhere, the text is refused just as it is without the rows before.
    size_t cut = rng() % text.size();
    ParseResult partial = parse(std::string_view(text).substr(0, cut));
    EXPECT_FALSE(partial.ok);
  }
  // A repeated key drops the value it replaces, objects inside it included; the rows read
  // after it still come out right.
  ParseResult dropped =
      parse(R"({"a":{"b":{"x":1,"y":2}},"a":5,"c":{"b":{"x":3,"y":4}},"d":[{"x":5,"y":6}],)"
            R"("e":[[{"k":1}],[{"k":2}]],"e":0,"f":[[{"k":3}]]})");
  ASSERT_TRUE(dropped.ok) << dropped.error;
  EXPECT_EQ(dropped.value, parse(R"({"a":5,"c":{"b":{"x":3,"y":4}},"d":[{"x":5,"y":6}],)"
                                 R"("e":0,"f":[[{"k":3}]]})")
                               .value);
  // A raw control byte where the last object had that key escaped is still refused.
  ParseResult first = parse("[{\"\\u0001\":1},{\"\x01\":2}]");
  EXPECT_EQ(first.error,
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17");
  // So is a quote with eight or more bytes after it, written raw where the last object had
  // it escaped: it ends the key there, as it does where no key was expected.
  for (const char* tail : {"tency", "tency_ms_long"}) {
    const std::string escaped = std::string("[{\"la\\\"") + tail + "\":1},";
    ParseResult raw = parse(escaped + "{\"la\"" + tail + "\":2}]");
    ParseResult unexpected = parse(escaped + "{\"lb\"" + tail + "\":2}]");
    EXPECT_FALSE(raw.ok);
    EXPECT_EQ(raw.error, unexpected.error) << tail;
  }
}

// The plain run of a string ends at the first quote, backslash, control or non-ASCII byte,
// wherever it lies against the scan's steps of sixteen and eight bytes.
TEST(JsonReaderTest, StringRunsEndAtEveryPosition) {
  struct Stop {
    std::string raw;      // as written
    std::string decoded;  // as read; empty: refused with `error`
    std::string error;
  };
  const Stop stops[] = {
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid UTF-8 in string"},
  };
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t at = 0; at <= n; ++at) {
      for (const Stop& stop : stops) {
        const std::string before(at, 'a');
        const std::string after(n - at, 'b');
        for (const bool borrow : {false, true}) {
          const std::string text = "[\"" + before + stop.raw + after + "\"]";
          ParseResult r = borrow ? parse_borrowing(text) : parse(text);
          if (stop.decoded.empty()) {
            EXPECT_EQ(r.error, stop.error + " at line 1 column " + std::to_string(at + 3)) << text;
            continue;
          }
          ASSERT_TRUE(r.ok) << r.error << " " << text;
          EXPECT_EQ(r.value.as_array()[0].as_string(), before + stop.decoded + after);
        }
        // No stop byte at all: the run ends at the closing quote.
        ParseResult plain = parse("\"" + before + after + "\"");
        ASSERT_TRUE(plain.ok);
        EXPECT_EQ(plain.value.as_string(), before + after);
      }
    }
  }
}

// Objects under different names alternate at one depth ("user", "entities" in every row), each
// name with keys of its own that change now and then; a name repeated in a row replaces the
// object read before it, which may be what a later object of that name is read against.
TEST(JsonReaderTest, NestedRowsUnderAlternatingNames) {
  // "\u0069d" is "id" escaped: a repeat of "id" that is no plain key.
  const std::string keys[] = {"id", "name", "\\u0069d", "text", "indices", "url", "a", "b"};
  const char* const names[] = {"user", "entities", "media", "sizes", "tags", "u"};
  using Members = std::vector<std::pair<std::string, std::string>>;
  std::mt19937_64 rng(7);
  for (int doc = 0; doc < 100; ++doc) {
    std::vector<std::vector<size_t>> patterns(std::size(names));
    std::string text = "[";
    std::vector<std::vector<std::pair<std::string, Members>>> want;  // per row: name -> object
    for (int row = 0; row < 40; ++row) {
      text += row == 0 ? "{" : ",{";
      std::vector<std::pair<std::string, Members>> row_want;
      const size_t count = 1 + rng() % 4;
      for (size_t j = 0; j < count; ++j) {
        const size_t n = rng() % std::size(names);
        std::vector<size_t>& pattern = patterns[n];
        if (pattern.empty() || rng() % 5 == 0) {
          pattern.resize(1 + rng() % 5);
          for (size_t& k : pattern) k = rng() % std::size(keys);
        }
        Members members;
        text += std::string(j ? "," : "") + "\"" + names[n] + "\":{";
        for (size_t i = 0; i < pattern.size(); ++i) {
          const std::string value = std::to_string(row * 100 + static_cast<int>(j * 10 + i));
          text += std::string(i ? "," : "") + "\"" + keys[pattern[i]] + "\":" + value;
          const std::string key = keys[pattern[i]] == "\\u0069d" ? "id" : keys[pattern[i]];
          put_member(members, key, value);
        }
        text += "}";
        put_member(row_want, names[n], std::move(members));
      }
      text += "}";
      want.push_back(std::move(row_want));
    }
    text += "]";
    for (const bool borrow : {false, true}) {
      ParseResult r = borrow ? parse_borrowing(text) : parse(text);
      ASSERT_TRUE(r.ok) << r.error << "\n" << text;
      const Array& rows = r.value.as_array();
      ASSERT_EQ(rows.size(), want.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        const Object& got = rows[i].as_object();
        ASSERT_EQ(got.size(), want[i].size()) << text;
        for (size_t o = 0; o < got.size(); ++o) {
          EXPECT_EQ(got[o].key, want[i][o].first) << text;
          const Object& inner = got[o].value.as_object();
          const Members& members = want[i][o].second;
          ASSERT_EQ(inner.size(), members.size()) << text;
          for (size_t m = 0; m < inner.size(); ++m) {
            EXPECT_EQ(inner[m].key, members[m].first) << text;
            EXPECT_EQ(inner[m].value.number_text(), members[m].second) << text;
          }
        }
      }
    }
  }
}

// A borrowing read keeps long texts without escapes where they are in the input; everything
// else, and every copy, owns its bytes. The tree reads exactly as a plain read's.
TEST(JsonReaderTest, BorrowingViewsLongPlainTexts) {
  const std::string long_plain(31, 'p');  // one past the inline limit of a value
  const std::string long_name(16, 'n');   // and past that of a name
  const std::string text =
      R"([{")" + long_name + R"(":")" + long_plain + R"(","short":"s","esc":")" + long_plain +
      R"(\n","num":1234567890123456789012345678901234567890,")" + long_name + R"(\u0041":1},{")" +
      long_name + R"(":")" + long_plain + R"(","short":"t","esc":"x",)" + R"("num":0,")" +
      long_name + R"(\u0041":2,"dup":")" + long_plain + R"(","dup":")" + long_plain + R"(q"}])";
  ParseResult plain = parse(text);
  ParseResult r = parse_borrowing(text);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(same_tree(r.value, plain.value));
  auto in_input = [&](std::string_view v) {
    return v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size();
  };
  const Array& rows = r.value.as_array();
  for (const Value& row : rows) {
    const Object& ms = row.as_object();
    // The first name is read afresh in row 0 and by prediction in row 1.
    EXPECT_TRUE(in_input(ms[0].key));
    EXPECT_TRUE(in_input(ms[0].value.as_string()));
    EXPECT_FALSE(in_input(ms[1].key));
    EXPECT_FALSE(in_input(ms[1].value.as_string()));
    EXPECT_FALSE(in_input(ms[2].value.as_string()));  // escaped, or short
    EXPECT_EQ(in_input(ms[3].value.number_text()),
              ms[3].value.number_text().size() > Value::kInlineText);
    EXPECT_FALSE(in_input(ms[4].key));  // escaped
  }
  const Object& second = rows[1].as_object();
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[5].key, "dup");
  EXPECT_EQ(second[5].value.as_string(), long_plain + "q");
  EXPECT_TRUE(in_input(second[5].value.as_string()));
  // Copies own their texts; moves keep the views.
  const Value copy = r.value;
  const Object& copied = copy.as_array()[0].as_object();
  EXPECT_FALSE(in_input(copied[0].key));
  EXPECT_FALSE(in_input(copied[0].value.as_string()));
  EXPECT_TRUE(same_tree(copy, plain.value));
  Value moved = std::move(r.value.as_array()[0]);
  EXPECT_TRUE(in_input(moved.as_object()[0].value.as_string()));
  Key name = std::move(moved.as_object()[0].key);
  EXPECT_TRUE(in_input(name));
  EXPECT_EQ(name, long_name);
  Key name_copy = name;
  EXPECT_FALSE(in_input(name_copy));
  EXPECT_EQ(name_copy, long_name);
}

// A name is viewed up to the longest length a key records; a longer one is copied.
TEST(JsonReaderTest, BorrowingCopiesNamesPastTheLongestView) {
  for (size_t n : {Key::kInline + 1, Key::kMaxBorrowed, Key::kMaxBorrowed + 1, size_t{5000}}) {
    const std::string name(n, 'k');
    const std::string text = R"({")" + name + R"(":1,")" + name + R"(x":2})";
    ParseResult r = parse_borrowing(text);
    ASSERT_TRUE(r.ok) << r.error;
    const Object& ms = r.value.as_object();
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].key, name);
    EXPECT_EQ(ms[1].key, name + "x");
    const bool viewed =
        ms[0].key.data() >= text.data() && ms[0].key.data() < text.data() + text.size();
    EXPECT_EQ(viewed, n <= Key::kMaxBorrowed) << n;
    EXPECT_TRUE(r.value == parse(text).value);
  }
}

// A read into an arena makes the tree and the errors of a plain read, whatever the sizes of
// its containers (small ones in the arena's blocks, large ones on the heap), the changing
// member counts of its rows and its repeated keys.
TEST(JsonReaderTest, ArenaReadsAsAPlainRead) {
  std::string rows = "[";
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) rows += ',';
    rows += R"({"id":)" + std::to_string(i);
    for (unsigned k = 0; k < rng() % 12; ++k) {
      rows += R"(,"f)" + std::to_string(k) + R"(":)" +
              (k % 3 == 0 ? R"({"a":[1,2],"b":"t\n"})" : R"("a long enough text value")");
    }
    if (i % 7 == 0) rows += R"(,"id":"again")";
    rows += '}';
  }
  rows += ']';
  std::string wide = "{";
  for (int i = 0; i < 1200; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[]";
  wide += '}';
  const std::vector<std::string> texts = {
      "{}",
      "[]",
      "[[],{},[{}]]",
      R"({"a":1,"a":{"b":[true]},"c":null})",
      rows,
      wide,
      R"({"rows":)" + rows + R"(,"meta":{"n":1}})",
      nested(128, "[", "]"),
      nested(64, R"({"x":[)", "]}"),
      nested(129, "[", "]"),
      R"({"a":[1,2,{"b":}]})",
      R"([{"k":1},{"k":2},{"k":3,)",
      rows.substr(0, rows.size() / 2),
  };
  for (const std::string& text : texts) {
    const ParseResult plain = parse(text);
    TreeArena arena;
    const ParseResult r = parse_borrowing(text, arena);
    EXPECT_EQ(r.ok, plain.ok) << text.substr(0, 80);
    EXPECT_EQ(r.error, plain.error);
    EXPECT_TRUE(same_tree(r.value, plain.value)) << text.substr(0, 80);
  }
}

// A tree read into an arena can be changed as any other: its containers grow onto the heap,
// take values built on the heap, and give up their own; copies of its values outlive it.
TEST(JsonReaderTest, ArenaTreeMixesWithHeapValues) {
  const std::string text = R"({"rows":[{"a":1,"b":[1,2]},{"a":2,"b":[3]}],"meta":{"n":"x"}})";
  Value copy;
  {
    TreeArena arena;
    ParseResult r = parse_borrowing(text, arena);
    ASSERT_TRUE(r.ok);
    Object& top = r.value.as_object();
    Array& rows = top[0].value.as_array();
    for (int i = 0; i < 100; ++i) rows.push_back(Value::number(std::to_string(i)));
    rows[0].as_object()[1].value = Value::string("replaced by a text longer than inline");
    Value moved = std::move(rows[1]);
    rows[1] = Value::array({Value::boolean(true)});
    top[1].value.as_object().push_back({"m", Value::object({{"z", Value::null()}})});
    copy = r.value;
    EXPECT_EQ(moved.as_object()[1].value.as_array().size(), 1u);
    EXPECT_EQ(rows.size(), 102u);
  }
  ParseResult want = parse(
      R"({"rows":[{"a":1,"b":"replaced by a text longer than inline"},[true],)"
      R"(0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,)"
      R"(31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,)"
      R"(59,60,61,62,63,64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84,85,86,)"
      R"(87,88,89,90,91,92,93,94,95,96,97,98,99],"meta":{"n":"x","m":{"z":null}}})");
  ASSERT_TRUE(want.ok) << want.error;
  EXPECT_TRUE(same_tree(copy, want.value));
}

// The arena gives a block back once nothing in it is left: a walk that replaces a big array
// frees its rows' memory then, as the heap would, not when the call ends.
TEST(JsonReaderTest, ArenaBlocksGoBackWithTheirContainers) {
  std::string text = R"({"rows":[)";
  for (int i = 0; i < 20000; ++i) text += (i ? "," : "") + std::string(R"({"id":1,"v":[2]})");
  text += R"(],"meta":{"n":1}})";
  TreeArena arena;
  ParseResult r = parse_borrowing(text, arena);
  ASSERT_TRUE(r.ok);
  EXPECT_GT(arena.blocks_held(), 4u);
  r.value.as_object()[0].value = Value::string("a table");
  EXPECT_EQ(arena.blocks_held(), 1u);  // the one holding the object and "meta"
  r.value = Value();
  EXPECT_EQ(arena.blocks_held(), 0u);
}

// Containers a little over the arena's largest each take a heap block of their own; the small
// ones around them must not each start a fresh arena block that they would pin.
TEST(JsonReaderTest, MidSizedContainersPinNoBlocks) {
  std::string inner = "[1";
  for (int i = 1; i < 700; ++i) inner += ",1";
  inner += "]";
  std::string text = "[";
  for (int i = 0; i < 300; ++i) text += (i ? "," : "") + std::string(R"({"v":)") + inner + "}";
  text += "]";
  TreeArena arena;
  ParseResult r = parse_borrowing(text, arena);
  ASSERT_TRUE(r.ok);
  EXPECT_LE(arena.blocks_held(), 4u);
  EXPECT_TRUE(same_tree(r.value, parse(text).value));
}

TEST(JsonReaderTest, OneMillionOpeningBracketsAreRefused) {
  ParseResult r = parse(std::string(1000000, '['));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "recursion limit exceeded at line 1 column 129");
  ParseResult o = parse(std::string(1000000, '{'));
  EXPECT_EQ(o.error, "key must be a string at line 1 column 2");
}

// Bytes of stack a call of `job` takes on a fresh thread of its own, past what the thread
// takes doing nothing: the thread runs on a block filled with a pattern, and the depth of the
// lowest byte changed is read after it ends.
size_t stack_taken(void (*job)()) {
  constexpr size_t kSize = size_t{1} << 20;
  constexpr unsigned char kFill = 0xA5;
  auto depth_of = [&](void (*body)()) -> size_t {
    std::vector<unsigned char> block(kSize, kFill);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, block.data(), kSize);
    pthread_t thread;
    auto run = [](void* f) -> void* {
      reinterpret_cast<void (*)()>(f)();
      return nullptr;
    };
    if (pthread_create(&thread, &attr, run, reinterpret_cast<void*>(body)) != 0) return 0;
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    const size_t low = static_cast<size_t>(
        std::find_if(block.begin(), block.end(), [&](unsigned char c) { return c != kFill; }) -
        block.begin());
    return kSize - low;
  };
  const size_t idle = depth_of([] {});
  const size_t busy = depth_of(job);
  return busy > idle ? busy - idle : 0;
}

// A Python thread may be given as little as 32 kB of stack: a read takes stack for its nesting
// only, and keeps its tables elsewhere.
TEST(JsonReaderTest, StackGrowsWithNestingOnly) {
  const size_t shallow = stack_taken([] { EXPECT_TRUE(parse(R"({"a": [{"b": 1}]})").ok); });
#if defined(__SANITIZE_ADDRESS__)
  const size_t bound = size_t{40} << 10;  // instrumented frames are several times larger
#else
  const size_t bound = size_t{8} << 10;
#endif
  EXPECT_GT(shallow, 0u);
  EXPECT_LT(shallow, bound);
  const size_t into_arena = stack_taken([] {
    TreeArena arena;
    EXPECT_TRUE(parse_borrowing(R"({"a": [{"b": 1}]})", arena).ok);
  });
  EXPECT_LT(into_arena, bound);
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

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator aborts instead of throwing
// A read that runs out of memory (a MemoryError the caller may survive) leaves nothing of its
// half-read objects to the thread's next read.
TEST(JsonReaderTest, ReadAfterFailedAllocationStartsClean) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_max != RLIM_INFINITY) {
    GTEST_SKIP() << "the address-space limit cannot be set here";
  }
  EXPECT_EXIT(
      {
        std::string big = R"({"a":{"k1":1,"k2":"a text longer than inline","k3":[)";
        for (int i = 0; i < 2'000'000; ++i) big += i ? ",1" : "1";
        big += "]}}";
        size_t vm_pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%zu", &vm_pages) != 1) vm_pages = 0;
          std::fclose(f);
        }
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        rlimit tight = old;
        tight.rlim_cur = vm_pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (size_t{16} << 20);
        bool threw = false;
        if (vm_pages > 0 && setrlimit(RLIMIT_AS, &tight) == 0) {
          TreeArena arena;
          try {
            (void)parse_borrowing(big, arena);
          } catch (const std::bad_alloc&) {
            threw = true;
          }
        }
        setrlimit(RLIMIT_AS, &old);
        const std::string small = R"({"a":{"z":2}})";
        TreeArena arena;
        const ParseResult r = parse_borrowing(small, arena);
        const ParseResult want = parse(small);
        std::exit(threw && r.ok && same_tree(r.value, want.value) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace wisp::json
