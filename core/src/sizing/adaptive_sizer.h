// Adaptive sizer: how many of n items are worth keeping, judged from the items' own texts.
//
// Counts the items that stay distinct once near-duplicates (64-bit simhash fingerprints at
// most 3 bits apart) are merged, finds where the stream of new word pairs levels off (the knee
// of the cumulative curve), scales by the caller's bias, clamps to the caller's minimum and
// maximum, and raises the answer a little when the kept head compresses very differently from
// the whole. The smart crusher, the log compressor and the search compressor ask it for their
// item budgets. Its pieces have headers of their own: fingerprints.h, near_duplicates.h,
// word_pairs.h and deflate_size.h.
//
// Pure functions; thread-safe. Nothing here fails for any input: a zlib failure (which an
// in-memory stream cannot have) ends the call with an InternalFailure ("in-memory write" or
// "flush"). Time is linear in the item text, apart from the near-duplicate search
// (near_duplicates.h).
#ifndef WISP_TRANSFORMS_ADAPTIVE_SIZER_H_
#define WISP_TRANSFORMS_ADAPTIVE_SIZER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sizing/deflate_size.h"
#include "sizing/fingerprints.h"
#include "sizing/near_duplicates.h"
#include "sizing/word_pairs.h"
#include "util/saturating.h"

namespace wisp {

// The number of items worth keeping; `max_k` absent means the item count.
uint64_t compute_optimal_k(std::span<const std::string_view> items, uint64_t min_k,
                           std::optional<uint64_t> max_k, double bias);

// k, raised by a fifth (capped at `max`) when the head of k items compresses differently from
// the whole by more than `threshold`.
uint64_t validate_k_by_compression(std::span<const std::string_view> items, uint64_t k,
                                   uint64_t max, double threshold);

}  // namespace wisp

#endif  // WISP_TRANSFORMS_ADAPTIVE_SIZER_H_
