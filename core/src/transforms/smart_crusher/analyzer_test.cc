/*
 * Checks the smart-crusher analyzer on small JSON arrays written as text: per-field statistics
 * from analyze_field, change-point detection, identifier and score detection, and the crushability
 * reason, pattern and strategy that analyze_array picks. Every array comes from `rows`, which
 * writes n objects as one JSON text and parses it with items_of, so each case is just the members
 * of each row. Expected values are exact numbers, so they follow the configuration defaults
 * closely.
 */
#include "transforms/smart_crusher/analyzer.h"

#include <gtest/gtest.h>

#include <string>

#include "transforms/smart_crusher/field_detect.h"
#include "transforms/smart_crusher/statistics.h"
#include "testing/smart_crusher_support.h"

namespace wisp::crusher {
namespace {

using testing::items_of;

// A JSON array of n objects, the i-th written by row(i) (without braces).
template <typename F>
json::Array rows(size_t n, F row) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) {
    // A comma goes before every object but the first, so n of 0 gives "[]" and n of 2 gives
    // "[{...},{...}]".
    if (i) text += ",";
    text += "{" + row(i) + "}";
  }
  text += "]";
  return items_of(text);
}

TEST(FieldStats, CountsAndUniqueness) {
  const SmartCrusherConfig config;
  // Present in 3 of 10 objects with distinct values: three values and None.
  const json::Array partial = rows(
      10, [](size_t i) { return i < 3 ? "\"k\":" + std::to_string(i) : std::string("\"z\":1"); });
  // Four renderings over ten counted objects give the 0.4 ratio.
  FieldStats fs = analyze_field(config, "k", partial);
  EXPECT_EQ(fs.count, 10u);
  EXPECT_EQ(fs.unique_count, 4u);
  EXPECT_DOUBLE_EQ(fs.unique_ratio, 0.4);
  EXPECT_FALSE(fs.is_constant);

  // When every value is null, or the key is missing everywhere, the field is typed empty with zero
  // uniqueness, unlike the mixed case above, where null counted as one rendering.
  for (const char* text : {R"([{"k":null},{"k":null}])", R"([{"a":1},{"b":2}])"}) {
    fs = analyze_field(config, "k", items_of(text));
    EXPECT_EQ(fs.field_type, FieldType::kEmpty);
    EXPECT_TRUE(fs.is_constant);
    EXPECT_EQ(fs.unique_ratio, 0.0);
    EXPECT_EQ(fs.unique_count, 0u);
  }

  // Only the five object items count; the strings and numbers between them are passed over.
  fs = analyze_field(config, "k",
                     items_of(R"([{"k":1},"a",{"k":2},"b",{"k":3},"c",{"k":4},5,{"k":5},6])"));
  EXPECT_EQ(fs.count, 5u);

  // Numbers outnumber strings three to one, and min, max, mean and variance use only 1, 2 and 3:
  // mean 2, variance (1 + 0 + 1) / 2 = 1. The string "x" still adds a fourth rendering.
  fs = analyze_field(config, "k", items_of(R"([{"k":1},{"k":2},{"k":3},{"k":"x"}])"));
  EXPECT_EQ(fs.field_type, FieldType::kNumber);
  EXPECT_EQ(fs.min, 1.0);
  EXPECT_EQ(fs.max, 3.0);
  EXPECT_EQ(fs.mean, 2.0);
  EXPECT_EQ(fs.variance, 1.0);
  EXPECT_EQ(fs.unique_count, 4u);

  // Renderings decide: "None" equals null, "1" equals 1, 1 differs from 1.0, true is "True".
  fs = analyze_field(
      config, "k",
      items_of(
          R"([{"k":"None"},{"k":null},{"k":"1"},{"k":1},{"k":1.0},{"k":true},{"k":"True"},{"k":[1, 2]},{"k":"[1,2]"}])"));
  // Strings are the largest kind, four of nine values, and avg_length averages only "None", "1",
  // "True" and "[1,2]".
  EXPECT_EQ(fs.field_type, FieldType::kString);
  // By the rules above, a count of five holds only if the array [1, 2] renders the same as the
  // string "[1,2]".
  EXPECT_EQ(fs.unique_count, 5u);
  EXPECT_EQ(fs.avg_length, (4.0 + 1 + 4 + 5) / 4);

  // A single number gets variance 0 rather than none, and it yields no change points.
  fs = analyze_field(config, "k", items_of(R"([{"k":7}])"));
  EXPECT_EQ(fs.variance, 0.0);
  EXPECT_TRUE(fs.change_points.empty());

  // The sum of two 1e308 values overflows; the test expects min, max and mean all to be absent
  // while variance stays 0.
  fs = analyze_field(config, "k", items_of(R"([{"k":1e308},{"k":1e308}])"));
  EXPECT_FALSE(fs.min || fs.max || fs.mean);
  EXPECT_EQ(fs.variance, 0.0);

  // The string has three characters in five UTF-8 bytes, and it is the only string, since 5 is a
  // number.
  fs = analyze_field(config, "k", items_of("[{\"k\":\"\xc3\xa9t\xc3\xa9\"},{\"k\":5}]"));
  EXPECT_EQ(fs.avg_length, 3.0);  // characters, not bytes
}

