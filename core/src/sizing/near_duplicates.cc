#include "sizing/near_duplicates.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "sizing/sizer_internal.h"
#include "util/cpu.h"
#include "util/failure.h"

namespace wisp {
namespace {

using sizer_internal::mix;
using sizer_internal::slot_keys;
using sizer_internal::SlotKeys;

// Whether any of the n fingerprints at p is at most t bits from fp. These comparisons dominate
// the near-duplicate search, so wider instructions are used where the processor has them
// (chosen at run time, not by an ifunc, which sanitizer runtimes cannot start under).
bool any_within_portable(uint64_t fp, const uint64_t* p, size_t n, uint32_t t) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint32_t>(std::popcount(fp ^ p[i])) <= t) return true;
  }
  return false;
}

#if defined(__x86_64__)
__attribute__((target("popcnt"))) bool any_within_popcnt(uint64_t fp, const uint64_t* p, size_t n,
                                                         uint32_t t) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint32_t>(__builtin_popcountll(fp ^ p[i])) <= t) return true;
  }
  return false;
}

// At most T bits differ when clearing the lowest set bit T times leaves nothing; four
// fingerprints per vector.
template <int T>
__attribute__((target("avx2,popcnt"))) bool any_within_avx2(uint64_t fp, const uint64_t* p,
                                                            size_t n) {
  const __m256i f = _mm256_set1_epi64x(static_cast<long long>(fp));
  const __m256i minus_one = _mm256_set1_epi64x(-1);
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i a = _mm256_xor_si256(f, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    __m256i b =
        _mm256_xor_si256(f, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
#pragma GCC unroll 4
    for (int k = 0; k < T; ++k) {
      a = _mm256_and_si256(a, _mm256_add_epi64(a, minus_one));
      b = _mm256_and_si256(b, _mm256_add_epi64(b, minus_one));
    }
    const __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi64(a, zero), _mm256_cmpeq_epi64(b, zero));
    if (!_mm256_testz_si256(hit, hit)) return true;
  }
  for (; i < n; ++i) {
    if (__builtin_popcountll(fp ^ p[i]) <= T) return true;
  }
  return false;
}

// Eight fingerprints per vector with their population counts; the last few by a masked load.
__attribute__((target("avx512f,avx512vpopcntdq"))) bool any_within_avx512(uint64_t fp,
                                                                          const uint64_t* p,
                                                                          size_t n, uint32_t t) {
  const __m512i f = _mm512_set1_epi64(static_cast<long long>(fp));
  const __m512i limit = _mm512_set1_epi64(t);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i a = _mm512_popcnt_epi64(_mm512_xor_si512(f, _mm512_loadu_si512(p + i)));
    const __m512i b = _mm512_popcnt_epi64(_mm512_xor_si512(f, _mm512_loadu_si512(p + i + 8)));
    if ((_mm512_cmple_epu64_mask(a, limit) | _mm512_cmple_epu64_mask(b, limit)) != 0) return true;
  }
  for (; i < n; i += 8) {
    const __mmask8 valid = static_cast<__mmask8>(n - i >= 8 ? 0xff : (1u << (n - i)) - 1);
    const __m512i a =
        _mm512_popcnt_epi64(_mm512_xor_si512(f, _mm512_maskz_loadu_epi64(valid, p + i)));
    if (_mm512_mask_cmple_epu64_mask(valid, a, limit) != 0) return true;
  }
  return false;
}
#endif

using AnyWithin = bool (*)(uint64_t fp, const uint64_t* p, size_t n, uint32_t t);

// The any_within for this processor and threshold, chosen once by each loop that calls it.
AnyWithin any_within_for(uint32_t t) {
#if defined(__x86_64__)
  const CpuFeatures cpu = cpu_features();
  if (cpu.avx512_popcount) return any_within_avx512;
  if (cpu.avx2 && t <= 3) {
    switch (t) {
      case 0:
        return [](uint64_t fp, const uint64_t* p, size_t n, uint32_t) {
          return any_within_avx2<0>(fp, p, n);
        };
      case 1:
        return [](uint64_t fp, const uint64_t* p, size_t n, uint32_t) {
          return any_within_avx2<1>(fp, p, n);
        };
      case 2:
        return [](uint64_t fp, const uint64_t* p, size_t n, uint32_t) {
          return any_within_avx2<2>(fp, p, n);
        };
      default:
        return [](uint64_t fp, const uint64_t* p, size_t n, uint32_t) {
          return any_within_avx2<3>(fp, p, n);
        };
    }
  }
  if (cpu.popcnt) return any_within_popcnt;
#endif
  (void)t;
  return any_within_portable;
}

using internal::NearIndex;

// The pairs (a, b), a < b, of the n fingerprints at g at most t bits apart, each as
// (a << 32) | b, appended to `hits`, stopping once `hits` holds `limit`. Chosen once per search
// like any_within.
using GroupScan = void (*)(const uint64_t* g, size_t n, uint32_t t, std::vector<uint64_t>& hits,
                           size_t limit);

void group_scan_portable(const uint64_t* g, size_t n, uint32_t t, std::vector<uint64_t>& hits,
                         size_t limit) {
  for (size_t a = 0; a + 1 < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      if (static_cast<uint32_t>(std::popcount(g[a] ^ g[b])) <= t) {
        hits.push_back((a << 32) | b);
        if (hits.size() >= limit) return;
      }
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("popcnt"))) void group_scan_popcnt(const uint64_t* g, size_t n, uint32_t t,
                                                         std::vector<uint64_t>& hits,
                                                         size_t limit) {
  for (size_t a = 0; a + 1 < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      if (static_cast<uint32_t>(__builtin_popcountll(g[a] ^ g[b])) <= t) {
        {
          hits.push_back((a << 32) | b);
          if (hits.size() >= limit) return;
        }
      }
    }
  }
}

