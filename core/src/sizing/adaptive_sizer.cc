#include "sizing/adaptive_sizer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "sizing/sizer_internal.h"
#include "sizing/word_pairs.h"

namespace wisp {

using sizer_internal::LoweredItem;
using sizer_internal::simhash_lowered;

uint64_t validate_k_by_compression(std::span<const std::string_view> items, uint64_t k,
                                   uint64_t max, double threshold) {
  const uint64_t n = items.size();
  if (k >= n || k >= max) return k;
  // Small k (below 5) or a k next to max cannot be raised: nothing to compress.
  const uint64_t raised = std::min(max, saturating_count(static_cast<double>(k) * 1.2));
  if (raised == k) return k;
  size_t full_len = n - 1;
  for (std::string_view item : items) full_len += item.size();
  if (full_len < 200) return k;
  const JoinedDeflateSizes sizes = joined_deflate_sizes(items, static_cast<size_t>(k));
  double rf = static_cast<double>(sizes.full_size) / static_cast<double>(sizes.full_length);
  double rh = sizes.head_length == 0
                  ? 1.0
                  : static_cast<double>(sizes.head_size) / static_cast<double>(sizes.head_length);
  return std::fabs(rf - rh) > threshold ? raised : k;
}

uint64_t compute_optimal_k(std::span<const std::string_view> items, uint64_t min_k,
                           std::optional<uint64_t> max_k, double bias) {
  const uint64_t n = items.size();
  const uint64_t max = max_k.value_or(n);
  if (n < 9) return std::min(n, max);

  // Once bias x l reaches max for the least l the knee can give, the budget is max whatever
  // the word pairs and the compressibility check say; the callers' small maxima make this the
  // common case. bias x l grows with l only for a positive bias.
  auto reaches_max = [&](uint64_t least_l) {
    return min_k >= max ||
           (bias > 0 && saturating_count(bias * static_cast<double>(least_l)) >= max);
  };
  if (reaches_max(1)) {
    // Then only whether 4 items stay distinct matters, which a prefix usually shows.
    const uint64_t u = count_unique_simhash_below(items, 3, 4);
    if (u < 4) return std::min(max, std::max(min_k, u));
    return std::max(min_k, max);
  }

  // With most items distinct, l is at least base_k; when that reaches max, so does the budget.
  auto base_k_of = [&](uint64_t distinct) {
    const double ratio = static_cast<double>(distinct) / static_cast<double>(n);
    return std::max(min_k, saturating_count((ratio * 0.7 + 0.3) * static_cast<double>(n)));
  };
  auto settled_at_max = [&](uint64_t distinct) {
    return distinct >= 4 && static_cast<double>(distinct) / static_cast<double>(n) > 0.7 &&
           reaches_max(base_k_of(distinct));
  };

  std::vector<uint64_t> fps;
  fps.reserve(n);
  LoweredItem lowered;
  std::vector<uint32_t> offsets;
  auto fingerprints_up_to = [&](size_t end) {
    for (size_t i = fps.size(); i < end; ++i) {
      const std::string_view l = lowered.lower(items[i]);  // before ascii(), which it sets
      fps.push_back(simhash_lowered(l, lowered.ascii(), offsets));
    }
    return std::span<const uint64_t>(fps).first(end);
  };
  // The distinct count of a prefix of the items is at most that of all of them (the accepted
  // items only grow), and settled_at_max only grows with the count: once the count reaches the
  // least settling one, the rest of the search cannot change the budget, so every count below
  // stops there.
  uint64_t least = UINT64_MAX;
  if (settled_at_max(n)) {
    least = n;  // settled_at_max(least) holds, and not below it
    for (uint64_t below = 0; least - below > 1;) {
      const uint64_t mid = below + (least - below) / 2;
      (settled_at_max(mid) ? least : below) = mid;
    }
  }
  // A prefix whose count passes it settles the budget without fingerprinting or searching the
  // rest. Tried on large inputs whose first sixteenth is nearly all distinct (rows of records),
  // with a prefix long enough for that share less a margin to reach the least settling count;
  // when it falls short, the whole count follows. A head that is only mostly distinct (a build
  // log: 0.91) is not tried: such logs repeat more further on, the prefix falls short and its
  // count is wasted.
  if (n >= 4096 && least != UINT64_MAX) {
    const size_t sample = n / 16;
    const double share =
        static_cast<double>(count_unique_fingerprints(fingerprints_up_to(sample), 3)) /
        static_cast<double>(sample);
    if (share >= 0.98) {
      const double prefix = std::ceil(static_cast<double>(least) / (share - 0.08));
      if (prefix < static_cast<double>(n) &&
          settled_at_max(count_unique_fingerprints_up_to(
              fingerprints_up_to(static_cast<size_t>(prefix)), 3, least))) {
        return std::max(min_k, max);
      }
    }
  }
  const uint64_t u = count_unique_fingerprints_up_to(fingerprints_up_to(n), 3, least);
  if (u < 4) return std::min(max, std::max(min_k, u));
  std::vector<uint64_t>().swap(fps);

  const double ratio = static_cast<double>(u) / static_cast<double>(n);
  const uint64_t base_k = base_k_of(u);
  if (settled_at_max(u)) return std::max(min_k, max);

  const std::vector<uint64_t> curve = bigram_curve(items);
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