// Expands (count, value) runs, so {{5, 0}, {6, 10}} gives five zeros and then six tens.
std::vector<double> series(std::initializer_list<std::pair<int, double>> runs) {
  std::vector<double> v;
  for (auto [count, value] : runs) v.insert(v.end(), count, value);
  return v;
}

// All cases use a window of 5. The cases show that a position needs a full window on each side:
// ten values leave none, and eleven leave only position 5.
TEST(FieldStats, ChangePoints) {
  SmartCrusherConfig two;
  SmartCrusherConfig one;
  one.variance_threshold = 1.0;
  struct Case {
    const SmartCrusherConfig* config;
    std::vector<double> values;
    std::vector<size_t> expected;
  };
  const Case cases[] = {
      {&one, series({{5, 0}, {5, 10}}), {}},  // ten values: no position to test
      {&one, series({{5, 0}, {4, 10}}), {}},  // nine values: too few
      {&two, series({{5, 0}, {6, 10}}), {}},  // threshold about 10.44 > 10
      {&one, series({{5, 0}, {6, 10}}), {5}},
      {&one, series({{10, 0}, {10, 10}}), {8}},  // 8..12 qualify, 8 wins
      {&one, series({{10, 0}, {10, 10}, {10, 0}}), {8, 18}},
      {&one, series({{10, 0}, {1, 100}, {10, 0}}), {}},  // shift 20 below about 21.8
      {&one, series({{20, 3}}), {}},                     // no variance
      {&one, series({{5, 1e308}, {6, -1e308}}), {}},     // the mean overflows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(detect_change_points(*c.config, c.values, 5), c.expected);
  }
}

// Each case writes 20 objects with one field f and asks whether identifier_fields names f.
// Ascending integers, UUID-shaped strings, rising timestamps and unique tokens are expected to
// qualify; descending integers, plain words, a constant, and tokens with one empty string are not.
TEST(FieldStats, IdentifierFields) {
  const SmartCrusherConfig config;
  struct Case {
    std::function<std::string(size_t)> value;
    bool expected;
  };
  const char* words[] = {"apple", "banana", "cherry", "orange", "melon",  "grape", "lemon",
                         "peach", "mango",  "papaya", "guava",  "kiwi",   "plum",  "apricot",
                         "olive", "tomato", "potato", "onion",  "garlic", "pepper"};
  const Case cases[] = {
      {[](size_t i) { return std::to_string(i + 1); }, true},
      {[](size_t i) { return std::to_string(20 - i); }, false},  // descending
      {[](size_t i) {
         char buf[64];
         std::snprintf(buf, sizeof buf, "\"%08zx-1234-4abc-9def-%012zx\"", i * 7919, i);
         return std::string(buf);
       },
       true},
      {[&words](size_t i) { return "\"" + std::string(words[i]) + "\""; }, false},
      {[&words](size_t i) { return "\"" + std::string(words[i]) + " x\""; }, false},
      {[](size_t i) { return "\"2024-01-" + std::to_string(10 + i) + " 10:00:00\""; }, true},
      {[](size_t) { return std::string("\"same\""); }, false},
      {[](size_t i) {
         return i == 3 ? std::string("\"\"") : "\"k9x" + std::to_string(i * 37) + "qz\"";
       },
       false},
      {[](size_t i) { return "\"k9x" + std::to_string(i * 37) + "qz\""; }, true},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    const json::Array items = rows(20, [&](size_t i) { return "\"f\":" + cases[c].value(i); });
    const ArrayAnalysis a = analyze_array(config, items);
    const IdentifierFields ids = identifier_fields(a.field_stats, a.columns);
    EXPECT_EQ(ids.contains("f"), cases[c].expected) << "case " << c;
  }
}

