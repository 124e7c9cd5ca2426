/*
 * Checks number_text_value against a reference that strips a leading minus and passes the rest to
 * std::from_chars, comparing bit patterns. Fixed texts probe the short-decimal path's limits: 15
 * against 16 digits, a leading or trailing point, stray signs and non-digits. 200000 seeded random
 * decimals cover both that path and the fallback. Out-of-range exponents are checked separately
 * because the reference cannot read them.
 */
#include "transforms/smart_crusher/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace wisp::crusher {
namespace {

// The full conversion: the sign apart, the rest through std::from_chars.
double reference(const std::string& text) {
  std::string_view t = text;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // Any text from_chars rejects or does not consume fully, including out-of-range ones, reads as
  // NaN here.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nan("");
  return negative ? -v : v;
}

bool same_bits(double a, double b) {
  // NaN never equals itself, so any two NaNs count as the same; memcmp then tells "-0" apart from
  // "0".
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(NumberText, ShortDecimalsReadExactlyAsTheFullConversion) {
  const char* fixed[] = {"0",
                         "-0",
                         "1",
                         "-1",
                         "0.1",
                         "0.3",
                         "42.792",
                         "1e5",
                         "1.5E-3",
                         "007",
                         "1.",
                         ".5",
                         "1.2.3",
                         "",
                         "-",
                         "12a",
                         "999999999999999",
                         "9999999999999999",
                         "0.000000000000001",
                         "123456789012345.6",
                         "1234567.89012345",
                         "+1",
                         "9007199254740993"};
  for (const char* t : fixed) {
    EXPECT_TRUE(same_bits(number_text_value(t), reference(t))) << t;
  }
  // The fixed seed makes a failing text reproducible.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200000; ++round) {
    std::string t;
    if (rng() % 3 == 0) t.push_back('-');
    // Up to 16 integer digits plus up to 16 fraction digits often exceed the 15-digit fast path,
    // so both reading roads are exercised.
    const int int_digits = 1 + static_cast<int>(rng() % 16);
    for (int i = 0; i < int_digits; ++i) t.push_back(static_cast<char>('0' + rng() % 10));
    if (rng() % 2 == 0) {
      t.push_back('.');
      const int fraction = 1 + static_cast<int>(rng() % 16);
      for (int i = 0; i < fraction; ++i) t.push_back(static_cast<char>('0' + rng() % 10));
    }
    ASSERT_TRUE(same_bits(number_text_value(t), reference(t))) << t;
  }
}

TEST(NumberText, OutOfRangeTexts) {
  // The exponent lies beyond the double range, so the overflow branch must give a signed infinity
  // rather than NaN.
  EXPECT_EQ(number_text_value("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(number_text_value("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(number_text_value("1e-400"), 0.0);
}

}  // namespace
}  // namespace wisp::crusher
