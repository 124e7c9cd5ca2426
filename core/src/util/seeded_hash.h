// Keyed hash for hash containers whose keys come from outside text.
//
// SipHash-1-3 under a 128-bit key drawn once per process from the system's random source, so
// an adversary who chooses keys (JSON object keys, CCR keys) cannot aim them at one bucket.
// Values differ between processes: never persist them or use them as fingerprints.
// Thread-safe (the key is set up behind a one-time initialisation).
#ifndef WISP_UTIL_SEEDED_HASH_H_
#define WISP_UTIL_SEEDED_HASH_H_

#include <cstdint>
#include <string_view>

#include "util/siphash.h"

namespace wisp {

// SipHash-1-3 of `data` under this process's random key.
uint64_t seeded_hash(std::string_view data);

// Hasher for unordered containers keyed by std::string / std::string_view.
struct SeededHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(seeded_hash(s)); }
};

}  // namespace wisp

#endif  // WISP_UTIL_SEEDED_HASH_H_
