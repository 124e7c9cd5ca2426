/*
 * Checks the value crushers against worked inputs: head and tail shares, the string, number and
 * object crushers, and the text of min and max figures. Each test builds its input with small
 * helpers, runs one crusher under either a default config or one whose budget is held at 3, and
 * compares kept positions and strategy texts exactly. A change to rounding, sampling,
 * deduplication or figure formatting therefore shows up as a changed expectation here.
 */
#include "transforms/smart_crusher/crushers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/smart_crusher_support.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

using testing::parse_or_die;

// Positions 0 to n - 1: the kept list of an input that comes back whole.
std::vector<size_t> range(size_t n) {
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

// The views borrow from `texts`, so the vector must outlive every crush that reads them.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// A budget of exactly 3: the sizer's minimum and maximum meet.
SmartCrusherConfig budget_three() {
  SmartCrusherConfig c;
  // With k pinned at 3, the expected kept positions below do not depend on how the sizer weighs
  // the texts.
  c.max_items_after_crush = 3;
  return c;
}

// Elements are built from texts, which lets tests pass values such as 1e400 that no double literal
// can hold.
json::Array numbers(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.push_back(json::Value::number(t));
  return out;
}

TEST(HeadTail, RoundsHalfToEvenAndRaisesToOne) {
  struct Case {
    double first, last;
    uint64_t k;
    bool capped;
    uint64_t head, tail;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The last three rows go outside [0, 1]. NaN and a negative fraction both end at the floor of 1.
  // 1e30 x 10 saturates to the largest count, which the cap turns into head 10 and tail 0.
  // Uncapped, both stay saturated.
  const Case cases[] = {
      {0.3, 0.15, 15, true, 4, 2},  // 4.5 -> 4, 2.25 -> 2
      {0.3, 0.15, 5, true, 2, 1},   // 1.5 -> 2, 0.75 -> 1
      {0.3, 0.15, 25, true, 8, 4},  // 7.5 -> 8, 3.75 -> 4
      {0.5, 0.5, 3, true, 2, 1},    // 1.5 -> 2, tail capped at k - head
      {0.5, 0.5, 5, true, 2, 2},    // 2.5 -> 2
      {0.5, 0.5, 7, true, 4, 3},    // 3.5 -> 4, tail capped at 3
      {0.3, 0.15, 1, true, 1, 0},   // raised to 1, then capped
      {0.3, 0.15, 1, false, 1, 1},  // the object crusher takes no cap
      {nan, -2.0, 10, true, 1, 1},
      {1e30, 0.0, 10, true, 10, 0},
      {1e30, 1e30, 10, false, std::numeric_limits<uint64_t>::max(),
       std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SmartCrusherConfig config;
    config.first_fraction = c.first;
    config.last_fraction = c.last;
    const HeadTail ht = head_tail_counts(c.k, config, c.capped);
    EXPECT_EQ(ht.head, c.head) << c.first << " x " << c.k;
    EXPECT_EQ(ht.tail, c.tail) << c.last << " x " << c.k;
  }
}

TEST(CrushStrings, PassthroughUpToEight) {
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back("line " + std::to_string(i));
  ArrayCrush r = crush_strings(views(texts), {}, 1.0);
  EXPECT_EQ(r.strategy, "string:passthrough");
  EXPECT_EQ(r.kept, range(8));
  texts.push_back("line 8");
  r = crush_strings(views(texts), {}, 1.0);
  // rfind from position 0 returning 0 is a prefix test: only the start of the strategy is fixed,
  // because the kept count depends on the sizer.
  EXPECT_EQ(r.strategy.rfind("string:adaptive(9->", 0), 0u) << r.strategy;
}

TEST(CrushStrings, HeadTailSamplesDedupAndOutliers) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<size_t> kept;
    std::string strategy;
  };
  auto distinct = [](size_t n) {
    std::vector<std::string> t;
    for (size_t i = 0; i < n; ++i) t.push_back("entry-" + std::to_string(100 + i));
    return t;
  };
  std::vector<Case> cases;
  // k = 3: head 1, tail 1, then one sample at the stride 19 / 2 = 9.
  cases.push_back({distinct(20), {0, 9, 19}, "string:adaptive(20->3)"});
  {
    // Position 9 repeats the text at 0: skipped as a duplicate, the next sample is 18.
    std::vector<std::string> t = distinct(20);
    t[9] = t[0];
    cases.push_back({t, {0, 18, 19}, "string:adaptive(20->3,dedup=1)"});
  }
  {
    // A much longer text is a length outlier; with it kept the budget is already met.
    std::vector<std::string> t = distinct(20);
    t[5] = std::string(300, 'x');
    cases.push_back({t, {0, 5, 19}, "string:adaptive(20->3)"});
  }
  {
    // Lengths count characters, not bytes: 4-byte characters of the same count are no outlier.
    std::vector<std::string> t = distinct(20);
    t[5] = "";
    for (int i = 0; i < 9; ++i) t[5] += "\xF0\x9F\x98\x80";  // 9 characters, 36 bytes
    cases.push_back({t, {0, 9, 19}, "string:adaptive(20->3)"});
  }
  {
    // Error texts are kept beyond the budget.
    std::vector<std::string> t = distinct(20);
    // The case differs from word to word, and both lines are kept on top of k = 3, so the strategy
    // reports 20->4.
    t[4] = "ABORT-104";
    t[12] = "Panic-112";
    cases.push_back({t, {0, 4, 12, 19}, "string:adaptive(20->4,errors=2)"});
  }
  for (const Case& c : cases) {
    // Tags each iteration with its expected strategy and positions, so a failure names its row of
    // the table.
    SCOPED_TRACE(c.strategy + " " + ::testing::PrintToString(c.kept));
    const ArrayCrush r = crush_strings(views(c.texts), budget_three(), 1.0);
    EXPECT_EQ(r.kept, c.kept) << c.strategy;
    EXPECT_EQ(r.strategy, c.strategy);
  }
}

TEST(CrushStrings, KeepsEveryLineMentioningAnError) {
  std::vector<std::string> lines;
  std::vector<size_t> expected_errors;
  for (size_t i = 0; i < 40; ++i) {
    if (i % 7 == 3) {
      lines.push_back(i % 2 ? "request " + std::to_string(i) + " TimeOut"
                            : "request " + std::to_string(i) + " timeout");
      expected_errors.push_back(i);
    } else if (i == 20) {
      lines.push_back("ÉCHEC: Connection REFUSED, ERRor");  // non-ASCII text is lower-cased too
      expected_errors.push_back(i);
    } else {
      lines.push_back("request " + std::to_string(i) + " ok");
    }
  }
  // The default config leaves the budget to the sizer, so only membership of the error lines is
  // checked.
  const ArrayCrush r = crush_strings(views(lines), {}, 1.0);
  for (size_t e : expected_errors) {
    // binary_search assumes `kept` is ascending, which the last check of this test asserts.
    EXPECT_TRUE(std::binary_search(r.kept.begin(), r.kept.end(), e)) << e;
  }
  const std::string tail = ",errors=" + std::to_string(expected_errors.size()) + ")";
  // Without this guard, size() - tail.size() would wrap around and substr would throw instead of
  // failing the check.
  ASSERT_GE(r.strategy.size(), tail.size());
  EXPECT_EQ(r.strategy.substr(r.strategy.size() - tail.size()), tail) << r.strategy;
  EXPECT_TRUE(std::is_sorted(r.kept.begin(), r.kept.end()));
}

TEST(CrushStrings, IdenticalTextsAreSampledOnce) {
  std::vector<std::string> texts(200, "same line");
  const ArrayCrush r = crush_strings(views(texts), {}, 1.0);
  // One distinct text gives the minimum budget 3: head round(0.9) = 1, tail round(0.45) = 0
  // raised to 1. Head and tail hold the text already; every evenly spaced sample is a repeat.
  EXPECT_EQ(crusher_budget(views(texts), {}, 1.0), 3u);
  EXPECT_EQ(r.kept, (std::vector<size_t>{0, 199}));
  // Only the presence of a dedup count is checked, not its value.
  EXPECT_NE(r.strategy.find(",dedup="), std::string::npos) << r.strategy;
}

TEST(CrushStrings, HugeInputStaysBounded) {
  std::vector<std::string> texts;
  // i % 977 cycles through 977 distinct texts, so the number of distinct texts stays fixed as the
  // input grows. The checks bound the kept count and fix the first and last positions as head and
  // tail.
  for (size_t i = 0; i < 200000; ++i) texts.push_back("row " + std::to_string(1000 + i % 977));
  const ArrayCrush r = crush_strings(views(texts), {}, 1.0);
  EXPECT_LE(r.kept.size(), 15u + 15u);
  EXPECT_EQ(r.kept.front(), 0u);
  EXPECT_EQ(r.kept.back(), texts.size() - 1);
}

TEST(CrushNumbers, WorkedExamples) {
  struct Case {
    std::vector<std::string> texts;
    double variance_threshold;
    uint64_t max_items;
    std::string strategy;
    std::vector<size_t> kept;  // empty: not checked
  };
  std::vector<std::string> one_to_twenty;
  for (int i = 1; i <= 20; ++i) one_to_twenty.push_back(std::to_string(i));
  std::vector<std::string> step(10, "0");
  step.insert(step.end(), 10, "100");
  std::vector<std::string> spike(20, "10");
  spike[10] = "1000";
  const std::vector<std::string> equal(20, "7.0");
  // stddev divides by n - 1. For 1..20 the squared deviations sum to 665; 665 / 19 = 35, whose
  // root is 5.916. p25 interpolates at sorted position 19 x 0.25 = 4.75, between 5 and 6, giving
  // 5.75. Likewise the step gives 50000 / 19, root 51.3, and the spike gives mean 1190 / 20 =
  // 59.5.
  const Case cases[] = {
      {one_to_twenty,
       2.0,
       3,
       "number:adaptive(20->3,min=1,max=20,mean=10.5,median=10.5,stddev=5.916,p25=5.75,"
       "p75=15.25)",
       {0, 9, 19}},
      // Windows of five around the step: change points at 8 to 12.
      {step,
       1.0,
       3,
       "number:adaptive(20->7,min=0,max=100,mean=50,median=50,stddev=51.3,p25=0,p75=100,"
       "change_points=5)",
       {0, 8, 9, 10, 11, 12, 19}},
      {spike,
       2.0,
       3,
       "number:adaptive(20->3,min=10,max=1000,mean=59.5,median=10,stddev=221.4,p25=10,p75=10,"
       "outliers=1)",
       {0, 10, 19}},
      {equal,
       2.0,
       3,
       "number:adaptive(20->3,min=7,max=7,mean=7,median=7,stddev=0,p25=7,p75=7)",
       {0, 9, 19}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.strategy << ", variance_threshold "
                                      << c.variance_threshold << ", max_items " << c.max_items);
    SmartCrusherConfig config;
    config.variance_threshold = c.variance_threshold;
    config.max_items_after_crush = c.max_items;
    const json::Array elements = numbers(c.texts);
    const ArrayCrush r = crush_numbers(elements, config, 1.0);
    EXPECT_EQ(r.strategy, c.strategy);
    if (!c.kept.empty()) {
      EXPECT_EQ(r.kept, c.kept) << c.strategy;
    }
  }
}

TEST(CrushNumbers, PassthroughAndNoFinite) {
  EXPECT_EQ(crush_numbers(numbers({"1", "2", "3", "4", "5", "6", "7", "8"}), {}, 1.0).strategy,
            "number:passthrough");
  const json::Array huge = numbers(std::vector<std::string>(9, "1e400"));
  const ArrayCrush r = crush_numbers(huge, {}, 1.0);
  EXPECT_EQ(r.strategy, "number:no_finite");
  EXPECT_EQ(r.kept, range(9));
  // Overflowing texts take no part in the figures, but stay in the array.
  std::vector<std::string> mixed(20, "-1e999");
  mixed[0] = "2";
  mixed[19] = "4";
  // Only 2 and 4 count. stddev with n - 1 = 1 is sqrt(2) = 1.414, and p25 lies a quarter of the
  // way from 2 to 4, at 2.5.
  const ArrayCrush m = crush_numbers(numbers(mixed), budget_three(), 1.0);
  EXPECT_EQ(m.strategy,
            "number:adaptive(20->3,min=2,max=4,mean=3,median=3,stddev=1.414,p25=2.5,p75=3.5)");
}

TEST(CrushNumbers, FiguresOfExtremeValues) {
  // A sum that overflows makes the mean 0 and the deviation 0; min and max stay exact.
  std::vector<std::string> texts(12, "1.7e308");
  texts[3] = "0.25";
  const ArrayCrush r = crush_numbers(numbers(texts), budget_three(), 1.0);
  // max goes through the plain-decimal form, so 1.7e308 prints as 17 followed by 307 zeros, while
  // the median is printed with an exponent. Only this prefix of the strategy is checked.
  EXPECT_EQ(r.strategy.rfind("number:adaptive(12->3,min=0.25,max=17" + std::string(307, '0') +
                                 ",mean=0,median=1.7e+308,stddev=0,",
                             0),
            0u)
      << r.strategy;
}

TEST(StatNumberText, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    std::string text;
  };
  // -0.0 prints as 0. 1e16 is not below 10^16, so it takes the shortest-decimal path, which
  // without an exponent gives the same digits. 5e-324, the smallest subnormal double, needs 323
  // zeros after the point.
  const Case cases[] = {
      {3.0, "3"},
      {0.5, "0.5"},
      {-inf, "-inf"},
      {inf, "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-0.0, "0"},
      {-42.0, "-42"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {9999999999999998.0, "9999999999999998"},
      {1e16, "10000000000000000"},
      {1.5e17, "150000000000000000"},
      {123.456, "123.456"},
      {-1.25e20, "-125000000000000000000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.2345e-5, "0.000012345"},
  };
  for (const Case& c : cases) EXPECT_EQ(stat_number_text(c.x), c.text) << c.text;
}

// An object of `n` members named k00, k01, ... whose values are texts of `len` bytes.
json::Value object_of(size_t n, size_t len) {
  json::Object members;
  for (size_t i = 0; i < n; ++i) {
    std::string key = (i < 10 ? "k0" : "k") + std::to_string(i);
    std::string value = "value " + std::to_string(i) + " ";
    // resize pads with one letter per member, or cuts the text when `len` is shorter than its
    // prefix, so every value is exactly `len` bytes.
    value.resize(len, static_cast<char>('a' + i % 26));
    members.push_back({key, json::Value::string(value)});
  }
  return json::Value::object(std::move(members));
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  // Keys in stored order, which crush_object keeps for the members it retains.
  for (const json::Member& m : v.as_object()) out.push_back(m.key);
  return out;
}

TEST(CrushObject, PassthroughCases) {
  const json::Value small = object_of(8, 400);
  EXPECT_EQ(crush_object(small, {}, 1.0).strategy, "object:passthrough");
  // 40 members of 4 tokens each: below the 200-token floor however many members.
  const json::Value cheap = object_of(40, 8);
  const ObjectCrush r = crush_object(cheap, {}, 1.0);
  EXPECT_EQ(r.strategy, "object:passthrough");
  // Passthrough returns a copy equal to the input.
  EXPECT_EQ(r.object, cheap);
  // A budget that covers every member.
  SmartCrusherConfig wide;
  // 0 lifts the maximum, and with bias 100.0 the budget covers all nine members, so nothing is
  // dropped.
  wide.max_items_after_crush = 0;
  const json::Value few = object_of(9, 200);
  EXPECT_EQ(crush_object(few, wide, 100.0).strategy, "object:passthrough");
}

TEST(CrushObject, KeepsHeadTailErrorsAndSamples) {
  json::Value obj = object_of(30, 200);
  // Head k00, tail k29, and one sample at the stride 29 / 2 = 14.
  ObjectCrush r = crush_object(obj, budget_three(), 1.0);
  EXPECT_EQ(r.strategy, "object:adaptive(30->3 keys)");
  EXPECT_EQ(keys_of(r.object), (std::vector<std::string>{"k00", "k14", "k29"}));

  // The value at 17 mentions an error, so it is kept and replaces the sample; the count stays at
  // 3.
  obj.as_object()[17].value = json::Value::string(std::string(150, 'z') + " Crash report");
  r = crush_object(obj, budget_three(), 1.0);
  EXPECT_EQ(r.strategy, "object:adaptive(30->3 keys)");
  EXPECT_EQ(keys_of(r.object), (std::vector<std::string>{"k00", "k17", "k29"}));

  // Small members (estimate below 13 tokens) are always kept.
  obj.as_object()[5].value = parse_or_die("[1,2,3]");
  r = crush_object(obj, budget_three(), 1.0);
  // The small member at 5 is kept on top of the three, in stored position 1.
  EXPECT_EQ(keys_of(r.object), (std::vector<std::string>{"k00", "k05", "k17", "k29"}));
  EXPECT_EQ(r.object.as_object()[1].value, parse_or_die("[1,2,3]"));
}

TEST(CrushObject, AllSmallMembersKeepsAllAndStillReports) {
  // 20 members of 12 tokens each: 240 tokens in all, every member below 13.
  const json::Value obj = object_of(20, 38);
  // 240 tokens passes the 200-token floor, so the adaptive path runs and reports, even though
  // every member is kept as small.
  const ObjectCrush r = crush_object(obj, {}, 1.0);
  EXPECT_EQ(r.strategy, "object:adaptive(20->20 keys)");
  EXPECT_EQ(r.object, obj);
}

}  // namespace
}  // namespace wisp::crusher