// Sixteen at a time: near pairs are rare, so one test of the smaller of two counts settles
// both vectors but in the few steps that meet one; the last few by a masked load.
__attribute__((target("avx512f,avx512vpopcntdq"))) void group_scan_avx512(
    const uint64_t* g, size_t n, uint32_t t, std::vector<uint64_t>& hits, size_t limit) {
  const __m512i most = _mm512_set1_epi64(t);
  for (size_t a = 0; a + 1 < n; ++a) {
    const __m512i f = _mm512_set1_epi64(static_cast<long long>(g[a]));
    size_t b = a + 1;
    for (; b + 16 <= n; b += 16) {
      const __m512i x = _mm512_popcnt_epi64(_mm512_xor_si512(f, _mm512_loadu_si512(g + b)));
      const __m512i y = _mm512_popcnt_epi64(_mm512_xor_si512(f, _mm512_loadu_si512(g + b + 8)));
      if (_mm512_cmple_epu64_mask(_mm512_min_epu64(x, y), most) == 0) continue;
      for (unsigned hit = _mm512_cmple_epu64_mask(x, most); hit != 0; hit &= hit - 1) {
        hits.push_back((a << 32) | (b + std::countr_zero(hit)));
        if (hits.size() >= limit) return;
      }
      for (unsigned hit = _mm512_cmple_epu64_mask(y, most); hit != 0; hit &= hit - 1) {
        hits.push_back((a << 32) | (b + 8 + std::countr_zero(hit)));
        if (hits.size() >= limit) return;
      }
    }
    for (; b < n; b += 8) {
      const __mmask8 valid = static_cast<__mmask8>(n - b >= 8 ? 0xff : (1u << (n - b)) - 1);
      const __m512i x =
          _mm512_popcnt_epi64(_mm512_xor_si512(f, _mm512_maskz_loadu_epi64(valid, g + b)));
      for (unsigned hit = _mm512_mask_cmple_epu64_mask(valid, x, most); hit != 0; hit &= hit - 1) {
        hits.push_back((a << 32) | (b + std::countr_zero(hit)));
        if (hits.size() >= limit) return;
      }
    }
  }
}

// At most T bits differ when clearing the lowest set bit T times leaves nothing.
template <int T>
__attribute__((target("avx2,popcnt"))) void group_scan_avx2(const uint64_t* g, size_t n,
                                                            std::vector<uint64_t>& hits,
                                                            size_t limit) {
  const __m256i minus_one = _mm256_set1_epi64x(-1);
  const __m256i zero = _mm256_setzero_si256();
  for (size_t a = 0; a + 1 < n; ++a) {
    const __m256i f = _mm256_set1_epi64x(static_cast<long long>(g[a]));
    size_t b = a + 1;
    for (; b + 4 <= n; b += 4) {
      __m256i x = _mm256_xor_si256(f, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + b)));
#pragma GCC unroll 4
      for (int k = 0; k < T; ++k) x = _mm256_and_si256(x, _mm256_add_epi64(x, minus_one));
      for (unsigned hit = static_cast<unsigned>(
               _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(x, zero))));
           hit != 0; hit &= hit - 1) {
        {
          hits.push_back((a << 32) | (b + std::countr_zero(hit)));
          if (hits.size() >= limit) return;
        }
      }
    }
    for (; b < n; ++b) {
      if (__builtin_popcountll(g[a] ^ g[b]) <= T) {
        hits.push_back((a << 32) | b);
        if (hits.size() >= limit) return;
      }
    }
  }
}
#endif

GroupScan group_scan(uint32_t t) {
#if defined(__x86_64__)
  const CpuFeatures cpu = cpu_features();
  if (cpu.avx512_popcount) return group_scan_avx512;
  if (cpu.avx2 && t <= 3) {
    switch (t) {
      case 0:
        return [](const uint64_t* g, size_t n, uint32_t, std::vector<uint64_t>& hits,
                  size_t limit) { group_scan_avx2<0>(g, n, hits, limit); };
      case 1:
        return [](const uint64_t* g, size_t n, uint32_t, std::vector<uint64_t>& hits,
                  size_t limit) { group_scan_avx2<1>(g, n, hits, limit); };
      case 2:
        return [](const uint64_t* g, size_t n, uint32_t, std::vector<uint64_t>& hits,
                  size_t limit) { group_scan_avx2<2>(g, n, hits, limit); };
      default:
        return [](const uint64_t* g, size_t n, uint32_t, std::vector<uint64_t>& hits,
                  size_t limit) { group_scan_avx2<3>(g, n, hits, limit); };
    }
  }
  if (cpu.popcnt) return group_scan_popcnt;
#endif
  (void)t;
  return group_scan_portable;
}

// Up to this many distinct fingerprints the near-duplicate search goes item by item through
// four key tables (see key_masks); above it, it finds the near pairs under ten keys, whose
// groups stay short as the count grows (on the clustered fingerprints of a log of one pattern
// the four tables fall behind from a few tens of thousands).
constexpr size_t kFewFingerprints = size_t{1} << 15;

// Comparisons per fingerprint, on average, that the walk through four tables may make before
// ten tables take over.
constexpr uint64_t kWalkComparisons = 2048;

// Set of 64-bit fingerprints, open addressing with 0 kept aside; slots by the keyed hash.
class FingerprintSet {
 public:
  // Room for `expected` fingerprints, the most it may hold (it does not grow: callers know how
  // many they will insert, and growing would rehash every one at random).
  explicit FingerprintSet(size_t expected)
      : key_(slot_keys().k2), slots_(std::bit_ceil(std::max<size_t>(64, 2 * expected + 2))) {}

  // Empties the set, with room for `expected` fingerprints, keeping its storage.
  void reset(size_t expected) {
    slots_.assign(std::bit_ceil(std::max<size_t>(64, 2 * expected + 2)), 0);
    has_zero_ = false;
  }

  // Fetches the slot where fp would start its search.
  void prefetch(uint64_t fp) const { __builtin_prefetch(&slots_[home(fp) & (slots_.size() - 1)]); }

  // False when fp was already in the set.
  bool insert(uint64_t fp) {
    if (fp == 0) {
      const bool added = !has_zero_;
      has_zero_ = true;
      return added;
    }
    return place(fp);
  }

 private:
  bool place(uint64_t fp) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(fp) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == fp) return false;
      if (slots_[i] == 0) {
        slots_[i] = fp;
        return true;
      }
    }
  }

  size_t home(uint64_t fp) const {
    return static_cast<size_t>(mix(fp ^ key_, 0x9e3779b97f4a7c15ull));
  }

  const uint64_t key_;
  std::vector<uint64_t> slots_;
  bool has_zero_ = false;
};

// The near-duplicate tables are read at random places, and the spreads below write to a
// thousand places at once; on large arrays, huge pages save most of the address translation
// misses. Only advice: nothing changes where the system declines.
void advise_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// A fingerprint with its index, spread into buckets.
struct Spread {
  uint64_t fp;
  uint64_t index;
};

