// The SipHash-1-3 rounds, shared by util/siphash.cc and util/seeded_hash.cc.
//
// Inline so that the one-shot hash compiles straight into its callers: the seeded hash sits
// on the hot path of hash containers (duplicate keys in the JSON reader). Use siphash.h or
// seeded_hash.h instead of this header anywhere else. Pure functions; thread-safe; never fail.
#ifndef WISP_UTIL_SIPHASH_ROUNDS_H_
#define WISP_UTIL_SIPHASH_ROUNDS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wisp::sip {

inline constexpr uint64_t kInit0 = 0x736f6d6570736575ull;
inline constexpr uint64_t kInit1 = 0x646f72616e646f6dull;
inline constexpr uint64_t kInit2 = 0x6c7967656e657261ull;
inline constexpr uint64_t kInit3 = 0x7465646279746573ull;

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

// One message word.
inline void block(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3, uint64_t m) {
  v3 ^= m;
  round(v0, v1, v2, v3);
  v0 ^= m;
}

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The last word `b` (the length byte over the pending tail bytes) and the finalisation rounds.
inline uint64_t finish(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t b) {
  block(v0, v1, v2, v3, b);
  v2 ^= 0xff;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// SipHash-1-3 of `data` under the 128-bit key (k0, k1), in one pass.
inline uint64_t hash13(uint64_t k0, uint64_t k1, std::string_view data) {
  uint64_t v0 = kInit0 ^ k0;
  uint64_t v1 = kInit1 ^ k1;
  uint64_t v2 = kInit2 ^ k0;
  uint64_t v3 = kInit3 ^ k1;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  const size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) block(v0, v1, v2, v3, load_le64(p + i));
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t i = whole; i < n; ++i) b |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  return finish(v0, v1, v2, v3, b);
}

}  // namespace wisp::sip

#endif  // WISP_UTIL_SIPHASH_ROUNDS_H_
