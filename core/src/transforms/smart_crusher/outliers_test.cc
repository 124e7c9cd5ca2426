/*
 * Checks the outlier rules two ways: on small hand-made tables, and against a plain
 * reimplementation of the rare-value rule over thousands of random columns. It then checks the
 * keep signals: error items, the error-word test and numeric deviations. Items are written as JSON
 * text with `rows` and `status` and parsed with `items_of`. `outliers` runs the full anomaly pass
 * over a fresh column view. The randomized test calls `rare_value_indices` directly on the one
 * column "v", under both shared and separate text classes, and both must agree with the reference.
 */
#include "transforms/smart_crusher/outliers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "testing/smart_crusher_support.h"
#include "testing/unicode_cases.h"
#include "transforms/smart_crusher/keep_signals.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::crusher {
namespace {

using testing::items_of;

// Joins n rows produced by `row(i)` into one JSON array text before parsing, so each row must
// itself be valid JSON; n = 0 gives an empty array.
json::Array rows(size_t n, const std::function<std::string(size_t)>& row) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ",";
    text += row(i);
  }
  return items_of(text + "]");
}

// Builds a fresh column view on each call, so every case is analysed on its own.
std::vector<size_t> outliers(const json::Array& items) {
  return anomaly_indices(ColumnView(items));
}

// Runs are consecutive (count, value) pairs: with {{6, "ok"}, {1, "error"}}, items 0 to 5 get
// "ok", item 6 gets "error" and items 7 onward get an empty object, so the field is present in
// only 7 of 10.
std::string status(size_t i, std::initializer_list<std::pair<size_t, const char*>> runs) {
  size_t at = 0;
  for (auto [count, value] : runs) {
    if (i < at + count) return "{\"status\":" + std::string(value) + "}";
    at += count;
  }
  return "{}";
}