// Spreads the fingerprints into 2^top buckets by bucket_of(fp) (below 2^top), each bucket
// listing its members in index order; `starts` gets where each bucket begins (2^top + 1
// entries). `bucket_of_item` is scratch. Buckets of cache size, at most 1024 of them so that
// the spreading writes stay streams.
template <typename BucketOf>
void spread_in_order(std::span<const uint64_t> fps, int top, BucketOf bucket_of,
                     std::vector<uint32_t>& bucket_of_item, std::vector<size_t>& starts,
                     std::vector<Spread>& spread) {
  const size_t n = fps.size();
  bucket_of_item.resize(n);
  starts.assign((size_t{1} << top) + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t b = bucket_of(fps[i]);
    bucket_of_item[i] = b;
    ++starts[b + 1];
  }
  for (size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
  if (spread.capacity() < n) {
    // Advised before its first write, which the pages then take.
    std::vector<Spread>().swap(spread);
    spread.reserve(n);
    advise_huge_pages(spread.data(), n * sizeof(Spread));
  }
  spread.resize(n);
  std::vector<size_t> next(starts.begin(), starts.end() - 1);
  for (size_t i = 0; i < n; ++i) spread[next[bucket_of_item[i]]++] = {fps[i], i};
}

// The first occurrence of each fingerprint, in index order. A set of every fingerprint outgrows
// the caches on large inputs, where each lookup then misses; so above a few tens of thousands the
// fingerprints are first spread by their slot hash into cache-sized buckets (in index order, so
// each bucket meets a fingerprint's first occurrence first) and each bucket is searched with a
// set of its own.
std::vector<uint64_t> first_occurrences(std::span<const uint64_t> fps) {
  const size_t n = fps.size();
  std::vector<uint64_t> firsts;
  constexpr size_t kInCache = size_t{1} << 15;
  if (n <= kInCache || n > UINT32_MAX) {
    FingerprintSet seen(n);
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) seen.prefetch(fps[i + kAhead]);
      if (seen.insert(fps[i])) firsts.push_back(fps[i]);
    }
    return firsts;
  }
  // Buckets of about 4096 fingerprints, by the top bits of the set's slot hash (every copy of a
  // fingerprint lands in one bucket); each bucket's set takes its slots from the bits below.
  const int top = std::clamp(static_cast<int>(std::bit_width(n)) - 12, 1, 10);
  const uint64_t key = slot_keys().k2;
  std::vector<uint32_t> bucket_of;
  std::vector<size_t> starts;
  std::vector<Spread> spread;
  spread_in_order(
      fps, top,
      [key, top](uint64_t fp) {
        return static_cast<uint32_t>(mix(fp ^ key, 0x9e3779b97f4a7c15ull) >> (64 - top));
      },
      bucket_of, starts, spread);
  std::vector<uint32_t>().swap(bucket_of);
  // One bit per item: set at a fingerprint's first occurrence.
  std::vector<uint64_t> first_bits((n + 63) / 64, 0);
  FingerprintSet seen(0);
  for (size_t b = 0; b + 1 < starts.size(); ++b) {
    const size_t m = starts[b + 1] - starts[b];
    if (m == 0) continue;
    const Spread* members = spread.data() + starts[b];
    seen.reset(m);
    for (size_t j = 0; j < m; ++j) {
      if (seen.insert(members[j].fp)) {
        first_bits[members[j].index >> 6] |= uint64_t{1} << (members[j].index & 63);
      }
    }
  }
  size_t count = 0;
  for (uint64_t word : first_bits) count += static_cast<size_t>(std::popcount(word));
  firsts.reserve(count);
  for (size_t w = 0; w < first_bits.size(); ++w) {
    for (uint64_t rest = first_bits[w]; rest != 0; rest &= rest - 1) {
      firsts.push_back(fps[w * 64 + static_cast<size_t>(std::countr_zero(rest))]);
    }
  }
  return firsts;
}

// Bit masks of blocks that partition the 64 bit positions, each block holding about the same
// share of the fingerprints' variation. Any partition keeps the search below exact; a balanced
// one keeps its buckets small when the fingerprints vary in some bits far more than in others
// (a log of one pattern fixes many bits and leaves others to the varying numbers). The share
// of a bit is its entropy over a sample of the fingerprints.
using BitEntropy = std::array<double, 64>;

BitEntropy bit_entropy(std::span<const uint64_t> fps) {
  constexpr size_t kSample = 1 << 16;
  const size_t step = std::max<size_t>(1, fps.size() / kSample);
  // A histogram of each byte's values, eight increments per fingerprint instead of one per set
  // bit; the bit counts are read from it at the end. 8 KiB: the stack holds it.
  std::array<uint32_t, 8 * 256> bytes{};
  size_t sampled = 0;
  for (size_t i = 0; i < fps.size() && sampled < kSample; i += step, ++sampled) {
    const uint64_t fp = fps[i];
    for (int k = 0; k < 8; ++k) ++bytes[256 * k + ((fp >> (8 * k)) & 0xff)];
  }
  std::array<uint32_t, 64> ones{};
  for (int k = 0; k < 8; ++k) {
    for (unsigned v = 1; v < 256; ++v) {
      const uint32_t times = bytes[256 * k + v];
      for (unsigned rest = v; rest != 0; rest &= rest - 1) {
        ones[8 * k + std::countr_zero(rest)] += times;
      }
    }
  }
  BitEntropy entropy{};
  for (int b = 0; b < 64; ++b) {
    const double p = sampled == 0 ? 0.0 : static_cast<double>(ones[b]) / sampled;
    entropy[b] = p <= 0.0 || p >= 1.0 ? 0.0 : -(p * std::log2(p) + (1 - p) * std::log2(1 - p));
  }
  return entropy;
}

// The bits of `bits` dealt into `parts` masks, the most varying first, each to the part with
// the least entropy so far.
std::vector<uint64_t> balanced_split(uint64_t bits, const BitEntropy& entropy, int parts) {
  std::array<int, 64> order{};
  for (int b = 0; b < 64; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return entropy[a] > entropy[b]; });
  std::vector<uint64_t> masks(parts, 0);
  std::vector<double> share(parts, 0.0);
  for (int b : order) {
    if (((bits >> b) & 1) == 0) continue;
    int to = 0;
    for (int j = 1; j < parts; ++j) {
      if (share[j] < share[to] ||
          (share[j] == share[to] && std::popcount(masks[j]) < std::popcount(masks[to]))) {
        to = j;
      }
    }
    masks[to] |= uint64_t{1} << b;
    share[to] += entropy[b];
  }
  return masks;
}