// Each case is one column s. The expected confidences are sums of separate terms: ten values
// stepping down from 0.95 to 0.5 reach 0.8 and count as a score, while a single term of 0.3 or
// 0.35 does not.
TEST(FieldStats, ScoreConfidence) {
  struct Case {
    std::vector<std::string> values;
    bool is_score;
    double confidence;
  };
  const Case cases[] = {
      {{"0.95", "0.9", "0.85", "0.8", "0.75", "0.7", "0.65", "0.6", "0.55", "0.5"},
       true,
       0.4 + 0.3 + 0.1},
      {{"3", "1", "5", "2", "4"}, false, 0.3},
      {{"1", "2", "3", "4", "5"}, false, 0.0},  // a counter
      {{"0", "1000", "5"}, false, 0.0},
      {{"-0.5", "0.5", "0.25"}, true, 0.35 + 0.1},
      {{"-1", "1", "0"}, false, 0.35},
      {{"1", "1"}, false, 0.0},  // one distinct value
  };
  for (const Case& c : cases) {
    const json::Array items =
        rows(c.values.size(), [&](size_t i) { return "\"s\":" + c.values[i]; });
    const ColumnView view(items);
    const FieldStats fs =
        analyze_field(SmartCrusherConfig{}, "s", view.find("s"), view.object_count());
    const auto [is_score, confidence] = score_field_confidence(fs, view);
    EXPECT_EQ(is_score, c.is_score) << c.values[0];
    EXPECT_DOUBLE_EQ(confidence, c.confidence) << c.values[0];
  }
}

// An empty array and an array whose first item is a string both give no verdict, no statistics,
// the generic pattern and no strategy.
TEST(ArrayAnalysis, EmptyAndNonObjectFirst) {
  const SmartCrusherConfig config;
  for (const char* text : {"[]", R"(["x", {"a": 1}, {"a": 2}])"}) {
    const ArrayAnalysis a = analyze_array(config, items_of(text));
    EXPECT_FALSE(a.crushability.has_value());
    EXPECT_TRUE(a.field_stats.empty());
    EXPECT_EQ(a.pattern, ArrayPattern::kGeneric);
    EXPECT_EQ(a.strategy, CrushStrategy::kNone);
  }
  // Four objects, each with an error key, still get no strategy.
  const json::Array four = rows(4, [](size_t i) { return "\"error\":" + std::to_string(i); });
  EXPECT_EQ(analyze_array(config, four).strategy, CrushStrategy::kNone);
}

