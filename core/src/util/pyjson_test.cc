#include "util/pyjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util/cpu.h"
#include "util/json_reader.h"

namespace wisp {
namespace {

using json::Value;

Value read(std::string_view text) {
  json::ParseResult r = json::parse(text);
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

std::string dumps(const Value& v, PyJsonOptions o) {
  std::string out = "prefix:";  // the writer appends, never clears
  py_json_dumps(v, out, o);
  EXPECT_EQ(out.substr(0, 7), "prefix:");
  return out.substr(7);
}

TEST(PyJsonTest, Forms) {
  struct Case {
    std::string in, canonical, compact;
  };
  const Case cases[] = {
      {R"({"b": 1, "a": [true, null]})", R"({"a": [true, null], "b": 1})",
       R"({"b":1,"a":[true,null]})"},
      {R"({"B": 1, "a": 2, "é": 3})", R"({"B": 1, "a": 2, "\u00e9": 3})",
       "{\"B\":1,\"a\":2,\"\xc3\xa9\":3}"},
      {"[1.50, 1e5, -0, 1E+2, -1.0e-05]", "[1.50, 1e5, -0, 1E+2, -1.0e-05]",
       "[1.50,1e5,-0,1E+2,-1.0e-05]"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\x7f\\u000B\"", R"("\u00e9\ud83d\ude00\u007f\u000b")",
       "\"\xc3\xa9\xf0\x9f\x98\x80\x7f\\u000b\""},
      {R"("a/b\"c\\ \b\f\n\r\t\u0001")", R"("a/b\"c\\ \b\f\n\r\t\u0001")",
       R"("a/b\"c\\ \b\f\n\r\t\u0001")"},
      {R"({"a\"b": 1, "\n": [2], "c": {"\u00e9": 3}})",
       R"({"\n": [2], "a\"b": 1, "c": {"\u00e9": 3}})",
       "{\"a\\\"b\":1,\"\\n\":[2],\"c\":{\"\xc3\xa9\":3}}"},
      {"[[], {}, [{}], {\"\": []}]", "[[], {}, [{}], {\"\": []}]", "[[],{},[{}],{\"\":[]}]"},
  };
  for (const Case& c : cases) {
    Value v = read(c.in);
    EXPECT_EQ(dumps(v, kPyJsonCanonical), c.canonical) << c.in;
    EXPECT_EQ(dumps(v, kPyJsonCompact), c.compact) << c.in;
    EXPECT_EQ(compact_json(v), c.compact) << c.in;
    EXPECT_EQ(py_json_compact_size(v), c.compact.size()) << c.in;
    std::vector<const Value*> stack;
    const size_t bound = py_json_compact_size_lower_bound(v, stack);
    EXPECT_LE(bound, c.compact.size()) << c.in;
    if (c.compact.find('\\') == std::string::npos) EXPECT_EQ(bound, c.compact.size()) << c.in;
  }
}

TEST(PyJsonTest, InvalidUtf8IsNeverDropped) {
  // Values built outside the reader may hold stray bytes: copied raw, or \ufffd when escaping.
  std::string out;
  py_json_escape_str(
      "a\xff"
      "b\xe2\x82",
      out, true);
  EXPECT_EQ(out, R"("a\ufffdb\ufffd\ufffd")");
  out.clear();
  py_json_escape_str("a\xff", out, false);
  EXPECT_EQ(out, "\"a\xff\"");
}

// One character needing an escape (or not) at every position of plain texts of 0 to 80 bytes,
// as a string value, an object key and an array element: the block scans must find it
// wherever it falls relative to their words and their last overlapping block.
TEST(PyJsonTest, EscapeAtEveryPosition) {
  struct Special {
    std::string raw, compact, ascii;
  };
  const Special specials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\x7f", "\x7f", "\\u007f"},
      {"\xc3\xa9", "\xc3\xa9", "\\u00e9"},
      {" ", " ", " "},
      {"~", "~", "~"},
  };
  for (size_t len = 0; len <= 80; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (const Special& sp : specials) {
        std::string plain(len, 'x');
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>('a' + i % 26);
        const std::string raw = plain.substr(0, at) + sp.raw + plain.substr(at);
        const std::string want_c =
            "\"" + plain.substr(0, at) + sp.compact + plain.substr(at) + "\"";
        const std::string want_a = "\"" + plain.substr(0, at) + sp.ascii + plain.substr(at) + "\"";
        const Value s = Value::string(raw);
        EXPECT_EQ(dumps(s, kPyJsonCompact), want_c) << len << " " << at;
        EXPECT_EQ(dumps(s, kPyJsonCanonical), want_a) << len << " " << at;
        json::Array items;
        items.push_back(Value::string(raw));
        items.push_back(Value::string(raw));
        Value arr = Value::array(std::move(items));
        EXPECT_EQ(dumps(arr, kPyJsonCompact), "[" + want_c + "," + want_c + "]");
        EXPECT_EQ(dumps(arr, kPyJsonCanonical), "[" + want_a + ", " + want_a + "]");
        json::Object members;
        members.push_back(json::Member{raw, Value::string(raw)});
        Value obj = Value::object(std::move(members));
        EXPECT_EQ(dumps(obj, kPyJsonCompact), "{" + want_c + ":" + want_c + "}");
        EXPECT_EQ(dumps(obj, kPyJsonCanonical), "{" + want_a + ": " + want_a + "}");
      }
    }
  }
}