std::vector<uint64_t> balanced_blocks(const BitEntropy& entropy, int blocks) {
  return balanced_split(~uint64_t{0}, entropy, blocks);
}

// Fingerprints sampled for grouping_blocks, and the fewest distinct fingerprints it is used
// for (its cost, about a millisecond, would outweigh what it saves below that).
constexpr size_t kGroupingSample = 512;
constexpr size_t kGroupingFrom = size_t{1} << 15;

// Blocks for the four tables, chosen on a sample of the fingerprints by the groups their values
// make. The comparisons of the walk are about the sizes of the groups of fingerprints sharing a
// block's value; on clustered fingerprints bits vary together, so blocks balanced by each bit's
// own variation can still leave some blocks with few distinct values (on a build log, one block
// took ten times the comparisons of another). Here the block whose values leave the largest
// groups (sum of squared group sizes over the sample; fewest bits on a tie) takes, bit by bit,
// the free bit that splits its groups most evenly. Any partition keeps the search exact.
std::vector<uint64_t> grouping_blocks(std::span<const uint64_t> fps, int blocks) {
  const size_t step = std::max<size_t>(1, fps.size() / kGroupingSample);
  std::vector<uint64_t> sample;
  for (size_t i = 0; i < fps.size() && sample.size() < kGroupingSample; i += step) {
    sample.push_back(fps[i]);
  }
  const size_t m = sample.size();
  std::vector<uint64_t> masks(blocks, 0);
  std::vector<uint64_t> cost(blocks, static_cast<uint64_t>(m) * m);
  // Per block: each sample member's group, and the sizes of the groups. A group of one adds 1
  // to the cost whatever the bits, so only larger groups are counted (by row).
  std::vector<std::vector<uint32_t>> group(blocks, std::vector<uint32_t>(m, 0));
  std::vector<std::vector<uint32_t>> sizes(blocks, std::vector<uint32_t>{static_cast<uint32_t>(m)});
  std::vector<uint32_t> ones, row_of, row_size, renumber, split_sizes;
  uint64_t free = ~uint64_t{0};
  while (free != 0) {
    int t = 0;
    for (int j = 1; j < blocks; ++j) {
      if (cost[j] > cost[t] ||
          (cost[j] == cost[t] && std::popcount(masks[j]) < std::popcount(masks[t]))) {
        t = j;
      }
    }
    const size_t groups = sizes[t].size();
    row_of.assign(groups, UINT32_MAX);
    row_size.clear();
    uint64_t singles = 0;
    for (size_t g = 0; g < groups; ++g) {
      if (sizes[t][g] < 2) {
        singles += sizes[t][g];
        continue;
      }
      row_of[g] = static_cast<uint32_t>(row_size.size());
      row_size.push_back(sizes[t][g]);
    }
    const size_t rows = row_size.size();
    // ones[b * rows + r]: members of row r with bit b set.
    ones.assign(64 * rows, 0);
    for (size_t i = 0; i < m; ++i) {
      const uint32_t r = row_of[group[t][i]];
      if (r == UINT32_MAX) continue;
      for (uint64_t rest = sample[i] & free; rest != 0; rest &= rest - 1) {
        ++ones[static_cast<size_t>(std::countr_zero(rest)) * rows + r];
      }
    }
    int best = std::countr_zero(free);
    uint64_t best_cost = UINT64_MAX;
    for (uint64_t rest = free; rest != 0; rest &= rest - 1) {
      const int b = std::countr_zero(rest);
      const uint32_t* of_bit = ones.data() + static_cast<size_t>(b) * rows;
      uint64_t c = singles;
      for (size_t r = 0; r < rows; ++r) {
        const uint64_t set = of_bit[r];
        const uint64_t unset = row_size[r] - set;
        c += set * set + unset * unset;
      }
      if (c < best_cost) {
        best_cost = c;
        best = b;
      }
    }
    masks[t] |= uint64_t{1} << best;
    free &= ~(uint64_t{1} << best);
    cost[t] = best_cost;
    // The groups split by the new bit, numbered again densely.
    renumber.assign(2 * groups, UINT32_MAX);
    split_sizes.clear();
    for (size_t i = 0; i < m; ++i) {
      const size_t key = 2 * static_cast<size_t>(group[t][i]) + ((sample[i] >> best) & 1);
      if (renumber[key] == UINT32_MAX) {
        renumber[key] = static_cast<uint32_t>(split_sizes.size());
        split_sizes.push_back(0);
      }
      group[t][i] = renumber[key];
      ++split_sizes[renumber[key]];
    }
    sizes[t].swap(split_sizes);
  }
  return masks;
}

// The walk over distinct fingerprints in index order, for threshold 3 or less, with one table
// per key mask: every fingerprint within the threshold of a candidate agrees with it on all the
// bits of at least one mask (the masks are chosen so, see key_masks), so a candidate is compared
// only with the accepted fingerprints filed under its own key in each table. A table's buckets
// may mix keys, which only adds comparisons. The buckets are runs of one array, each with room
// for every fingerprint that maps to it, so that a bucket is read as a stream and nothing is
// allocated per bucket. Index counts positions in that array.
//
// The walk goes on from fps[walk.next] with walk.accepted holding what the items before it
// accepted, so that another set of tables can take over where one stopped; it stops once it
// has made more than `budget` comparisons (true when it reached the end), or once it has
// accepted `limit` fingerprints (true: the rest cannot lower the count).
//
// On tables too large for the caches the candidates are taken in blocks (in_blocks: by size,
// or always, for tests). Each block's candidates are first compared with what was accepted
// before the block, table by table and bucket by bucket in the order of memory: a crowded
// bucket is then read once for all the block's candidates that meet it, and the reads go
// forward instead of jumping. Those left are then walked in index order against what the
// block itself accepts, kept beside the block's groups, and filed into the tables at the
// block's end, again in the order of memory. The comparisons are the same; what was a
// scattered read per candidate and table becomes a stream.
struct Walk {
  enum class Blocks { kBySize, kAlways };
  size_t next = 0;
  uint64_t limit = UINT64_MAX;
  Blocks in_blocks = Blocks::kBySize;
  std::vector<uint64_t> accepted;
};

// Sorts values keyed in their bits from 32 up (defined below, with the pair search).
void sort_local(std::vector<uint64_t>& values, std::vector<uint64_t>& scratch,
                std::vector<uint32_t>& counts, int bits);

