// Word-at-a-time scan over the plain bytes of a JSON string, shared by the JSON reader and the
// writer (util/json_reader.cc, util/pyjson.cc).
//
// Inline because it is the inner loop of both. Pure; thread-safe; never fails.
#ifndef WISP_UTIL_JSON_STRING_SCAN_H_
#define WISP_UTIL_JSON_STRING_SCAN_H_

#include <cstdint>
#include <cstring>

namespace wisp::json_scan {

// Skips, eight bytes at a time, bytes that are not a control byte (below 0x20), a quote or a
// backslash, nor (with kStopNonAscii) a byte of 0x80 or above, nor (with kStopDel) 0x7F.
// Stops at or before the first such byte, or fewer than eight bytes before `end`: the caller
// goes on byte by byte. `Byte` is char or unsigned char.
template <bool kStopNonAscii, bool kStopDel, class Byte>
inline const Byte* skip_plain(const Byte* p, const Byte* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t m = ((x - 0x20 * kOnes) & ~x & kHigh)  // bytes below 0x20
                 | has_zero(x ^ (0x22 * kOnes)) | has_zero(x ^ (0x5C * kOnes));
    if constexpr (kStopNonAscii) m |= x & kHigh;
    if constexpr (kStopDel) m |= has_zero(x ^ (0x7F * kOnes));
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

}  // namespace wisp::json_scan

#endif  // WISP_UTIL_JSON_STRING_SCAN_H_