// Long texts are escaped a piece at a time: characters and escapes that meet a piece's end
// (a four-byte character across it included) come out as anywhere else.
TEST(PyJsonTest, EscapesAcrossPieces) {
  struct Part {
    std::string raw, compact, ascii;
  };
  const Part parts[] = {
      {"\"", "\\\"", "\\\""},
      {"\n", "\\n", "\\n"},
      {"\xc3\xa9", "\xc3\xa9", "\\u00e9"},
      {"\xe2\x82\xac", "\xe2\x82\xac", "\\u20ac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
  };
  for (size_t lead : {4088, 4092, 4093, 4094, 4095, 4096, 8190, 8191}) {
    for (const Part& part : parts) {
      // An escape first, so that the rest goes through the piece-wise writer.
      std::string raw = "\"" + std::string(lead, 'a');
      std::string compact = "\\\"" + std::string(lead, 'a');
      std::string ascii = compact;
      for (int i = 0; i < 3; ++i) {
        raw += part.raw + std::string(4093, 'b');
        compact += part.compact + std::string(4093, 'b');
        ascii += part.ascii + std::string(4093, 'b');
      }
      EXPECT_EQ(dumps(Value::string(raw), kPyJsonCompact), "\"" + compact + "\"") << lead;
      EXPECT_EQ(dumps(Value::string(raw), kPyJsonCanonical), "\"" + ascii + "\"") << lead;
    }
  }
}

// Values nested far deeper than the reader allows (built directly) are written whole, in
// every form, the deep part by the iterative writer.
TEST(PyJsonTest, NestingBeyondTheRecursion) {
  constexpr int kDepth = 300;
  Value v = Value::string("x");
  std::string compact = "\"x\"", canonical = "\"x\"";
  for (int d = 0; d < kDepth; ++d) {
    if (d % 2 == 0) {
      json::Array items;
      items.push_back(Value::number("1"));
      items.push_back(std::move(v));
      v = Value::array(std::move(items));
      compact = "[1," + compact + "]";
      canonical = "[1, " + canonical + "]";
    } else {
      json::Object members;
      members.push_back(json::Member{"b", std::move(v)});
      members.push_back(json::Member{"a", Value::null()});
      v = Value::object(std::move(members));
      compact = "{\"b\":" + compact + ",\"a\":null}";
      canonical = "{\"a\": null, \"b\": " + canonical + "}";
    }
  }
  EXPECT_EQ(dumps(v, kPyJsonCompact), compact);
  EXPECT_EQ(dumps(v, kPyJsonCanonical), canonical);
  EXPECT_EQ(py_json_compact_size(v), compact.size());
  EXPECT_EQ(item_hash(v), item_hashes(std::span<const Value>(&v, 1))[0]);
}

TEST(PyJsonTest, JoinedTextsRecordContainerMembers) {
  json::Array values;
  for (const char* text :
       {R"({"a": [1, {"b": "\u00e9"}], "s": "x", "e": [], "o": {}, "n": {"c": null}})",
        R"({"k\"ey": {"q": "\n"}, "\u00e9\n": [true]})", R"([{"inner": [1]}, 2])", R"("plain")",
        "{}", R"({"only": 1})"}) {
    values.push_back(read(text));
  }
  // Enough places for the lookup to probe past collisions; texts on both sides of the
  // shortest one recorded.
  for (int i = 0; i < 500; ++i) {
    const std::string pad(i % 80, 'x');
    values.push_back(read(R"({"id": )" + std::to_string(i) + R"(, "tags": ["t)" +
                          std::to_string(i % 7) + R"("], "user": {"n": )" + std::to_string(i) +
                          R"(, "name": "Person \u00e9 )" + pad + R"(", "l": [1, 2, 3, ")" + pad +
                          R"("], "m": {"d": [")" + pad + R"("]}}})"));
  }
  // A row of many object members, each holding a recorded array: more places in one row
  // than it orders alone.
  std::string wide = "{";
  for (int m = 0; m < 300; ++m) {
    wide += (m ? ", \"m" : "\"m") + std::to_string(m) +
            R"(": {"x": [1111111111, 2222222222, 3333333333, 4444444444]})";
  }
  values.push_back(read(wide + "}"));
  // A member nested deeper than the recursive writer goes.
  Value deep = Value::string("x");
  for (int d = 0; d < 150; ++d) deep = Value::array(json::Array{std::move(deep)});
  json::Object with_deep;
  with_deep.push_back(json::Member{"deep", std::move(deep)});
  values.push_back(Value::object(std::move(with_deep)));

  const JoinedCompact joined = py_json_join_compact(values);
  EXPECT_EQ(joined.text, py_json_dumps_list(values));
  ASSERT_EQ(joined.starts.size(), values.size());
  const KnownTexts known{&joined.members, joined.text};
  size_t recorded = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string item = compact_json(values[i]);
    EXPECT_EQ(joined.text.substr(joined.starts[i], item.size()), item);
    EXPECT_EQ(known.find(values[i]), "") << i;  // the items themselves are not recorded
    if (!values[i].is_object()) {
      if (values[i].is_array()) EXPECT_EQ(known.find(values[i].as_array()[0]), "");
      continue;
    }
    const auto recorded_if_long = [&](const json::Value& v, std::string_view key) {
      const bool filled = (v.is_array() || v.is_object()) && compact_json(v).size() >= 40;
      EXPECT_EQ(known.find(v), filled ? compact_json(v) : "") << i << " " << key;
      recorded += filled;
    };
    for (const json::Member& m : values[i].as_object()) {
      recorded_if_long(m.value, m.key);
      if (!m.value.is_object()) continue;
      // The members of an object member too, and no values deeper.
      for (const json::Member& x : m.value.as_object()) {
        recorded_if_long(x.value, x.key);
        if (x.value.is_object() && !x.value.as_object().empty()) {
          EXPECT_EQ(known.find(x.value.as_object()[0].value), "");
        }
        if (x.value.is_array() && !x.value.as_array().empty()) {
          EXPECT_EQ(known.find(x.value.as_array()[0]), "");
        }
      }
    }
  }
  EXPECT_EQ(joined.members.size(), recorded);
  EXPECT_GT(recorded, 700u);
  // Places past the end of the text given are not found; nor anything without places.
  const KnownTexts cut{&joined.members, std::string_view(joined.text).substr(0, 10)};
  EXPECT_EQ(cut.find(values[0].as_object()[0].value), "");
  EXPECT_EQ(KnownTexts{}.find(values[0].as_object()[0].value), "");
  EXPECT_EQ(py_json_join_compact({}).text, "[]");
}