// Candidates per block, and the filed entries (fingerprints times tables) from which the walk
// goes in blocks: below that the tables stay in the caches, where the plain walk is faster
// (the blocks' sorting and bookkeeping cost more than the misses they save: a tenth more at
// 180K fingerprints, a fifth less at 900K).
constexpr size_t kBlock = 16384;
constexpr size_t kBlocksFrom = size_t{1} << 21;

template <typename Index>
bool walk_indexed(const std::vector<uint64_t>& fps, uint32_t threshold,
                  const std::vector<uint64_t>& masks, uint64_t budget, Walk& walk) {
  const size_t tables = masks.size();
  // Slots for about 8 fingerprints each; 32 for four tables past the count where they could
  // take many small buckets (there the fingerprints are clustered, the near pairs having been
  // too many), so that the bucket bounds stay in the cache: a few more comparisons, fewer misses.
  const size_t per_slot = tables == 4 && fps.size() > kFewFingerprints ? 32 : 8;
  size_t table = 16;
  while (table * per_slot < fps.size() && table < (size_t{1} << 24)) table *= 2;
  const int shift = 64 - std::countr_zero(table);
  const uint64_t key = slot_keys().k2;
  auto slot = [&](uint64_t fp, size_t t) {
    return t * table +
           static_cast<size_t>(mix((fp & masks[t]) ^ key, 0x9e3779b97f4a7c15ull) >> shift);
  };
  struct Bucket {
    Index start;
    Index end;
  };
  // The buckets are spread over tables too large for the cache: the loops below fetch the
  // buckets of the fingerprints a few steps ahead.
  constexpr size_t kAhead = 16;
  const size_t bucket_count = tables * table + 1;
  std::unique_ptr<Bucket[]> buckets = std::make_unique_for_overwrite<Bucket[]>(bucket_count);
  advise_huge_pages(buckets.get(), bucket_count * sizeof(Bucket));
  std::fill_n(buckets.get(), bucket_count, Bucket{0, 0});
  // Room for the accepted fingerprints before walk.next and every one from it on.
  auto count_room = [&](const uint64_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) {
        for (size_t t = 0; t < tables; ++t)
          __builtin_prefetch(&buckets[slot(p[i + kAhead], t) + 1], 1);
      }
      for (size_t t = 0; t < tables; ++t) ++buckets[slot(p[i], t) + 1].start;
    }
  };
  count_room(walk.accepted.data(), walk.accepted.size());
  count_room(fps.data() + walk.next, fps.size() - walk.next);
  for (size_t i = 1; i < bucket_count; ++i) buckets[i].start += buckets[i - 1].start;
  for (size_t i = 0; i < bucket_count; ++i) buckets[i].end = buckets[i].start;
  const size_t room = walk.accepted.size() + (fps.size() - walk.next);
  std::unique_ptr<uint64_t[]> filed = std::make_unique_for_overwrite<uint64_t[]>(tables * room);
  advise_huge_pages(filed.get(), tables * room * sizeof(uint64_t));
  for (uint64_t fp : walk.accepted) {
    for (size_t t = 0; t < tables; ++t) filed[buckets[slot(fp, t)].end++] = fp;
  }
  const AnyWithin within = any_within_for(threshold);
  uint64_t compared = 0;
  if (walk.in_blocks == Walk::Blocks::kAlways || tables * room >= kBlocksFrom) {
    const int slot_bits = std::countr_zero(table);
    // Room for the largest block this walk takes.
    const size_t most = std::min(kBlock, fps.size() - walk.next);
    // Per table, the block's candidates still open, as (slot << 32) | position, by slot and
    // then position; a slot's run of them is a group, and group_starts[t] lists where each
    // begins, found once for the search and the filing.
    std::vector<std::vector<uint64_t>> order(tables);
    std::vector<std::vector<uint32_t>> group_starts(tables);
    std::vector<uint64_t> scratch;
    std::vector<uint32_t> counts;
    std::vector<uint8_t> near(most);
    // Per candidate and table, where its group starts in order[t]; what the block accepts into
    // a group is kept in kept[t] from there on, its count in kept_count[t] at the same place.
    std::vector<uint32_t> group_of(most * tables);
    std::vector<std::vector<uint64_t>> kept(tables, std::vector<uint64_t>(most));
    std::vector<std::vector<uint32_t>> kept_count(tables, std::vector<uint32_t>(most));
    for (size_t from = walk.next; from < fps.size();) {
      const size_t m = std::min(kBlock, fps.size() - from);
      const uint64_t* block = fps.data() + from;
      std::fill_n(near.begin(), m, 0);
      // A candidate found near leaves the later tables' groups.
      for (size_t t = 0; t < tables; ++t) {
        std::vector<uint64_t>& by_slot = order[t];
        std::vector<uint32_t>& starts = group_starts[t];
        by_slot.clear();
        starts.clear();
        for (size_t j = 0; j < m; ++j) {
          if (!near[j]) {
            by_slot.push_back((static_cast<uint64_t>(slot(block[j], t) - t * table) << 32) | j);
          }
        }
        sort_local(by_slot, scratch, counts, slot_bits);
        const Bucket* here = buckets.get() + t * table;
        for (size_t q = 0, end; q < by_slot.size(); q = end) {
          const uint64_t at = by_slot[q] >> 32;
          for (end = q + 1; end < by_slot.size() && (by_slot[end] >> 32) == at;) ++end;
          if (end + kAhead < by_slot.size()) {
            __builtin_prefetch(&here[by_slot[end + kAhead] >> 32]);
            __builtin_prefetch(&filed[here[by_slot[end + kAhead / 2] >> 32].start]);
          }
          starts.push_back(static_cast<uint32_t>(q));
          const Bucket& b = here[at];
          const size_t length = b.end - b.start;
          compared += (end - q) * length;
          kept_count[t][q] = 0;
          for (size_t r = q; r < end; ++r) {
            const size_t j = static_cast<uint32_t>(by_slot[r]);
            group_of[j * tables + t] = static_cast<uint32_t>(q);
            near[j] = within(block[j], filed.get() + b.start, length, threshold);
          }
        }
      }
      // Checked before the block's own walk: nothing of the block is filed or accepted yet, so
      // the tables that take over start from the block.
      if (compared > budget) {
        walk.next = from;
        return false;
      }
      for (size_t j = 0; j < m; ++j) {
        if (near[j]) continue;
        const uint64_t fp = block[j];
        bool found = false;
        for (size_t t = 0; t < tables && !found; ++t) {
          const uint32_t group = group_of[j * tables + t];
          const size_t length = kept_count[t][group];
          compared += length;
          found = within(fp, kept[t].data() + group, length, threshold);
        }
        if (found) continue;
        walk.accepted.push_back(fp);
        if (walk.accepted.size() >= walk.limit) {
          walk.next = fps.size();
          return true;
        }
        for (size_t t = 0; t < tables; ++t) {
          const uint32_t group = group_of[j * tables + t];
          kept[t][group + kept_count[t][group]++] = fp;
        }
      }
      for (size_t t = 0; t < tables; ++t) {
        const std::vector<uint64_t>& by_slot = order[t];
        const std::vector<uint32_t>& starts = group_starts[t];
        Bucket* here = buckets.get() + t * table;
        for (const uint32_t q : starts) {
          const uint32_t count = kept_count[t][q];
          if (count == 0) continue;
          Bucket& b = here[by_slot[q] >> 32];
          std::copy_n(kept[t].data() + q, count, filed.get() + b.end);
          b.end += count;
        }
      }
      from += m;
    }
    walk.next = fps.size();
    return true;
  }
  std::vector<Bucket*> mine(tables);
  for (size_t i = walk.next; i < fps.size(); ++i) {
    if (compared > budget) {
      walk.next = i;
      return false;
    }
    if (i + kAhead < fps.size()) {
      for (size_t t = 0; t < tables; ++t) __builtin_prefetch(&buckets[slot(fps[i + kAhead], t)], 1);
    }
    if (i + kAhead / 2 < fps.size()) {
      for (size_t t = 0; t < tables; ++t) {
        __builtin_prefetch(&filed[buckets[slot(fps[i + kAhead / 2], t)].start]);
      }
    }
    const uint64_t fp = fps[i];
    bool near = false;
    for (size_t t = 0; t < tables && !near; ++t) {
      mine[t] = &buckets[slot(fp, t)];
      const size_t length = mine[t]->end - mine[t]->start;
      compared += length;
      near = within(fp, filed.get() + mine[t]->start, length, threshold);
    }
    if (near) continue;
    walk.accepted.push_back(fp);
    if (walk.accepted.size() >= walk.limit) break;
    for (size_t t = 0; t < tables; ++t) filed[mine[t]->end++] = fp;
  }
  walk.next = fps.size();
  return true;
}

