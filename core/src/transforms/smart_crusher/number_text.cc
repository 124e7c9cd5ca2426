#include "transforms/smart_crusher/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace wisp::crusher {

namespace {

// Decides overflow or underflow of an out-of-range text from its decimal exponent: the
// position of the first significant digit plus the written exponent.
bool text_overflows(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  int64_t lead = 0;  // decimal exponent of the first significant digit, relative to the point
  bool found = false;
  int64_t int_digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (!found && t[i] != '0') {
      found = true;
      int_digits = 0;
    }
    if (found) ++int_digits;
  }
  if (found) lead = int_digits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    int64_t pos = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      ++pos;
      if (!found && t[i] != '0') {
        found = true;
        lead = -pos;
      }
    }
  }
  if (!found) return false;
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (exp < 100000000) exp = exp * 10 + (t[i] - '0');  // saturate: far beyond any double
    }
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

// Digits with at most one point inside, 15 digits at most: the whole digits read as an exact
// integer below 2^53 and the power of ten is exact too, so one division rounds exactly as a
// full decimal conversion does. Most numbers of real rows take this road; false for any
// other text.
bool read_short_decimal(std::string_view t, double& out) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (t.empty() || t.size() > 16) return false;
  uint64_t digits = 0;
  size_t count = 0;
  size_t point = t.size();
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      ++count;
    } else if (c == '.' && point == t.size() && i != 0 && i + 1 != t.size()) {
      point = i;
    } else {
      return false;
    }
  }
  if (count > 15) return false;
  const size_t fraction = point == t.size() ? 0 : t.size() - point - 1;
  out = static_cast<double>(digits) / kPowers[fraction];
  return true;
}

}  // namespace

double number_text_value(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && t[0] == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  double v = 0;
  if (read_short_decimal(t, v)) return negative ? -v : v;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    v = text_overflows(t) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return negative ? -v : v;
}

std::optional<double> finite_number(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = number_text_value(v.number_text());
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace wisp::crusher
