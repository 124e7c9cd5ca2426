// Counts that never wrap: configuration values can be 2^64-1, and a float computed from
// them can be NaN, negative or beyond every count.
//
// saturating_count truncates a double to a count: NaN, zero and negatives give 0, and 2^64
// and above (infinity included) give the largest count. saturating_add and saturating_mul
// give the largest count where the exact result would not fit. Pure functions; thread-safe.
#ifndef WISP_UTIL_SATURATING_H_
#define WISP_UTIL_SATURATING_H_

#include <cstdint>
#include <limits>

namespace wisp {

inline constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

constexpr uint64_t saturating_count(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return kMaxCount;  // 2^64, the first double past it
  return static_cast<uint64_t>(value);
}

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > kMaxCount - b ? kMaxCount : a + b;
}

constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return a != 0 && b > kMaxCount / a ? kMaxCount : a * b;
}

}  // namespace wisp

#endif  // WISP_UTIL_SATURATING_H_