bool walk_tables(const std::vector<uint64_t>& fps, uint32_t threshold,
                 const std::vector<uint64_t>& masks, uint64_t budget, Walk& walk) {
  const size_t room = walk.accepted.size() + (fps.size() - walk.next);
  if (masks.size() * room <= UINT32_MAX) {
    return walk_indexed<uint32_t>(fps, threshold, masks, budget, walk);
  }
  return walk_indexed<uint64_t>(fps, threshold, masks, budget, walk);
}

// Key masks for threshold 3 or less. Up to 3 differing bits touch at most 3 of the blocks of a
// partition. Four tables: four blocks, one of which the differing bits leave alone, each block
// a key (on many fingerprints, blocks by how the fingerprints group). Ten tables: five blocks, two
// of which are left alone, each pair of blocks a key; keys about twice as long, so that buckets
// stay small as the count grows.
// Each pair of blocks as a key: (0, 1), (0, 2), ..., (1, 2), ...
std::vector<uint64_t> pair_masks(const std::vector<uint64_t>& blocks) {
  std::vector<uint64_t> masks;
  for (size_t a = 0; a < blocks.size(); ++a) {
    for (size_t b = a + 1; b < blocks.size(); ++b) masks.push_back(blocks[a] | blocks[b]);
  }
  return masks;
}

std::vector<uint64_t> key_masks(std::span<const uint64_t> fps, const BitEntropy& entropy,
                                int tables) {
  if (tables == 4) {
    return fps.size() >= kGroupingFrom ? grouping_blocks(fps, 4) : balanced_blocks(entropy, 4);
  }
  return pair_masks(balanced_blocks(entropy, 5));
}

// Sorts the values (a key in the bits from 32 up, `bits` of them, and a distinct position
// below) in place: least significant digit first over the key, so that equal keys keep the
// order of their positions. For the small lists of one spread bucket, which stay in the cache.
void sort_local(std::vector<uint64_t>& values, std::vector<uint64_t>& scratch,
                std::vector<uint32_t>& counts, int bits) {
  const size_t m = values.size();
  if (m <= 32) {
    for (size_t i = 1; i < m; ++i) {
      const uint64_t v = values[i];
      size_t j = i;
      for (; j > 0 && values[j - 1] > v; --j) values[j] = values[j - 1];
      values[j] = v;
    }
    return;
  }
  const int passes = (bits + 10) / 11;
  const int digit = (bits + passes - 1) / passes;
  const uint64_t digit_mask = (uint64_t{1} << digit) - 1;
  scratch.resize(m);
  for (int low = 32; low < 32 + bits; low += digit) {
    counts.assign((size_t{1} << digit) + 1, 0);
    for (uint64_t v : values) ++counts[((v >> low) & digit_mask) + 1];
    for (size_t d = 1; d < counts.size(); ++d) counts[d] += counts[d - 1];
    for (uint64_t v : values) scratch[counts[(v >> low) & digit_mask]++] = v;
    values.swap(scratch);
  }
}

