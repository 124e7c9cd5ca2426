// Byte equality of short texts without a library call.
//
// Table cells, keys and member names are mostly a few bytes to a few dozen, where a call to
// memcmp costs more than the comparison: up to 64 bytes (or a lower bound a caller sets) are
// compared as a few words read from both ends, overlapping in the middle; longer texts by
// memcmp. Pure functions: thread-safe;
// never fail.
#ifndef WISP_UTIL_SHORT_EQUAL_H_
#define WISP_UTIL_SHORT_EQUAL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wisp {

namespace internal {

// Byte equality of two texts of n bytes, Half < n <= 2 * Half: the first and the last Half
// bytes together cover every byte.
template <size_t Half>
[[gnu::always_inline]] inline bool same_ends(const char* p, const char* q, size_t n) {
  uint64_t x[Half / 4], y[Half / 4];
  std::memcpy(x, p, Half);
  std::memcpy(y, q, Half);
  std::memcpy(x + Half / 8, p + n - Half, Half);
  std::memcpy(y + Half / 8, q + n - Half, Half);
  uint64_t d = 0;
  for (size_t i = 0; i < Half / 4; ++i) d |= x[i] ^ y[i];
  return d == 0;
}

// The same for sizeof(W) <= n <= 2 * sizeof(W), one word from each end.
template <typename W>
[[gnu::always_inline]] inline bool same_word_ends(const char* p, const char* q, size_t n) {
  // Four scalars, not arrays: arrays can make the compiler pass the words through memory.
  W p0, p1, q0, q1;
  std::memcpy(&p0, p, sizeof(W));
  std::memcpy(&q0, q, sizeof(W));
  std::memcpy(&p1, p + n - sizeof(W), sizeof(W));
  std::memcpy(&q1, q + n - sizeof(W), sizeof(W));
  return ((p0 ^ q0) | (p1 ^ q1)) == 0;
}

}  // namespace internal

// Whether the n bytes at p and at q are equal. Texts longer than kInline bytes (16, 32 or 64)
// go to memcmp: a caller on a tight loop keeps its code small with a lower bound.
template <size_t kInline = 64>
[[gnu::always_inline]] inline bool same_bytes(const char* p, const char* q, size_t n) {
  static_assert(kInline == 16 || kInline == 32 || kInline == 64);
  using internal::same_ends;
  using internal::same_word_ends;
  if (n >= 8 && n <= 16) return same_word_ends<uint64_t>(p, q, n);
  if (n < 8) {
    // Two overlapping loads from each end instead of a loop of one branch per byte.
    if (n >= 4) return same_word_ends<uint32_t>(p, q, n);
    if (n >= 2) return same_word_ends<uint16_t>(p, q, n);
    return n == 0 || p[0] == q[0];
  }
  if (kInline >= 32 && n <= 32) return same_ends<16>(p, q, n);
  // URLs, e-mail addresses and ids.
  if (kInline >= 64 && n <= 64) return same_ends<32>(p, q, n);
  return std::memcmp(p, q, n) == 0;
}

// Byte equality of two texts.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  return same_bytes(a.data(), b.data(), n);
}

}  // namespace wisp

#endif  // WISP_UTIL_SHORT_EQUAL_H_