// One case per reason: ids with a constant status, two alternating kinds, 50 unique people with
// and without an "error" mail, and two medium-uniqueness fields with and without a "fatal" note.
// Names are compared so that a failure prints readable text.
TEST(ArrayAnalysis, CrushabilityReasons) {
  const SmartCrusherConfig config;
  struct Case {
    size_t n;
    std::function<std::string(size_t)> row;
    CrushabilityReason reason;
    CrushStrategy strategy;
  };
  auto uuid = [](size_t i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08zx-1234-4abc-9def-%012zx", i * 7919 + 1, i * 31);
    return std::string(buf);
  };
  const char* names[] = {"Ann", "Bob", "Cyd", "Dee", "Eve", "Fay", "Gus", "Hal", "Ivy", "Jo"};
  // Names repeat every ten items but take a letter from i / 10, so person(0) is "Anna" and
  // person(10) is "Annb", and all 50 stay distinct.
  auto person = [&](size_t i) {
    return std::string(names[i % 10]) + std::string(1, static_cast<char>('a' + i / 10));
  };
  const Case cases[] = {
      {100, [](size_t i) { return "\"id\":" + std::to_string(i + 1) + ",\"status\":\"ok\""; },
       CrushabilityReason::kRepetitiveContentWithIds, CrushStrategy::kSmartSample},
      {20, [](size_t i) { return "\"kind\":\"" + std::string(i % 2 ? "a" : "b") + "\""; },
       CrushabilityReason::kLowUniquenessSafeToSample, CrushStrategy::kSmartSample},
      {50,
       [&](size_t i) {
         return "\"id\":\"" + uuid(i) + "\",\"name\":\"" + person(i) + "\",\"mail\":\"" +
                person(i) + "@x.org\"";
       },
       CrushabilityReason::kUniqueEntitiesNoSignal, CrushStrategy::kSkip},
      {50,
       [&](size_t i) {
         return "\"id\":\"" + uuid(i) + "\",\"name\":\"" + person(i) + "\",\"mail\":\"" +
                (i == 7 ? std::string("error") : person(i)) + "@x.org\"";
       },
       CrushabilityReason::kUniqueEntitiesWithSignal, CrushStrategy::kSmartSample},
      {20,
       [](size_t i) {
         // Over 20 rows, grp has 10 distinct values and tag has 14.
         return "\"grp\":\"g" + std::to_string(i % 10) + "\",\"tag\":\"t" + std::to_string(i % 14) +
                "\"";
       },
       CrushabilityReason::kMediumUniquenessNoSignal, CrushStrategy::kSkip},
      {20,
       [](size_t i) {
         return "\"grp\":\"g" + std::to_string(i % 10) + "\",\"tag\":\"t" + std::to_string(i % 14) +
                "\"" + (i == 4 ? ",\"note\":\"fatal\"" : "");
       },
       CrushabilityReason::kMediumUniquenessWithSignal, CrushStrategy::kSmartSample},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    const json::Array items = rows(cases[c].n, cases[c].row);
    const ArrayAnalysis a = analyze_array(config, items);
    ASSERT_TRUE(a.crushability.has_value());
    EXPECT_EQ(reason_name(a.crushability->reason), reason_name(cases[c].reason)) << "case " << c;
    EXPECT_EQ(a.crushability->crushable, reason_crushable(cases[c].reason));
    EXPECT_EQ(strategy_name(a.strategy), strategy_name(cases[c].strategy)) << "case " << c;
  }
}

