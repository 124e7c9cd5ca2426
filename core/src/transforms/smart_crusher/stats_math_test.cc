#include "transforms/smart_crusher/stats_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace wisp::crusher {
namespace {

// IEEE 754 totalOrder as a strict weak order, the reference the sample order is checked
// against: a negative value's magnitude bits are flipped, so larger magnitudes come first.
bool total_order_less(double a, double b) {
  auto key = [](double x) {
    const int64_t bits = std::bit_cast<int64_t>(x);
    return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
  };
  return key(a) < key(b);
}

// The whole sample order, read place by place.
std::vector<double> sample_order(const std::vector<double>& sample) {
  std::vector<size_t> ranks(sample.size());
  for (size_t i = 0; i < ranks.size(); ++i) ranks[i] = i;
  return values_at_ranks(sample, ranks);
}

TEST(StatsMath, Median) {
  EXPECT_FALSE(median({}).has_value());
  struct Case {
    std::vector<double> sample;
    double expected;
  };
  const Case cases[] = {
      {{3.0}, 3.0},
      {{5.0, 1.0, 3.0}, 3.0},
      {{4.0, 1.0, 3.0, 2.0}, 2.5},
      {{1e308, 1.7e308}, 1.35e308},  // the plain sum would overflow
      {{-1.7e308, -1e308}, -1.35e308},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(median(c.sample).value(), c.expected) << ::testing::PrintToString(c.sample);
  }
}

TEST(StatsMath, MedianUsesTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> zeros = {0.0, -0.0};
  const double m = median(zeros).value();
  EXPECT_EQ(m, 0.0);
  EXPECT_FALSE(std::signbit(m));
  // A positive NaN sorts last: the middle of {1, 2, NaN} is 2.
  EXPECT_EQ(median(std::vector<double>{nan, 2.0, 1.0}).value(), 2.0);
  // -0.0 sorts before 0.0: the middle of three is 0.0, not -0.0.
  const double mid = median(std::vector<double>{0.0, 1.0, -0.0}).value();
  EXPECT_FALSE(std::signbit(mid));
  const std::vector<double> input = {3.0, nan, -0.0};
  const std::vector<double> copy = input;
  median(input);
  EXPECT_EQ(std::memcmp(input.data(), copy.data(), sizeof(double) * 3), 0);
}

TEST(StatsMath, SampleOrderIsTotal) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> s =
      sample_order(std::vector<double>{nan, 1.0, -inf, 0.0, -0.0, inf, -nan});
  ASSERT_EQ(s.size(), 7u);
  EXPECT_TRUE(std::isnan(s[0]) && std::signbit(s[0]));
  EXPECT_EQ(s[1], -inf);
  EXPECT_TRUE(s[2] == 0.0 && std::signbit(s[2]));
  EXPECT_TRUE(s[3] == 0.0 && !std::signbit(s[3]));
  EXPECT_EQ(s[4], 1.0);
  EXPECT_EQ(s[5], inf);
  EXPECT_TRUE(std::isnan(s[6]) && !std::signbit(s[6]));
}

// Bit for bit the stable sort by total_order_less, on random samples full of ties, signed
// zeros, infinities and NaNs of several payloads; so are single places of it.
TEST(StatsMath, SampleOrderMatchesStableSort) {
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0,
                             -0.0,
                             inf,
                             -inf,
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::bit_cast<double>(uint64_t{0x7ff0000000000001}),
                             std::bit_cast<double>(uint64_t{0xfff8000000000042}),
                             std::numeric_limits<double>::denorm_min(),
                             1e308,
                             -1e308};
  uint64_t state = 12345;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<double> sample(next(60));
    for (double& x : sample) {
      const uint64_t pick = next(4);
      x = pick == 0   ? specials[next(std::size(specials))]
          : pick == 1 ? static_cast<double>(next(5)) - 2.0
                      : (static_cast<double>(next(2000)) - 1000.0) / 7.0;
    }
    std::vector<double> expected = sample;
    std::stable_sort(expected.begin(), expected.end(), total_order_less);
    const std::vector<double> got = sample_order(sample);
    ASSERT_EQ(got.size(), expected.size());
    if (sample.empty()) continue;  // memcmp takes no null pointer, even for no bytes
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
    // The median is the middle of that order.
    const size_t mid = sample.size() / 2;
    const double middle =
        sample.size() % 2 == 1 ? expected[mid] : middle_of_two(expected[mid - 1], expected[mid]);
    EXPECT_EQ(std::bit_cast<uint64_t>(median(sample).value()), std::bit_cast<uint64_t>(middle));
    // Any places, in any order, repeats among them, are read as the full sort has them.
    std::vector<size_t> ranks(1 + next(8));
    for (size_t& r : ranks) r = next(sample.size());
    const std::vector<double> at = values_at_ranks(sample, ranks);
    ASSERT_EQ(at.size(), ranks.size());
    for (size_t i = 0; i < ranks.size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(at[i]), std::bit_cast<uint64_t>(expected[ranks[i]]));
    }
  }
}

TEST(StatsMath, FormatSignificant) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1234.0, "1234"},
      {1000.0, "1000"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {2.0, "2"},
      {-3.14159, "-3.142"},
      {2.4686e-4, "0.0002469"},
      {2.4686e-5, "2.469e-05"},
      {123456.0, "1.235e+05"},
      {100000.0, "1e+05"},
      {99999.0, "1e+05"},
      {1e100, "1e+100"},
      {5e-324, "4.941e-324"},
      {-0.0, "0"},
      {0.0, "0"},
      {9999.6, "10000"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {1.7976931348623157e308, "1.798e+308"},
      {-0.000123456, "-0.0001235"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_significant(c.value), c.text) << c.value;
}

}  // namespace
TEST(StatsMath, MeanAndVariance) {
  const struct {
    std::vector<double> sample;
    double mean, variance;
  } kCases[] = {
      {{4.0}, 4.0, 0.0},
      {{1.0, 2.0, 3.0, 4.0}, 2.5, 5.0 / 3.0},
      {{-1.0, 1.0}, 0.0, 2.0},
      {{7.0, 7.0, 7.0}, 7.0, 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.sample));
    const MeanAndVariance mv = mean_and_variance(c.sample);
    EXPECT_EQ(mv.mean, c.mean);
    EXPECT_EQ(mv.variance, c.variance);
  }
  // Overflow is reported, not ruled on.
  const double big = std::numeric_limits<double>::max();
  EXPECT_TRUE(std::isinf(mean_and_variance(std::vector<double>{big, big}).mean));
  EXPECT_TRUE(std::isnan(mean_and_variance(std::vector<double>{}).mean));
}

TEST(StatsMath, BeyondDeviations) {
  EXPECT_TRUE(beyond_deviations(10.5, 0.0, 5.0, 2.0));
  EXPECT_FALSE(beyond_deviations(10.0, 0.0, 5.0, 2.0));  // exactly at the limit is inside
  EXPECT_TRUE(beyond_deviations(-10.5, 0.0, 5.0, 2.0));
  EXPECT_FALSE(beyond_deviations(1.0, 1.0, 0.0, 2.0));
  EXPECT_FALSE(beyond_deviations(std::nan(""), 0.0, 1.0, 2.0));
}

}  // namespace wisp::crusher
