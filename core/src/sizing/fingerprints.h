// Fingerprints of item texts: a fast 64-bit hash of bytes, and the simhash over a text's
// overlapping 4-character shingles (lower-cased), where near-identical texts differ in few
// bits. The shingle tallies run eight hashes at a time, with an AVX-512 kernel where the
// processor has one (chosen at run time).
//
// Pure functions; thread-safe. Nothing fails.
#ifndef WISP_SIZING_FINGERPRINTS_H_
#define WISP_SIZING_FINGERPRINTS_H_

#include <cstdint>
#include <string_view>

namespace wisp {

// 64-bit hash of a byte string, used for shingles and words (not keyed: a fingerprint).
uint64_t word_hash(std::string_view bytes);

// Fingerprint over the overlapping 4-character shingles of the lower-cased text.
uint64_t simhash64(std::string_view text);

}  // namespace wisp

#endif  // WISP_SIZING_FINGERPRINTS_H_