// The pairs of distinct fingerprints at most `threshold` bits apart, as (later index << 32) |
// earlier index, each pair once, in any order. A key is two of the five blocks; a pair is taken
// under the first key both share, keys ordered as key_masks gives them. The fingerprints are
// spread by their first block's value (a keyed hash of it) into buckets small enough for the
// cache, one pass over the whole list per first block (four in all, read and written as
// streams); within a bucket, they are grouped by each key with that first block (a sort of the
// bucket's positions by a hash of the key) and compared within a group. False, with `pairs`
// unfinished, once there are more than `cap`, or more under the first keys than their share of
// it.
bool near_pairs(const std::vector<uint64_t>& fps, uint32_t threshold, const BitEntropy& entropy,
                const std::vector<uint64_t>& blocks, size_t cap, size_t whole_group,
                std::vector<uint64_t>& pairs) {
  const size_t n = fps.size();
  const size_t block_count = blocks.size();
  const std::vector<uint64_t> masks = pair_masks(blocks);
  // key_of[a][b]: the key of blocks a < b, in the order pair_masks gives them.
  std::vector<std::vector<size_t>> key_of(block_count, std::vector<size_t>(block_count, 0));
  for (size_t a = 0, key = 0; a < block_count; ++a) {
    for (size_t b = a + 1; b < block_count; ++b) key_of[a][b] = key++;
  }
  // A group larger than `whole_group` is searched in four passes instead of all its pairs: a
  // pair within the threshold that shares a key differs in at most 3 of the other bits, so it
  // also agrees on one of four parts of those (pigeonhole again), and is met among the members
  // that share the key and that part. Smaller groups are compared whole, which the vector scan
  // does faster than the passes' sorting up to groups of about a thousand.
  std::vector<std::vector<uint64_t>> parts(masks.size());
  for (size_t t = 0; t < masks.size(); ++t) parts[t] = balanced_split(~masks[t], entropy, 4);
  std::vector<uint64_t> by_part, part_scratch;
  std::vector<uint32_t> part_counts;
  std::vector<uint64_t> sub, sub_hits;
  std::vector<uint32_t> sub_position, sub_runs;
  const uint64_t seed = slot_keys().k2;
  auto key_hash = [seed](uint64_t bits_of_key) {
    return mix(bits_of_key ^ seed, 0x9e3779b97f4a7c15ull);
  };
  // Buckets of a few thousand fingerprints on average.
  const int top = std::clamp(static_cast<int>(std::bit_width(n)) - 8, 1, 10);
  std::vector<Spread> spread;
  std::vector<uint32_t> bucket_of;
  std::vector<size_t> starts;
  std::vector<uint64_t> local, local_scratch;
  std::vector<uint32_t> counts;
  std::vector<uint64_t> group, group_index, hits;
  const GroupScan scan = group_scan(threshold);

  // Compares the members of one group (all sharing key t, in index order) and keeps the pairs
  // first met under t. False once past the cap.
  auto search_group = [&](size_t t) {
    hits.clear();
    if (group.size() <= whole_group) {
      scan(group.data(), group.size(), threshold, hits, cap);
    } else {
      // Members grouped by a hash of their key and part, as the groups themselves are (a radix
      // sort, linear in the group, where a comparison sort was not): keys or parts that meet in
      // it only add comparisons.
      const int part_bits = std::min(32, static_cast<int>(std::bit_width(group.size())) + 2);
      for (size_t part = 0; part < parts[t].size() && hits.size() < cap; ++part) {
        const uint64_t sub_key = masks[t] | parts[t][part];
        by_part.resize(group.size());
        for (size_t p = 0; p < group.size(); ++p) {
          by_part[p] = ((key_hash(group[p] & sub_key) >> (64 - part_bits)) << 32) | p;
        }
        sort_local(by_part, part_scratch, part_counts, part_bits);
        // The members of every run of two or more, run after run, then each run compared.
        sub.clear();
        sub_position.clear();
        sub_runs.clear();
        for (size_t from = 0, to; from < by_part.size(); from = to) {
          const uint64_t value = by_part[from] >> 32;
          for (to = from + 1; to < by_part.size() && (by_part[to] >> 32) == value;) ++to;
          if (to - from < 2) continue;
          sub_runs.push_back(static_cast<uint32_t>(sub.size()));
          for (size_t q = from; q < to; ++q) {
            const uint32_t position = static_cast<uint32_t>(by_part[q]);
            sub.push_back(group[position]);
            sub_position.push_back(position);
          }
        }
        sub_runs.push_back(static_cast<uint32_t>(sub.size()));
        for (size_t r = 0; r + 1 < sub_runs.size(); ++r) {
          const uint32_t run = sub_runs[r];
          sub_hits.clear();
          scan(sub.data() + run, sub_runs[r + 1] - run, threshold, sub_hits, cap);
          for (uint64_t hit : sub_hits) {
            const uint32_t a = sub_position[run + (hit >> 32)];
            const uint32_t b = sub_position[run + static_cast<uint32_t>(hit)];
            const uint64_t differ = group[a] ^ group[b];
            // Taken under the first part both share.
            size_t first = 0;
            while ((differ & parts[t][first]) != 0) ++first;
            if (first != part) continue;
            hits.push_back((uint64_t{a} << 32) | b);
            if (hits.size() >= cap) break;
          }
          if (hits.size() >= cap || sub_hits.size() >= cap) {
            hits.resize(cap);
            break;
          }
        }
      }
    }
    if (hits.size() >= cap) return false;
    for (uint64_t hit : hits) {
      const size_t a = static_cast<size_t>(hit >> 32);
      const size_t b = static_cast<uint32_t>(hit);
      const uint64_t differ = group[a] ^ group[b];
      if ((differ & masks[t]) != 0) continue;  // met through the hash, not the key
      size_t first = 0;
      while ((differ & masks[first]) != 0) ++first;
      if (first != t) continue;
      if (pairs.size() == cap) return false;
      pairs.push_back((group_index[b] << 32) | group_index[a]);
    }
    return true;
  };

  // Pairs met at a pace that would pass the cap over all the keys give the search up early (the
  // tables are faster on such dense fingerprints): checked once a thirty-second of a spread is
  // done.
  auto too_many = [&](double keys_done) {
    return static_cast<double>(pairs.size()) * static_cast<double>(masks.size()) >
           static_cast<double>(cap) * keys_done;
  };
  size_t keys_done = 0;
  for (size_t f = 0; f + 1 < block_count; ++f) {
    const size_t keys_here = block_count - 1 - f;
    spread_in_order(
        fps, top,
        [&](uint64_t fp) { return static_cast<uint32_t>(key_hash(fp & blocks[f]) >> (64 - top)); },
        bucket_of, starts, spread);
    for (size_t b = 0; b + 1 < starts.size(); ++b) {
      const Spread* members = spread.data() + starts[b];
      const size_t m = starts[b + 1] - starts[b];
      if (m < 2) continue;
      // Hashes of this many bits keep unrelated keys apart within the bucket; keys that meet
      // there only add comparisons. Up to a few thousand members, one counting pass of 11 bits
      // (about two members a value) costs less than the second pass that more bits would take
      // (a tenth of the search on the 4M-line access log, for 8% more comparisons).
      const int bits = std::min(m <= 4096 ? 11 : 32, static_cast<int>(std::bit_width(m)) + 2);
      for (size_t g = f + 1; g < block_count; ++g) {
        const size_t t = key_of[f][g];
        local.resize(m);
        for (size_t j = 0; j < m; ++j) {
          local[j] = ((key_hash(members[j].fp & masks[t]) >> (64 - bits)) << 32) | j;
        }
        sort_local(local, local_scratch, counts, bits);
        for (size_t start = 0, end; start < m; start = end) {
          const uint64_t key = local[start] >> 32;
          for (end = start + 1; end < m && (local[end] >> 32) == key;) ++end;
          if (end - start < 2) continue;
          group.clear();
          group_index.clear();
          for (size_t q = start; q < end; ++q) {
            const Spread& member = members[static_cast<uint32_t>(local[q])];
            group.push_back(member.fp);
            group_index.push_back(member.index);
          }
          if (!search_group(t)) return false;
        }
      }
      const size_t seen = starts[b + 1];
      if (seen >= n / 32 && too_many(static_cast<double>(keys_done) +
                                     static_cast<double>(keys_here) * static_cast<double>(seen) /
                                         static_cast<double>(n))) {
        return false;
      }
    }
    keys_done += keys_here;
  }
  return true;
}