TEST(Outliers, Table) {
  struct Case {
    const char* what;
    json::Array items;
    std::vector<size_t> expected;
  };
  // A key is rare when fewer than 20% of items hold it, so 1 < 1.2 marks it at n=6 while 1 < 1.0
  // does not at n=5. A field is common when at least 80% hold it, and its common values are the
  // fewest top-ranked ones reaching ceil(0.8 × holders). For five values twice, a, b, c and d
  // reach 8, leaving e (items 8, 9) rare.
  const Case cases[] = {
      {"four items never",
       rows(4, [](size_t i) { return i == 0 ? "{\"x\":1,\"debug\":1}" : "{\"x\":2}"; }),
       {}},
      {"n=5: a key held once is not rare",
       rows(5, [](size_t i) { return i == 0 ? "{\"x\":1,\"debug\":1}" : "{\"x\":1}"; }),
       {}},
      {"n=6: a key held once is rare",
       rows(6, [](size_t i) { return i == 0 ? "{\"x\":1,\"debug\":1}" : "{\"x\":1}"; }),
       {0}},
      {"extra key in 1 of 10",
       rows(10, [](size_t i) { return i == 4 ? "{\"x\":1,\"debug\":1}" : "{\"x\":1}"; }),
       {4}},
      {"extra key in 2 of 10",
       rows(10, [](size_t i) { return i % 5 == 4 ? "{\"x\":1,\"debug\":1}" : "{\"x\":1}"; }),
       {}},
      {"ok 9, error 1",
       rows(10,
            [](size_t i) {
              // The threshold is ceil(0.8 × 10) = 8; "ok" alone reaches 9, so only the single
              // "error" item is rare.
              return status(i, {{9, "\"ok\""}, {1, "\"error\""}});
            }),
       {9}},
      {"ok 7, warn 2, error 1",
       rows(10,
            [](size_t i) {
              // "ok" gives 7, short of 8, so "warn" joins it at 9 and only "error" is rare.
              return status(i, {{7, "\"ok\""}, {2, "\"warn\""}, {1, "\"error\""}});
            }),
       {9}},
      {"ten distinct values",
       rows(10, [](size_t i) { return "{\"v\":" + std::to_string(i) + "}"; }),
       {}},
      {"five values twice",
       rows(10, [](size_t i) { return "{\"v\":\"" + std::string(1, 'a' + i / 2) + "\"}"; }),
       {8, 9}},
      {"null among ok",
       rows(10,
            [](size_t i) {
              // The null is not counted as a value, yet the threshold still counts all 10 entries;
              // "ok" reaches 9 alone, leaving the null item rare.
              return status(i, {{1, "null"}, {9, "\"ok\""}});
            }),
       {0}},
      {"all null", rows(10, [](size_t) { return std::string("{\"status\":null}"); }), {}},
      {"present in 7 of 10 is not common",
       rows(10,
            [](size_t i) {
              // Items 7 to 9 lack the field, so 7 holders fall below 8 of 10 and no value is
              // judged, while 7 holders are too many for the key to be rare.
              return status(i, {{6, "\"ok\""}, {1, "\"error\""}});
            }),
       {}},
      {"present in 8 of 10 is common",
       rows(10,
            [](size_t i) {
              // Eight holders give a threshold of ceil(6.4) = 7, met by "ok" alone; items 8 and 9
              // only lack the field, which does not mark them.
              return i < 7    ? std::string("{\"s\":\"ok\"}")
                     : i == 7 ? std::string("{\"s\":\"bad\"}")
                              : std::string("{}");
            }),
       {7}},
      {"numbers by stored text",
       rows(
           10,
           [](size_t i) { return i == 3 ? std::string("{\"v\":1.0}") : std::string("{\"v\":1}"); }),
       {3}},
      {"listed once",
       rows(10,
            [](size_t i) {
              // Item 2 is both a rare-key item and a rare-value item, yet it appears once because
              // marks are collected per item.
              return i == 2 ? std::string("{\"v\":2,\"debug\":1}") : std::string("{\"v\":1}");
            }),
       {2}},
      {"non-objects count in n",
       rows(10, [](size_t i) { return i < 7 ? std::string("{\"s\":\"ok\"}") : std::string("5"); }),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(outliers(c.items), c.expected) << c.what;
}

// The rare values of the column "v" by the rule itself: values keyed by their text (nulls read
// "__none__" and count with nothing), ranked by count and then by text; the fewest of the
// first that hold 80% of the column's values are common, unless that takes more than five.
std::vector<size_t> rare_by_rule(const json::Array& items) {
  // Only non-null values are counted, but every holder of "v", null or not, is keyed and counts
  // toward the threshold.
  std::map<std::string, uint64_t> count;
  std::vector<std::pair<size_t, std::string>> keyed;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    for (const json::Member& m : items[i].as_object()) {
      if (m.key != "v") continue;
      keyed.emplace_back(i, value_key_text(m.value));
      if (!m.value.is_null()) ++count[keyed.back().second];
    }
  }
  std::vector<std::pair<uint64_t, std::string>> ranked;
  for (const auto& [text, c] : count) ranked.emplace_back(c, text);
  // Ranking by descending count, then ascending text, fixes which of several equal-count values
  // become common.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // Non-object items and objects without "v" are outside `keyed`, so the threshold is 80% of the
  // holders only, rounded up.
  const auto threshold = static_cast<uint64_t>(std::ceil(0.8 * static_cast<double>(keyed.size())));
  std::set<std::string> common;
  uint64_t running = 0;
  for (const auto& [c, text] : ranked) {
    // Values are taken in rank order until the running count reaches the threshold; the non-empty
    // check makes at least one value common even when a threshold of zero is already met.
    if (running >= threshold && !common.empty()) break;
    running += c;
    common.insert(text);
  }
  // More than five common values means the column has no usual value, so nothing is rare; the same
  // holds when no value was counted at all.
  if (common.size() > 5) common.clear();
  std::vector<size_t> out;
  if (ranked.empty() || common.empty()) return out;
  // A null is keyed as "__none__", so it stays unmarked only when a string "__none__" is among the
  // common values.
  for (const auto& [i, text] : keyed) {
    if (!common.contains(text)) out.push_back(i);
  }
  return out;
}

// Columns whose five or six largest values hold just under, at, or just over 80% of them, with
// ties in count at every rank: the rare values are the rule's, from shared and separate classes.
TEST(Outliers, RareValuesFollowTheRule) {
  // The fixed seed makes the 3000 rounds the same on every run, so a failure reproduces from the
  // printed column text.
  std::mt19937 rng(5);
  // The pool mixes values whose texts collide or nearly do: the number 1 against 1.0, the boolean
  // true against the string "true", null against the string "__none__", and two containers at the
  // end.
  const char* pool[] = {"\"a\"", "\"b\"", "\"c\"",    "\"d\"", "\"e\"",        "\"f\"",
                        "\"g\"", "1",     "2",        "1.0",   "\"__none__\"", "null",
                        "true",  "false", "\"true\"", "[1]",   "{\"a\":1}"};
  for (int round = 0; round < 3000; ++round) {
    // A few heavy values, then a tail of light ones.
    std::vector<std::string> values;
    // One to six heavy values, each repeated one to eight times, put the largest few near the 80%
    // line. Ties in count among them exercise the text tie-break.
    const size_t heavy = 1 + rng() % 6;
    // Every third round draws only from the first 15 pool entries, all scalars, so columns without
    // containers are checked as well as mixed ones.
    const size_t scalars_only = round % 3 == 0 ? 15 : std::size(pool);
    for (size_t h = 0; h < heavy; ++h) {
      const std::string v = pool[rng() % scalars_only];
      for (size_t r = 1 + rng() % 8; r > 0; --r) values.push_back(v);
    }
    // Up to eleven light values follow, half from the pool and half strings "t0" to "t39".
    for (size_t t = rng() % 12; t > 0; --t) {
      values.push_back(rng() % 2 ? pool[rng() % scalars_only]
                                 : "\"t" + std::to_string(rng() % 40) + "\"");
    }
    std::shuffle(values.begin(), values.end(), rng);
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
      text += (i ? ",{\"v\":" : "{\"v\":") + values[i] + "}";
    const json::Array items = items_of(text + "]");
    const std::vector<size_t> expected = rare_by_rule(items);
    // Both ways of building text classes must give the reference result for the same items.
    for (const TextClasses classes : {TextClasses::kShared, TextClasses::kSeparate}) {
      const ColumnView view(items, classes);
      EXPECT_EQ(rare_value_indices(view, {view.find("v")}), expected) << text;
    }
  }
}

TEST(Outliers, ValueKeyText) {
  // Containers are written compactly, number texts are kept as stored (1.50 is not shortened), and
  // non-ASCII characters are written as raw UTF-8 bytes rather than escapes.
  const json::Value v = testing::parse_or_die(R"({"a":[1.50,true,"\u00e9"],"b":{"c":null}})");
  EXPECT_EQ(value_key_text(v), "{\"a\":[1.50,true,\"\xc3\xa9\"],\"b\":{\"c\":null}}");
  // A boolean and a string with the same spelling share one text, so they count as one value.
  EXPECT_EQ(value_key_text(json::Value::boolean(true)), "true");
  EXPECT_EQ(value_key_text(json::Value::string("true")), "true");
  EXPECT_EQ(value_key_text(json::Value::number("1e5")), "1e5");
}

TEST(KeepSignals, ErrorItems) {
  const json::Array items = items_of(R"([
    {"status": "TIMEOUT"}, {"error": null}, {"status": "ok"}, "error text",
    {"tags": [["x", "error"]]}, {"rejected_count": 0}, {"note": "terror"},
    {"msg": "\u0130nfo"}, {"msg": "F\u0130LED"}, {"msg": "FA\u0130LED"}])");
  EXPECT_EQ(error_item_indices(items, {}), (std::vector<size_t>{0, 1, 4, 5, 6}));
  // Supplied texts are used as they are, not rewritten.
  std::vector<std::string_view> texts(items.size(), "{}");
  // Every supplied text is "{}" except item 2's, which alone holds an error word, so only item 2
  // is found: the items' own contents are not consulted.
  texts[2] = "{\"status\":\"Crash\"}";
  EXPECT_EQ(error_item_indices(items, texts), (std::vector<size_t>{2}));
  // A shorter text list: the rest are written afresh.
  std::vector<std::string_view> short_texts = {"{}"};
  // Only item 0 takes the supplied "{}"; items 1 onward are rendered from their values and match
  // as in the first check.
  EXPECT_EQ(error_item_indices(items, short_texts), (std::vector<size_t>{1, 4, 5, 6}));
  EXPECT_TRUE(error_item_indices(items_of(R"(["error", 1, null])"), {}).empty());
  // Full lower-casing of non-ASCII text: capital sharp-s and Greek stay harmless, K sign folds.
  EXPECT_TRUE(text_has_error_word("\xc3\xa9 PANIC"));
  EXPECT_TRUE(text_has_error_word("ABORT\xe2\x80\xa6"));
}