TEST(ArrayAnalysis, Patterns) {
  const SmartCrusherConfig config;
  auto log_rows = [](size_t n) {
    const char* levels[] = {"INFO", "WARN", "ERROR"};
    return rows(n, [&](size_t i) {
      return "\"level\":\"" + std::string(levels[i % 3]) + "\",\"message\":\"request number " +
             std::to_string(i) + " handled in time\"";
    });
  };
  ArrayAnalysis a = analyze_array(config, log_rows(40));
  EXPECT_EQ(a.pattern, ArrayPattern::kLogs);
  EXPECT_EQ(a.strategy, CrushStrategy::kSmartSample);  // message unique_ratio 1
  // The same rows cut to 20 stay generic, so the log pattern needs more than 20 rows.
  EXPECT_EQ(analyze_array(config, log_rows(20)).pattern, ArrayPattern::kGeneric);

  // Cluster: the message field repeats.
  const json::Array repeated = rows(40, [](size_t i) {
    const char* levels[] = {"INFO", "WARN", "ERROR"};
    return "\"level\":\"" + std::string(levels[i % 3]) + "\",\"Message\":\"worker " +
           std::to_string(i % 8) + " finished its batch\",\"text\":\"long unique text number " +
           std::to_string(i) + " here\"";
  });
  // Message takes 8 distinct values over 40 rows while text stays unique, which leads to
  // clustering rather than sampling.
  a = analyze_array(config, repeated);
  EXPECT_EQ(a.pattern, ArrayPattern::kLogs);
  EXPECT_EQ(a.strategy, CrushStrategy::kCluster);

  // Time series: epoch seconds and a varying value; change points need 11+ numbers.
  auto ts_rows = [](size_t n, bool jump) {
    return rows(n, [=](size_t i) {
      const int value = jump && i >= n / 2 && i < n / 2 + n / 4 ? 100 : static_cast<int>(i % 2);
      return "\"ts\":" + std::to_string(1700000000 + 7 * i * i) +
             ",\"value\":" + std::to_string(value);
    });
  };
  a = analyze_array(config, ts_rows(40, true));
  EXPECT_EQ(a.pattern, ArrayPattern::kTimeSeries);
  EXPECT_EQ(a.strategy, CrushStrategy::kTimeSeries);
  // Ten rows keep the time-series pattern but fall back to smart sampling.
  a = analyze_array(config, ts_rows(10, true));
  EXPECT_EQ(a.pattern, ArrayPattern::kTimeSeries);
  EXPECT_EQ(a.strategy, CrushStrategy::kSmartSample);

  // Search results; a temporal field makes the same rows a time series.
  const json::Array scored = rows(10, [](size_t i) {
    return "\"score\":" + std::to_string(0.95 - 0.05 * static_cast<double>(i)) + ",\"t\":\"doc" +
           std::to_string(i % 2) + "\"";
  });
  a = analyze_array(config, scored);
  EXPECT_EQ(a.pattern, ArrayPattern::kSearchResults);
  EXPECT_EQ(a.strategy, CrushStrategy::kTopN);
  const json::Array dated = rows(10, [](size_t i) {
    return "\"at\":\"2024-01-0" + std::to_string(i % 9 + 1) +
           "\",\"score\":" + std::to_string(0.95 - 0.05 * static_cast<double>(i));
  });
  EXPECT_EQ(analyze_array(config, dated).pattern, ArrayPattern::kTimeSeries);
}

TEST(ArrayAnalysis, IdFieldConfidence) {
  const SmartCrusherConfig config;
  const json::Array seq = rows(30, [](size_t i) { return "\"n\":" + std::to_string(i); });
  const ColumnView view(seq);
  const FieldStats fs = analyze_field(config, "n", view.find("n"), view.object_count());
  // Consecutive integers 0 to 29 get 0.9 and the sparser values 3·i² get 0.85; both count as
  // identifiers.
  EXPECT_EQ(id_field_confidence(fs, field_values(view, "n", false)), std::make_pair(true, 0.9));
  const json::Array spread =
      rows(30, [](size_t i) { return "\"n\":" + std::to_string(i * i * 3); });
  const ColumnView view2(spread);
  const FieldStats fs2 = analyze_field(config, "n", view2.find("n"), view2.object_count());
  EXPECT_EQ(id_field_confidence(fs2, field_values(view2, "n", false)), std::make_pair(true, 0.85));

  // field_values: a missing key reads as null, non-objects are passed over, 20 at most.
  const json::Array mixed = items_of(R"([{"n":1}, 5, {"m":2}, {"n":3}])");
  const ColumnView view3(mixed);
  const auto values = field_values(view3, "n", true);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]->number_text(), "1");
  EXPECT_EQ(values[1], nullptr);
  EXPECT_EQ(values[2]->number_text(), "3");
  // With first_twenty, the 30 values of `view` are cut to 20.
  EXPECT_EQ(field_values(view, "n", true).size(), 20u);
}

}  // namespace
}  // namespace wisp::crusher
