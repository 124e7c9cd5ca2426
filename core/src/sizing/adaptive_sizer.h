// Adaptive sizer: how many of n items are worth keeping, judged from the items' own texts.
//
// Counts the items that stay distinct once near-duplicates (64-bit simhash fingerprints at
// most 3 bits apart) are merged, finds where the stream of new word pairs levels off (the knee
// of the cumulative curve), scales by the caller's bias, clamps to the caller's minimum and
// maximum, and raises the answer a little when the kept head compresses very differently from
// the whole. The smart crusher, the log compressor and the search compressor ask it for their
// item budgets.
//
// Pure functions; thread-safe. Nothing here fails for any input: a zlib failure (which an
// in-memory stream cannot have) ends the call with an InternalFailure ("in-memory write" or
// "flush"). Time is linear in the item text, apart from the near-duplicate search. That search
// is exact: 3 differing bits leave one of four blocks of bits, or two of five, untouched
// (pigeonhole; the blocks are balanced by how much each bit varies), so only fingerprints that
// share such a key are compared: up to 32768 distinct fingerprints item by item against the
// accepted ones in four one-block tables, above that by finding the near pairs under the ten
// pairs of five blocks, group by group (streams of sorted keys), and walking them in item
// order. Near-linear on
// ordinary and clustered fingerprints (a log of one pattern with varying numbers: see
// bench/side_scaling.py). Worst case: fingerprints made to agree on nearly all bits while
// staying apart fill a few groups; a group of more than a thousand is searched in four parts
// of its remaining bits (pigeonhole again), which divides its comparisons by about how many
// values those parts take, but they can still grow with the square of the distinct count. The
// pairs kept stay within 4 per fingerprint: past that the search goes item by item through ten
// tables, whose time is at most the distinct count times the accepted count.
#ifndef WISP_TRANSFORMS_ADAPTIVE_SIZER_H_
#define WISP_TRANSFORMS_ADAPTIVE_SIZER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/saturating.h"

namespace wisp {

// The number of items worth keeping; `max_k` absent means the item count.
uint64_t compute_optimal_k(std::span<const std::string_view> items, uint64_t min_k,
                           std::optional<uint64_t> max_k, double bias);

// 64-bit hash of a byte string, used for shingles and words (not keyed: a fingerprint).
uint64_t word_hash(std::string_view bytes);

// Fingerprint over the overlapping 4-character shingles of the lower-cased text.
uint64_t simhash64(std::string_view text);

// Items left after merging each item into an earlier accepted one at most `threshold` bits away.
uint64_t count_unique_simhash(std::span<const std::string_view> items, uint32_t threshold);

// As count_unique_simhash, over fingerprints already taken.
uint64_t count_unique_fingerprints(std::span<const uint64_t> fingerprints, uint32_t threshold);

namespace internal {
// The ways of the near-duplicate search: chosen by the count of distinct fingerprints, four or
// ten key tables searched item by item, or the near pairs found key by key (ten tables past a
// bound on the pairs), with every group of three or more searched in parts as only large ones
// are by default.
enum class NearIndex { kChosen, kFourTables, kTenTables, kPairs, kPairsInParts };

// count_unique_fingerprints by a given way, so that tests can compare every way with a
// brute-force count at any size.
uint64_t count_unique_fingerprints_by(std::span<const uint64_t> fps, uint32_t threshold,
                                      NearIndex index);
}  // namespace internal

// After each item, the number of distinct consecutive word pairs seen so far.
std::vector<uint64_t> bigram_curve(std::span<const std::string_view> items);

// k, raised by a fifth (capped at `max`) when the head of k items compresses differently from
// the whole by more than `threshold`.
uint64_t validate_k_by_compression(std::span<const std::string_view> items, uint64_t k,
                                   uint64_t max, double threshold);

// Length of the complete zlib stream (level 1) of the bytes.
uint64_t deflate_size(std::string_view bytes);

// deflate_size and length of the items joined with line feeds, and of the first `head_items`
// of them so joined (size 0 for an empty head), from one pass over the items.
struct JoinedDeflateSizes {
  uint64_t full_size = 0;
  uint64_t full_length = 0;
  uint64_t head_size = 0;
  uint64_t head_length = 0;
};
JoinedDeflateSizes joined_deflate_sizes(std::span<const std::string_view> items, size_t head_items);

}  // namespace wisp

#endif  // WISP_TRANSFORMS_ADAPTIVE_SIZER_H_