// The near-duplicate count from the near pairs: in index order, a fingerprint is dropped when
// one of its earlier partners was kept, which is the walk over accepted fingerprints exactly.
uint64_t count_from_pairs(size_t n, std::vector<uint64_t>& pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint8_t> dropped(n, 0);
  uint64_t drops = 0;
  for (uint64_t pair : pairs) {
    const uint32_t later = static_cast<uint32_t>(pair >> 32);
    const uint32_t earlier = static_cast<uint32_t>(pair);
    if (!dropped[later] && !dropped[earlier]) {
      dropped[later] = 1;
      ++drops;
    }
  }
  return n - drops;
}

// The distinct count, or `limit` when it reaches that: the accepted fingerprints only grow, so
// the walk ends at the limit-th one.
uint64_t count_unique(std::span<const uint64_t> fps, uint32_t threshold, NearIndex index,
                      uint64_t limit, bool in_blocks) {
  if (limit == 0) return 0;
  if (threshold >= 4) {
    const AnyWithin within = any_within_for(threshold);
    std::vector<uint64_t> accepted;
    for (size_t i = 0; i < fps.size() && accepted.size() < limit; ++i) {
      if (!within(fps[i], accepted.data(), accepted.size(), threshold)) {
        accepted.push_back(fps[i]);
      }
    }
    return accepted.size();
  }
  // A fingerprint seen before is near: either it was accepted, or it is within the threshold
  // of an accepted one. Only first occurrences are searched.
  std::vector<uint64_t> firsts = first_occurrences(fps);
  // How much each bit varies, for balancing the key blocks of whichever search runs.
  const BitEntropy entropy = bit_entropy(firsts);
  if (index == NearIndex::kChosen) {
    index = firsts.size() <= kFewFingerprints ? NearIndex::kFourTables : NearIndex::kPairs;
  }
  if ((index == NearIndex::kPairs || index == NearIndex::kPairsInParts) &&
      firsts.size() <= UINT32_MAX) {
    // Near pairs are few on ordinary input; past a bound (dense clusters of fingerprints) the
    // tables below take over, whose memory does not grow with the pairs.
    std::vector<uint64_t> pairs;
    const size_t whole_group = index == NearIndex::kPairs ? 1024 : 2;
    const bool found = near_pairs(firsts, threshold, entropy, balanced_blocks(entropy, 5),
                                  firsts.size() + 1024, whole_group, pairs);
    if (found) {
      return std::min<uint64_t>(count_from_pairs(firsts.size(), pairs), limit);
    }
    index = NearIndex::kFourThenTen;
  }
  Walk walk;
  walk.limit = limit;
  if (in_blocks) walk.in_blocks = Walk::Blocks::kAlways;
  walk.accepted.reserve(firsts.size());
  if (index == NearIndex::kFourThenTen || index == NearIndex::kFourThenTenSoon) {
    // Four tables suit fingerprints with many near pairs (most candidates meet an accepted one
    // in a small bucket); once their buckets have grown crowded, ten tables with longer keys go
    // on from there.
    const uint64_t budget = index == NearIndex::kFourThenTenSoon
                                ? firsts.size() / 2
                                : kWalkComparisons * static_cast<uint64_t>(firsts.size());
    if (walk_tables(firsts, threshold, key_masks(firsts, entropy, 4), budget, walk)) {
      return walk.accepted.size();
    }
    index = NearIndex::kTenTables;
  }
  walk_tables(firsts, threshold,
              key_masks(firsts, entropy, index == NearIndex::kFourTables ? 4 : 10), UINT64_MAX,
              walk);
  return walk.accepted.size();
}

}  // namespace

uint64_t count_unique_fingerprints(std::span<const uint64_t> fps, uint32_t threshold) {
  return count_unique(fps, threshold, NearIndex::kChosen, UINT64_MAX, false);
}

uint64_t count_unique_fingerprints_up_to(std::span<const uint64_t> fps, uint32_t threshold,
                                         uint64_t limit) {
  return count_unique(fps, threshold, NearIndex::kChosen, limit, false);
}

namespace internal {

uint64_t count_unique_fingerprints_by(std::span<const uint64_t> fps, uint32_t threshold,
                                      NearIndex index, uint64_t limit, bool in_blocks) {
  return count_unique(fps, threshold, index, limit, in_blocks);
}

}  // namespace internal

uint64_t count_unique_simhash(std::span<const std::string_view> items, uint32_t threshold) {
  std::vector<uint64_t> fps;
  fps.reserve(items.size());
  sizer_internal::LoweredItem lowered;
  std::vector<uint32_t> offsets;
  for (std::string_view item : items) {
    std::string_view l = lowered.lower(item);
    fps.push_back(sizer_internal::simhash_lowered(l, lowered.ascii(), offsets));
  }
  return count_unique_fingerprints(fps, threshold);
}

uint64_t count_unique_simhash_below(std::span<const std::string_view> items, uint32_t threshold,
                                    uint64_t limit) {
  const AnyWithin within = any_within_for(threshold);
  std::vector<uint64_t> accepted;
  sizer_internal::LoweredItem lowered;
  std::vector<uint32_t> offsets;
  for (std::string_view item : items) {
    if (accepted.size() >= limit) break;
    std::string_view l = lowered.lower(item);
    const uint64_t fp = sizer_internal::simhash_lowered(l, lowered.ascii(), offsets);
    if (!within(fp, accepted.data(), accepted.size(), threshold)) accepted.push_back(fp);
  }
  return std::min<uint64_t>(accepted.size(), limit);
}

}  // namespace wisp