// The error-word test looks at the text without lower-casing it: against the lower-cased
// text, every character whose lower-case form holds ASCII is put before, after and inside
// every error word, and in place of each of its letters.
TEST(KeepSignals, ErrorWordsNeedNoLowerCasing) {
  const std::string_view words[] = {"error",    "exception", "failed", "failure",
                                    "critical", "fatal",     "crash",  "panic",
                                    "abort",    "timeout",   "denied", "rejected"};
  // The reference lower-cases the whole text with full Unicode rules, then searches for each word;
  // the direct test must give the same answer.
  auto reference = [&](const std::string& text) {
    const std::string lowered = unicode::to_lower(text);
    for (std::string_view w : words) {
      if (lowered.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // Characters whose lower-case form holds ASCII can change whether a text matches once it is
  // lowered, so each one is tried around and within every word.
  const std::vector<std::string> to_ascii = testing::chars_lowering_into_ascii();
  ASSERT_FALSE(to_ascii.empty());  // the Kelvin sign at least
  for (const std::string& c : to_ascii) {
    for (std::string_view w : words) {
      std::string upper(w);
      // The words are ASCII, so shifting each byte gives the upper-case spelling.
      for (char& b : upper) b = static_cast<char>(b - 'a' + 'A');
      for (const std::string& word : {std::string(w), upper}) {
        // Besides the prefix, the suffix and a doubled character, the loop below inserts c at
        // every position and replaces each single letter with it.
        std::vector<std::string> texts = {c + word, word + c, c + c};
        for (size_t at = 0; at <= word.size(); ++at) {
          texts.push_back(word.substr(0, at) + c + word.substr(at));
          if (at < word.size()) texts.push_back(word.substr(0, at) + c + word.substr(at + 1));
        }
        for (const std::string& t : texts) EXPECT_EQ(text_has_error_word(t), reference(t)) << t;
      }
    }
  }
}

TEST(KeepSignals, NumericDeviations) {
  const SmartCrusherConfig config;
  // Mean 10, variance 4 (values 8 and 12 alternate, then the probes).
  std::string text = "[";
  for (int i = 0; i < 40; ++i)
    text += std::string(i ? "," : "") + "{\"v\":" + (i % 2 ? "12" : "8") + "}";
  text += "]";
  json::Array items = items_of(text);
  // The stats are filled in by hand, so the probes appended afterwards do not shift the mean or
  // variance the check compares against.
  FieldStats fs;
  fs.name = "v";
  fs.field_type = FieldType::kNumber;
  fs.mean = 10.0;
  fs.variance = 4.0;
  // Probes 40 and 41 sit exactly two deviations away, 42 and 43 just past two, 44 is a string and
  // 45 is a number beyond the range of a double.
  items.push_back(testing::parse_or_die(R"({"v": 6})"));
  items.push_back(testing::parse_or_die(R"({"v": 14})"));
  items.push_back(testing::parse_or_die(R"({"v": 5.99})"));
  items.push_back(testing::parse_or_die(R"({"v": 14.01})"));
  items.push_back(testing::parse_or_die(R"({"v": "100"})"));
  items.push_back(testing::parse_or_die(R"({"v": 1e999})"));
  const FieldStatsMap stats = {fs};
  const ColumnView view(items);
  // Only the two probes just past two deviations are kept; a value exactly at the threshold
  // distance, the string and the out-of-range number are not.
  EXPECT_EQ(numeric_deviation_indices(stats, view, config.variance_threshold),
            (std::vector<size_t>{42, 43}));
  EXPECT_TRUE(has_numeric_deviation(stats, view, config.variance_threshold));
  FieldStatsMap flat = stats;
  flat[0].variance = 0.0;
  // With zero variance no item is reported.
  EXPECT_TRUE(numeric_deviation_indices(flat, view, 2.0).empty());
  EXPECT_FALSE(has_numeric_deviation(flat, view, 2.0));
  // Items that are not objects have no field to compare.
  const ColumnView scalars(items_of("[1, 2, 3]"));
  EXPECT_TRUE(numeric_deviation_indices(stats, scalars, 2.0).empty());
  EXPECT_FALSE(has_numeric_deviation(stats, scalars, 2.0));
  // Only farther than the threshold counts: 14.01 is, at 2 deviations; none is at 3.
  EXPECT_TRUE(has_numeric_deviation(stats, view, 2.0));
  EXPECT_TRUE(numeric_deviation_indices(stats, view, 3.0).empty());
  EXPECT_FALSE(has_numeric_deviation(stats, view, 3.0));
}

}  // namespace
}  // namespace wisp::crusher