// The joined text is sized before it is written from the values' lengths less their escapes:
// strings with no escapes, a few, and nothing but escapes (six bytes for one) all give the
// plain writer's text, with no large spare room left in the string.
TEST(PyJsonTest, JoinedTextOfAnyEscapeDensity) {
  const std::string_view fills[] = {"plain text", "a \"quoted\" word", "\x01", "\\\"\n\x1f"};
  for (std::string_view fill : fills) {
    for (size_t n : {size_t{1}, size_t{3}, size_t{2000}}) {
      json::Array values;
      for (size_t i = 0; i < n; ++i) {
        std::string s;
        for (size_t r = 0; r < 1 + i % 50; ++r) s += fill;
        json::Object o;
        o.push_back(json::Member{"s", Value::string(s)});
        o.push_back(json::Member{"list", Value::array({Value::string(s), Value::number("1")})});
        values.push_back(i % 5 == 4 ? Value::string(s) : Value::object(std::move(o)));
      }
      const JoinedCompact joined = py_json_join_compact(values);
      const std::string expected = py_json_dumps_list(values);
      EXPECT_EQ(joined.text, expected) << fill << " " << n;
      EXPECT_LE(joined.text.capacity(), expected.size() + expected.size() / 16 + 4096);
    }
  }
}

// Places recorded in any order are found in any order of lookup, and nothing else is found:
// against a plain map, over record orders that follow, reverse and scatter the addresses.
TEST(PyJsonTest, WrittenSpansFindInAnyOrder) {
  json::Array values(3000);
  std::mt19937 rng(15);
  std::vector<size_t> ids(values.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  // Record orders: ascending addresses, descending, shuffled, and ascending with stragglers.
  std::vector<std::vector<size_t>> record_orders;
  record_orders.push_back(ids);
  record_orders.emplace_back(ids.rbegin(), ids.rend());
  record_orders.push_back(ids);
  std::shuffle(record_orders.back().begin(), record_orders.back().end(), rng);
  record_orders.push_back(ids);
  for (size_t i = 0; i + 40 < ids.size(); i += 97) {
    std::swap(record_orders.back()[i], record_orders.back()[i + 40]);
  }
  for (size_t r = 0; r < record_orders.size(); ++r) {
    WrittenSpans spans;
    std::map<const Value*, std::pair<size_t, size_t>> expected;
    for (size_t i : record_orders[r]) {
      if (rng() % 3 == 0) continue;  // a third is not recorded
      spans.add(&values[i], i * 10, i * 10 + 7);
      expected[&values[i]] = {i * 10, i * 10 + 7};
    }
    spans.index();
    ASSERT_EQ(spans.size(), expected.size());
    // Lookup orders: forward, backward, by columns (every third value, three passes),
    // shuffled; each also past the ends of the values.
    std::vector<std::vector<size_t>> lookups{ids, {ids.rbegin(), ids.rend()}, {}, ids};
    for (size_t start = 0; start < 3; ++start) {
      for (size_t i = start; i < ids.size(); i += 3) lookups[2].push_back(i);
    }
    std::shuffle(lookups[3].begin(), lookups[3].end(), rng);
    const Value outside_low{}, outside_high{};
    for (const std::vector<size_t>& order : lookups) {
      // A second reader's cursor, left anywhere, changes nothing.
      size_t cursor = 0;
      size_t other = rng();
      for (size_t i : order) {
        size_t begin = 0, end = 0;
        const auto it = expected.find(&values[i]);
        ASSERT_EQ(spans.find(&values[i], cursor, &begin, &end), it != expected.end())
            << r << " " << i;
        if (it != expected.end()) {
          EXPECT_EQ(begin, it->second.first);
          EXPECT_EQ(end, it->second.second);
        }
        EXPECT_FALSE(spans.find(&outside_low, cursor, &begin, &end));
        EXPECT_FALSE(spans.find(&outside_high, other, &begin, &end));
      }
    }
  }
  // Nothing recorded: nothing found.
  WrittenSpans none;
  none.index();
  size_t cursor = 0, begin = 0, end = 0;
  EXPECT_FALSE(none.find(&values[0], cursor, &begin, &end));
}

TEST(PyJsonTest, DumpsList) {
  json::Array none;
  EXPECT_EQ(py_json_dumps_list(none), "[]");
  json::Array two{Value::number("1"), Value::string("\xc3\xa9")};
  EXPECT_EQ(py_json_dumps_list(two), "[1,\"\xc3\xa9\"]");
  std::vector<const Value*> refs{&two[1], &two[0]};
  EXPECT_EQ(py_json_dumps_list(refs), "[\"\xc3\xa9\",1]");
  EXPECT_EQ(py_json_dumps_list(two), compact_json(Value::array(two)));
}

TEST(PyJsonTest, ItemHashesMatchHashlib) {
  // Expected values: hashlib.md5(text.encode()).hexdigest()[:16] of the canonical text.
  EXPECT_EQ(item_hash(read(R"({"a": 1, "b": 2})")), "8aacdb17187e6acf");
  EXPECT_EQ(item_hash(read(R"({"b": 2, "a": 1})")), "8aacdb17187e6acf");
  EXPECT_EQ(item_hash(read(R"([1,"x"])")), "16ca228334288053");
  EXPECT_EQ(item_hash(read("\"\xc3\xa9\"")), "d1aad59345f1f37e");
  EXPECT_EQ(item_hash(read(R"({"n":1.50})")), "24a921ac719617ef");

  const Value row = read(R"({"id": 7, "v": 1})");
  EXPECT_EQ(item_hash_over_fields(row, {"id"}), "2526bca18f967ecc");
  EXPECT_EQ(item_hash_over_fields(row, {"id"}), item_hash(read(R"({"v": 1})")));
  EXPECT_EQ(item_hash_over_fields(row, {"id", "v"}), "99914b932bd37a50");
  // No members at all: nothing to sort (found by fuzz_crush under UBSan).
  EXPECT_EQ(item_hash_over_fields(read("{}"), {"id"}), "99914b932bd37a50");
  EXPECT_EQ(item_hash_over_fields(row, {"zz"}), item_hash(row));
  EXPECT_EQ(item_hash_over_fields(row, {}), item_hash(row));
  EXPECT_EQ(item_hash_over_fields(read("[1, \"x\"]"), {"id"}), "16ca228334288053");
  EXPECT_EQ(item_hash_over_fields(Value::string("id"), {"id"}), item_hash(Value::string("id")));
}

// Random values (nested, unicode, escapes, long strings) hashed in one batch and one by one.
TEST(PyJsonTest, BatchItemHashesEqualItemHash) {
  std::mt19937 rng(3);
  const std::vector<std::string> pieces = {
      "a", "\xc3\xa9", "\xf0\x9f\x9a\x80", "\"", "\n", "\x01", "\x7f", "\xff", "key", "\\"};
  auto text = [&](size_t max) {
    std::string s;
    for (size_t n = rng() % max; n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  std::function<Value(int)> make = [&](int depth) -> Value {
    switch (depth > 3 ? rng() % 4 : rng() % 6) {
      case 0:
        return Value::null();
      case 1:
        return Value::number(std::to_string(static_cast<int>(rng() % 2000) - 1000) + ".50");
      case 2:
        return Value::string(text(rng() % 50 == 0 ? 3000 : 20));
      case 3:
        return Value::boolean(rng() % 2 == 0);
      case 4: {
        json::Array a;
        for (size_t n = rng() % 5; n > 0; --n) a.push_back(make(depth + 1));
        return Value::array(std::move(a));
      }
      default: {
        json::Object o;
        for (size_t n = rng() % 6; n > 0; --n) {
          std::string k = text(4) + std::to_string(o.size());
          o.push_back(json::Member{std::move(k), make(depth + 1)});
        }
        return Value::object(std::move(o));
      }
    }
  };
  json::Array values;
  for (int i = 0; i < 1500; ++i) values.push_back(make(0));
  for (int level : {0, 2, 3}) {
    SCOPED_TRACE("cpu level " + std::to_string(level));
    cap_cpu_features_for_testing(level);
    for (size_t count : {size_t{0}, size_t{1}, size_t{5}, values.size()}) {
      SCOPED_TRACE("count " + std::to_string(count));
      const std::vector<std::string> batch = item_hashes(std::span(values).first(count));
      ASSERT_EQ(batch.size(), count);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(batch[i], item_hash(values[i])) << i;
      // Words with members left out: the hex digits of item_hash_over_fields as a number.
      for (const std::set<std::string>& excluded :
           {std::set<std::string>{}, std::set<std::string>{"0", "1", "a2", "key3"}}) {
        std::vector<const Value*> refs;
        for (size_t i = 0; i < count; ++i) refs.push_back(&values[i]);
        std::vector<uint64_t> words(count);
        item_hash_words_over_fields(refs, excluded, words);
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(words[i], std::stoull(item_hash_over_fields(values[i], excluded), nullptr, 16))
              << i;
        }
      }
    }
  }
  cap_cpu_features_for_testing(3);
}

// Rows that share their member names, in the same or another order, or share only their
// size, hashed in one batch and one by one.
TEST(PyJsonTest, BatchWordsOverRowsOfOneShape) {
  const std::vector<std::string> texts = {R"({"id":1,"b":2,"a":3})",
                                          R"({"id":2,"b":5,"a":3})",
                                          R"({"a":3,"id":2,"b":5})",
                                          R"({"id":1,"b":2,"c":3})",
                                          R"({"id":1,"b":2,"a":3})",
                                          R"({"b":2})",
                                          R"({"id":7})",
                                          R"([{"id":1}])",
                                          R"({"b":2,"id":{"id":3}})",
                                          R"({"id":1,"b":2,"a":3})"};
  json::Array rows;
  for (const std::string& t : texts) rows.push_back(read(t));
  std::vector<const Value*> refs;
  for (const Value& v : rows) refs.push_back(&v);
  const std::set<std::string> excluded = {"id"};
  std::vector<uint64_t> words(rows.size());
  item_hash_words_over_fields(refs, excluded, words);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(words[i], std::stoull(item_hash_over_fields(rows[i], excluded), nullptr, 16)) << i;
  }
  EXPECT_EQ(words[0], words[4]);
  EXPECT_EQ(words[1], words[2]);
  EXPECT_NE(words[0], words[3]);
}

}  // namespace
}  // namespace wisp
