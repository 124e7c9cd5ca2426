// Numeric summaries of a sample: the sample order, the median and the four-significant-digit
// text in which the number crusher writes its summary figures.
//
// Pure functions; thread-safe. Nothing fails: NaN and infinities take part like any other
// value (the sample order is IEEE 754 totalOrder, so every value has a place).
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_STATS_MATH_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_STATS_MATH_H_

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wisp::crusher {

// The sample order is IEEE 754 totalOrder:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN; equal places hold equal bits.

// The median in the sample order; none for an empty sample. An even count averages its two
// middle values without overflowing to infinity when both are huge.
std::optional<double> median(std::span<const double> sample);

// The middle of two values, a the lower, as the median of an even count takes it.
double middle_of_two(double a, double b);

// The values at `ranks` (each below the sample's size, in any order, repeats allowed) of
// the sample order, found without sorting the whole sample.
std::vector<double> values_at_ranks(std::span<const double> sample, std::span<const size_t> ranks);

// The mean and the sample variance (divisor n - 1) of a sample, each value added in order.
// Nothing is ruled out: a mean or variance that overflowed comes back as it is, and each
// caller decides what a non-finite mean or a zero variance means for it. The variance of
// fewer than two values is 0; the mean of none is NaN.
struct MeanAndVariance {
  double mean = 0.0;
  double variance = 0.0;
};
MeanAndVariance mean_and_variance(std::span<const double> sample);

// Whether `x` lies more than `threshold` standard deviations (`deviation`) from `mean`.
inline bool beyond_deviations(double x, double mean, double deviation, double threshold) {
  return std::fabs(x - mean) > threshold * deviation;
}

// Four significant digits in the manner of Python's ".4g": "1234", "0.0002469", "1.235e+05",
// "nan", "inf", "0" for either zero.
std::string format_significant(double value);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_STATS_MATH_H_
