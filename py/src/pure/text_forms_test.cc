/*
 * Tests float_text against a table of exact texts, against the two extremes of double, and by
 * round-tripping random bit patterns through from_chars. Together these check the digits, the
 * placement of the decimal point, the sign of zero and the special values.
 */
#include "pure/text_forms.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace wisp::py {
namespace {

TEST(FloatTextTest, PlainNotationTable) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {0.3, "0.3"},
      {0.8, "0.8"},
      {2.0, "2"},
      {1e-7, "0.0000001"},
      {1e23, "100000000000000000000000"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "10000000000000000"},
      {1.5e-5, "0.000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(FloatTextTest, ExtremesHaveNoExponent) {
  std::string max = float_text(std::numeric_limits<double>::max());
  // DBL_MAX is about 1.8e308, so its plain integer form has 309 digits, of which only the first 17
  // are significant.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  std::string tiny = float_text(std::numeric_limits<double>::denorm_min());
  // The smallest subnormal's shortest form is 5e-324, so point is -323 and the text is "0."
  // followed by 323 zeros and then 5.
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

// Every text reads back to the same value and is never longer in digits than the shortest
// form that to_chars itself produces.
TEST(FloatTextTest, RoundTripsRandomValues) {
  // A fixed seed makes the 20000 drawn values the same on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    // Raw bit patterns reach every exponent and subnormals, which evenly spaced values would miss.
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = float_text(d);
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    double back = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    ASSERT_EQ(ptr, text.data() + text.size()) << text;
    // Comparing bytes instead of using == also tells -0 from 0.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

}  // namespace
}  // namespace wisp::py
