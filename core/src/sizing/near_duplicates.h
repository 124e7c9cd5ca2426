// Near-duplicate counting: how many items stay distinct once each is merged into an earlier
// accepted one whose fingerprint is at most `threshold` bits away.
//
// The search is exact: 3 differing bits leave one of four blocks of bits, or two of five,
// untouched (pigeonhole; the blocks are balanced by how much each bit varies, or for the four
// tables on many fingerprints, chosen by how a sample of them groups under each block), so only
// fingerprints that share such a key are compared: up to 32768 distinct fingerprints item by
// item against the accepted ones in four one-block tables, above that by finding the near pairs
// under the ten pairs of five blocks, group by group (streams of sorted keys), and walking them
// in item order. Near-linear on ordinary and clustered fingerprints (a log of one pattern with
// varying numbers: see bench/side_scaling.py). Worst case: fingerprints made to agree on nearly
// all bits while staying apart fill a few groups; a group of more than a thousand is searched in
// four parts of its remaining bits (pigeonhole again), which divides its comparisons by about
// how many values those parts take, but they can still grow with the square of the distinct
// count. The pairs kept stay within 1 per fingerprint (and the first keys within their share of
// that): past that, as on the dense clusters of a build log, the search goes item by item
// through four tables, and through ten with longer keys once the four have made 2048
// comparisons per fingerprint; their time is at most the distinct count times the accepted
// count. On a build log the groups under each block's values grow with the input: each
// accepted line meets about 250 others at 10 MB and 1,100 at 50 MB (so that walk stays
// quadratic there, with a small constant). On tables larger than the caches the walk takes its
// candidates in blocks, so that each crowded bucket is read once per block as a stream rather
// than once per candidate at a scattered place; the comparisons stay the same.
//
// Pure functions; thread-safe. Nothing fails.
#ifndef WISP_SIZING_NEAR_DUPLICATES_H_
#define WISP_SIZING_NEAR_DUPLICATES_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace wisp {

// Items left after merging each item into an earlier accepted one at most `threshold` bits away.
uint64_t count_unique_simhash(std::span<const std::string_view> items, uint32_t threshold);

// min(count_unique_simhash(items, threshold), limit), from the shortest prefix that settles it:
// the walk stops at the limit-th distinct item. Compares each item with up to limit - 1
// others, so meant for small limits.
uint64_t count_unique_simhash_below(std::span<const std::string_view> items, uint32_t threshold,
                                    uint64_t limit);

// As count_unique_simhash, over fingerprints already taken.
uint64_t count_unique_fingerprints(std::span<const uint64_t> fingerprints, uint32_t threshold);

// min(count_unique_fingerprints(fingerprints, threshold), limit), for callers whose answer is
// the same for every count from the limit on: the walk item by item ends at the limit-th
// distinct fingerprint (the search by near pairs, where it runs, is made in full).
uint64_t count_unique_fingerprints_up_to(std::span<const uint64_t> fingerprints, uint32_t threshold,
                                         uint64_t limit);

namespace internal {
// The ways of the near-duplicate search: chosen by the count of distinct fingerprints, four or
// ten key tables searched item by item, or the near pairs found key by key (ten tables past a
// bound on the pairs), with every group of three or more searched in parts as only large ones
// are by default.
enum class NearIndex {
  kChosen,
  kFourTables,
  kTenTables,
  kPairs,
  kPairsInParts,
  kFourThenTen,
  kFourThenTenSoon
};

// count_unique_fingerprints_up_to by a given way, so that tests can compare every way with a
// brute-force count at any size. With `in_blocks`, the item-by-item search takes its
// candidates in blocks at any size, as it does by default on large tables.
uint64_t count_unique_fingerprints_by(std::span<const uint64_t> fps, uint32_t threshold,
                                      NearIndex index, uint64_t limit = UINT64_MAX,
                                      bool in_blocks = false);
}  // namespace internal

}  // namespace wisp

#endif  // WISP_SIZING_NEAR_DUPLICATES_H_
