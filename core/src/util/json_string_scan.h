// Word-at-a-time scan over the plain bytes of a JSON string, shared by the JSON reader and the
// writer (util/json_reader.cc, util/pyjson.cc).
//
// Inline because it is the inner loop of both. Pure; thread-safe; never fails.
#ifndef WISP_UTIL_JSON_STRING_SCAN_H_
#define WISP_UTIL_JSON_STRING_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wisp::json_scan {

// The high bit of each byte of the word `x` that is a control byte (below 0x20), a quote or a
// backslash, or (with kStopNonAscii) 0x80 or above, or (with kStopDel) 0x7F. Borrows only run
// upwards, so the lowest flagged byte is exact; bytes above it may be flagged falsely.
template <bool kStopNonAscii, bool kStopDel>
[[gnu::always_inline]] inline uint64_t stop_mask(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t m = ((x - 0x20 * kOnes) & ~x & kHigh)  // bytes below 0x20
               | has_zero(x ^ (0x22 * kOnes)) | has_zero(x ^ (0x5C * kOnes));
  if constexpr (kStopNonAscii) m |= x & kHigh;
  if constexpr (kStopDel) m |= has_zero(x ^ (0x7F * kOnes));
  return m;
}

#if defined(__SSE2__)
// stop_mask for the 16 bytes at p, bit i for byte i; exact for every byte.
template <bool kStopNonAscii, bool kStopDel>
[[gnu::always_inline]] inline unsigned stop_bits16(const void* p) {
  const __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(p));
  __m128i m =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (kStopNonAscii) {
    // Signed: below 0x20, and 0x80 and above, in one compare.
    m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  } else {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));  // v <= 0x1F
  }
  if constexpr (kStopDel) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The 1 to 7 bytes at p as one word, zeros above: two overlapping loads instead of a byte
// loop.
template <class Byte>
[[gnu::always_inline]] inline uint64_t load_under_eight(const Byte* p, size_t n) {
  const Byte* end = p + n;
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, end - 4, 4);
    return lo | (uint64_t{hi} << (8 * (n - 4)));
  }
  if (n >= 2) {
    uint16_t lo, hi;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, end - 2, 2);
    return lo | (uint64_t{hi} << (8 * (n - 2)));
  }
  return static_cast<unsigned char>(p[0]);
}

// Skips, eight bytes at a time, bytes that stop_mask does not flag. Stops at or before the
// first flagged byte, or fewer than eight bytes before `end`: the caller goes on byte by byte.
// `Byte` is char or unsigned char.
template <bool kStopNonAscii, bool kStopDel, class Byte>
inline const Byte* skip_plain(const Byte* p, const Byte* end) {
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t m = stop_mask<kStopNonAscii, kStopDel>(x);
    if (m != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return p + (__builtin_ctzll(m) >> 3);
#else
      return p;
#endif
    }
    p += 8;
  }
  return p;
}

// The first byte in [p, end) that skip_plain would stop at, or `end`, for fewer than eight
// bytes: they are read as one word instead of one at a time.
template <bool kStopNonAscii, bool kStopDel, class Byte>
inline const Byte* find_stop_short(const Byte* p, const Byte* end) {
  const size_t n = static_cast<size_t>(end - p);
  if (n == 0) return end;
  // The zeros above the text are flagged too and masked off.
  const uint64_t m =
      stop_mask<kStopNonAscii, kStopDel>(load_under_eight(p, n)) & ((uint64_t{1} << (8 * n)) - 1);
  if (m == 0) return end;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return p + (__builtin_ctzll(m) >> 3);
#else
  while (p < end) {  // big-endian: the word's byte order differs; plain scan
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x22 || c == 0x5C || (kStopNonAscii && c >= 0x80) ||
        (kStopDel && c == 0x7F))
      break;
    ++p;
  }
  return p;
#endif
}

}  // namespace wisp::json_scan

#endif  // WISP_UTIL_JSON_STRING_SCAN_H_
