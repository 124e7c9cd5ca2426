#include "transforms/smart_crusher/stats_math.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace wisp::crusher {

namespace {

// Maps the bits of a double to a signed integer whose order is totalOrder.
int64_t total_order_key(double x) {
  const int64_t bits = std::bit_cast<int64_t>(x);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// The map is its own inverse: it keeps the sign bit, which decides what it flips.
double from_total_order_key(int64_t key) {
  return std::bit_cast<double>(key ^ static_cast<int64_t>(static_cast<uint64_t>(key >> 63) >> 1));
}

void strip_fraction_zeros(std::string& s) {
  if (s.find('.') == std::string::npos) return;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
}

}  // namespace

MeanAndVariance mean_and_variance(std::span<const double> sample) {
  MeanAndVariance out;
  const size_t n = sample.size();
  double sum = 0.0;
  for (double x : sample) sum += x;
  out.mean = sum / static_cast<double>(n);
  if (n < 2) return out;
  double sq = 0.0;
  for (double x : sample) sq += (x - out.mean) * (x - out.mean);
  out.variance = sq / static_cast<double>(n - 1);
  return out;
}

std::optional<double> median(std::span<const double> sample) {
  const size_t n = sample.size();
  if (n == 0) return std::nullopt;
  if (n == 1) return sample[0];
  const size_t mid = n / 2;
  const size_t ranks[] = {n % 2 == 1 ? mid : mid - 1, mid};
  const std::vector<double> v = values_at_ranks(sample, ranks);
  return n % 2 == 1 ? v[1] : middle_of_two(v[0], v[1]);
}

double middle_of_two(double a, double b) {
  const double sum = a + b;
  if (std::isfinite(sum)) return sum * 0.5;
  return a * 0.5 + b * 0.5;
}

std::vector<double> values_at_ranks(std::span<const double> sample, std::span<const size_t> ranks) {
  std::vector<int64_t> keys(sample.size());
  for (size_t i = 0; i < sample.size(); ++i) keys[i] = total_order_key(sample[i]);
  std::vector<size_t> order(ranks.begin(), ranks.end());
  std::sort(order.begin(), order.end());
  // After a selection at rank r every key before r is at most keys[r] and every key after it
  // at least: the next rank is selected among the keys after r alone. Equal keys are equal
  // bits, so each rank's value is the one the stable sort puts there.
  size_t from = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && order[i] == order[i - 1]) continue;
    std::nth_element(keys.begin() + static_cast<ptrdiff_t>(from),
                     keys.begin() + static_cast<ptrdiff_t>(order[i]), keys.end());
    from = order[i] + 1;
  }
  std::vector<double> out(ranks.size());
  for (size_t i = 0; i < ranks.size(); ++i) out[i] = from_total_order_key(keys[ranks[i]]);
  return out;
}

std::string format_significant(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return "0";
  const double lg = std::floor(std::log10(std::fabs(value)));
  // |value| lies within [5e-324, 1.8e308], so the exponent always fits.
  const int32_t e = static_cast<int32_t>(lg);
  char buf[128];
  if (e >= -4 && e <= 3) {
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3 - e);
    std::string s(buf, r.ptr);
    strip_fraction_zeros(s);
    return s;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 3);
  std::string text(buf, r.ptr);
  const size_t at = text.find('e');
  std::string mantissa = text.substr(0, at);
  strip_fraction_zeros(mantissa);
  int exponent = 0;
  std::string_view exp_text(text.data() + at + 1, text.size() - at - 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  std::string out = mantissa;
  out += 'e';
  out += exponent >= 0 ? '+' : '-';
  const int mag = exponent >= 0 ? exponent : -exponent;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
  return out;
}

}  // namespace wisp::crusher
