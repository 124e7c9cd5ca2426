#include "sizing/adaptive_sizer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "sizing/sizer_internal.h"
#include "sizing/word_pairs.h"

namespace wisp {

using sizer_internal::kPairBatch;
using sizer_internal::LoweredItem;
using sizer_internal::PairSet;
using sizer_internal::queue_pairs_lowered;
using sizer_internal::simhash_lowered;

uint64_t validate_k_by_compression(std::span<const std::string_view> items, uint64_t k,
                                   uint64_t max, double threshold) {
  const uint64_t n = items.size();
  if (k >= n || k >= max) return k;
  size_t full_len = n - 1;
  for (std::string_view item : items) full_len += item.size();
  if (full_len < 200) return k;
  const JoinedDeflateSizes sizes = joined_deflate_sizes(items, static_cast<size_t>(k));
  double rf = static_cast<double>(sizes.full_size) / static_cast<double>(sizes.full_length);
  double rh = sizes.head_length == 0
                  ? 1.0
                  : static_cast<double>(sizes.head_size) / static_cast<double>(sizes.head_length);
  if (std::fabs(rf - rh) > threshold) {
    k = std::min(max, saturating_count(static_cast<double>(k) * 1.2));
  }
  return k;
}

uint64_t compute_optimal_k(std::span<const std::string_view> items, uint64_t min_k,
                           std::optional<uint64_t> max_k, double bias) {
  const uint64_t n = items.size();
  const uint64_t max = max_k.value_or(n);
  if (n < 9) return std::min(n, max);

  // One lower-casing per item serves both the fingerprint and the word pairs.
  std::vector<uint64_t> fps;
  std::vector<uint64_t> curve;
  fps.reserve(n);
  curve.reserve(n);
  PairSet pairs;
  LoweredItem lowered;
  std::vector<uint32_t> offsets;
  for (std::string_view item : items) {
    std::string_view l = lowered.lower(item);
    fps.push_back(simhash_lowered(l, lowered.ascii(), offsets));
    queue_pairs_lowered(l, lowered.ascii(), pairs);
    if (pairs.queued() >= kPairBatch) pairs.drain(curve);
  }
  pairs.drain(curve);

  const uint64_t u = count_unique_fingerprints(fps, 3);
  if (u < 4) return std::min(max, std::max(min_k, u));

  const double ratio = static_cast<double>(u) / static_cast<double>(n);
  const double base = (ratio * 0.7 + 0.3) * static_cast<double>(n);
  const uint64_t base_k = std::max(min_k, saturating_count(base));

  const double first = static_cast<double>(curve[0]);
  const double last = static_cast<double>(curve[n - 1]);
  const double span = last - first;
  uint64_t l;
  if (std::fabs(span) < 2.220446049250313e-16) {
    l = 1;
    if (ratio > 0.7) l = std::max<uint64_t>(1, base_k);
  } else {
    double best = -1.0;
    uint64_t best_index = 0;
    for (uint64_t i = 0; i < n; ++i) {
      double d = (static_cast<double>(curve[i]) - first) / span -
                 static_cast<double>(i) / static_cast<double>(n - 1);
      if (d > best) {
        best = d;
        best_index = i;
      }
    }
    if (best < 0.05) {
      l = base_k;
    } else {
      l = best_index + 1;
      if (ratio > 0.7) l = std::max(l, base_k);
    }
  }

  uint64_t k = saturating_count(bias * static_cast<double>(l));
  k = std::max(min_k, k);
  k = std::min(k, max);
  k = validate_k_by_compression(items, k, max, 0.15);
  return std::max(min_k, std::min(k, max));
}

}  // namespace wisp
