#include "sizing/fingerprints.h"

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
#include "util/utf8.h"

namespace wisp {
namespace {

using sizer_internal::kSeed0;
using sizer_internal::kSeed1;
using sizer_internal::load32;
using sizer_internal::load64;
using sizer_internal::LoweredItem;
using sizer_internal::mix;
using sizer_internal::word_hash_finish;

// Bit-sliced tallies of the shingle hashes: plane j holds bit j of all 64 per-bit counts, so a
// hash is added with a few word operations instead of 64 counter updates, and eight hashes at
// a time through a carry-save adder tree. Bit b of the fingerprint is set when more hashes
// have it set than clear.
class BitTally {
 public:
  BitTally() { planes_[0] = planes_[1] = planes_[2] = 0; }

  // Adds the word hashes of the `count` 4-byte windows starting at p; the same as
  // add(word_hash(window)) for each, with the hash's 4-byte case written out.
  void add_ascii_shingles(const unsigned char* p, size_t count) {
    uint64_t ones = planes_[0], twos = planes_[1], fours = planes_[2];
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      uint64_t twos_a, twos_b, fours_a, fours_b, eights;
      add3(ones, twos_a, ones, hash4(p + i), hash4(p + i + 1));
      add3(ones, twos_b, ones, hash4(p + i + 2), hash4(p + i + 3));
      add3(twos, fours_a, twos, twos_a, twos_b);
      add3(ones, twos_a, ones, hash4(p + i + 4), hash4(p + i + 5));
      add3(ones, twos_b, ones, hash4(p + i + 6), hash4(p + i + 7));
      add3(twos, fours_b, twos, twos_a, twos_b);
      add3(fours, eights, fours, fours_a, fours_b);
      carry(3, eights);
    }
    planes_[0] = ones, planes_[1] = twos, planes_[2] = fours;
    total_ += i;
    for (; i < count; ++i) add(hash4(p + i));
  }

  void add(uint64_t h) {
    carry(0, h);
    ++total_;
  }

  uint64_t total() const { return total_; }

  // Plane j holds bit j of every count; planes at and above planes_used() are zero.
  int planes_used() const { return used_; }
  uint64_t plane(int j) const { return planes_[j]; }

  uint64_t fingerprint() const {
    // counter > 0 is count > total / 2: compare every count with m from the top plane down.
    const uint64_t m = total_ / 2 + 1;
    if (used_ < 64 && (m >> used_) != 0) return 0;
    uint64_t greater = 0, equal = ~uint64_t{0};
    for (int j = used_ - 1; j >= 0; --j) {
      if ((m >> j) & 1) {
        equal &= planes_[j];
      } else {
        greater |= equal & planes_[j];
        equal &= ~planes_[j];
      }
    }
    return greater | equal;
  }

 private:
  static uint64_t hash4(const unsigned char* p) {
    const uint64_t v = load32(p);
    return word_hash_finish(kSeed0 ^ v, kSeed1 ^ v, 4);
  }

  // Carry-save adder: sum and carry of three bit vectors.
  static void add3(uint64_t& sum, uint64_t& carry_out, uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t u = a ^ b;
    carry_out = (a & b) | (u & c);
    sum = u ^ c;
  }

  // Adds x (one bit per counter) at plane j, rippling the carries upward.
  void carry(int j, uint64_t x) {
    for (; x != 0; ++j) {
      if (j == used_) planes_[used_++] = 0;
      const uint64_t c = planes_[j] & x;
      planes_[j] ^= x;
      x = c;
    }
  }

  // Counts never exceed the number of hashes, so 64 planes always suffice; planes at and
  // above used_ are zero and not stored.
  uint64_t planes_[64];
  int used_ = 3;
  uint64_t total_ = 0;
};

#if defined(__x86_64__)

// GCC 12's AVX-512 headers start some intrinsics from an undefined vector, which it then
// reports as (maybe) uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define WISP_SIMHASH_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512bitalg,gfni")))

// Adds the byte tallies into the 32-bit ones and clears them.
WISP_SIMHASH_AVX512 inline void widen_tallies(__m512i& bytes, __m512i wide[4]) {
  wide[0] = _mm512_add_epi32(wide[0], _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(bytes, 0)));
  wide[1] = _mm512_add_epi32(wide[1], _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(bytes, 1)));
  wide[2] = _mm512_add_epi32(wide[2], _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(bytes, 2)));
  wide[3] = _mm512_add_epi32(wide[3], _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(bytes, 3)));
  bytes = _mm512_setzero_si512();
}

// Tallies of the word hashes of 4-byte windows, eight shingles at a time. A shingle is 32 bits,
// so the high halves of both multiplicands of the word hash are constants and the 128-bit
// product needs three 32 x 32-bit products per lane. The eight hashes then form an 8 x 64 bit
// matrix; transposed (bytes by a permutation, bits within each 8 x 8 block by an affine
// transform), one population count per byte adds 1 to the tally of each set bit. Byte tallies
// take at most 31 groups (248 shingles) before they are added into 32-bit ones, lane j of
// wide[q] counting bit 16q + j.
struct WindowTallies {
  __m512i bytes;
  __m512i wide[4];
  int groups;  // added into the byte tallies since they were last widened
  bool widened;
};

WISP_SIMHASH_AVX512 inline void clear_tallies(WindowTallies& tallies) {
  tallies.bytes = _mm512_setzero_si512();
  for (__m512i& w : tallies.wide) w = _mm512_setzero_si512();
  tallies.groups = 0;
  tallies.widened = false;
}

// Adds the hashes of the `count` windows starting at p (count + 3 bytes readable).
WISP_SIMHASH_AVX512 inline void tally_windows(const unsigned char* p, size_t count,
                                              WindowTallies& tallies) {
  const size_t len = count + 3;
  // Lane j of a group takes bytes j to j + 3 of the 16 loaded.
  const __m512i take_shingle =
      _mm512_set_epi8(0, 0, 0, 0, 10, 9, 8, 7, 0, 0, 0, 0, 9, 8, 7, 6, 0, 0, 0, 0, 8, 7, 6, 5, 0, 0,
                      0, 0, 7, 6, 5, 4, 0, 0, 0, 0, 6, 5, 4, 3, 0, 0, 0, 0, 5, 4, 3, 2, 0, 0, 0, 0,
                      4, 3, 2, 1, 0, 0, 0, 0, 3, 2, 1, 0);
  const __mmask64 low_dwords = 0x0f0f0f0f0f0f0f0full;
  // Byte 8k + i of the result is byte k of lane i.
  const __m512i by_byte = _mm512_set_epi8(
      63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61, 53, 45, 37, 29, 21, 13, 5,
      60, 52, 44, 36, 28, 20, 12, 4, 59, 51, 43, 35, 27, 19, 11, 3, 58, 50, 42, 34, 26, 18, 10, 2,
      57, 49, 41, 33, 25, 17, 9, 1, 56, 48, 40, 32, 24, 16, 8, 0);
  const __m512i unit_bits = _mm512_set1_epi64(0x8040201008040201ll);
  const __m512i a_low = _mm512_set1_epi64(static_cast<long long>(kSeed0 & 0xffffffff));
  const __m512i b_low = _mm512_set1_epi64(static_cast<long long>(kSeed1 & 0xffffffff));
  const __m512i a_high = _mm512_set1_epi64(static_cast<long long>(kSeed0 >> 32));
  const __m512i b_high = _mm512_set1_epi64(static_cast<long long>(kSeed1 >> 32));
  const __m512i high_product =
      _mm512_set1_epi64(static_cast<long long>((kSeed0 >> 32) * (kSeed1 >> 32)));
  const __m512i length = _mm512_set1_epi64(4);
  const __m512i multiplier = _mm512_set1_epi64(static_cast<long long>(0xf1357aea2e62a9c5ull));
  const __m512i one = _mm512_set1_epi64(1);

  for (size_t i = 0; i < count; i += 8) {
    const size_t avail = std::min<size_t>(16, len - i);
    const __m128i window = _mm_maskz_loadu_epi8(static_cast<__mmask16>((1u << avail) - 1), p + i);
    const __m512i v =
        _mm512_maskz_permutexvar_epi8(low_dwords, take_shingle, _mm512_zextsi128_si512(window));
    const __m512i a = _mm512_xor_si512(v, a_low);
    const __m512i b = _mm512_xor_si512(v, b_low);
    const __m512i mid = _mm512_add_epi64(_mm512_mul_epu32(a_high, b), _mm512_mul_epu32(a, b_high));
    const __m512i low_product = _mm512_mul_epu32(a, b);
    const __m512i lo = _mm512_add_epi64(low_product, _mm512_slli_epi64(mid, 32));
    __m512i hi = _mm512_add_epi64(high_product, _mm512_srli_epi64(mid, 32));
    hi = _mm512_mask_add_epi64(hi, _mm512_cmplt_epu64_mask(lo, low_product), hi, one);
    const __m512i mixed = _mm512_xor_si512(_mm512_xor_si512(lo, hi), length);
    __m512i h = _mm512_rol_epi64(_mm512_mullo_epi64(mixed, multiplier), 26);
    if (count - i < 8)
      h = _mm512_maskz_mov_epi64(static_cast<__mmask8>((1u << (count - i)) - 1), h);
    const __m512i bits =
        _mm512_gf2p8affine_epi64_epi8(unit_bits, _mm512_permutexvar_epi8(by_byte, h), 0);
    tallies.bytes = _mm512_add_epi8(tallies.bytes, _mm512_popcnt_epi8(bits));
    if (++tallies.groups == 31) {
      widen_tallies(tallies.bytes, tallies.wide);
      tallies.groups = 0;
      tallies.widened = true;
    }
  }
}

// The fingerprint of an ASCII text of at least 4 bytes.
WISP_SIMHASH_AVX512 uint64_t simhash_ascii_avx512(const unsigned char* p, size_t len) {
  const size_t count = len - 3;
  WindowTallies tallies;
  clear_tallies(tallies);
  tally_windows(p, count, tallies);
  // counter > 0 is count > count_of_shingles / 2.
  const uint64_t m = count / 2 + 1;
  if (!tallies.widened) {
    return _mm512_cmpge_epu8_mask(tallies.bytes, _mm512_set1_epi8(static_cast<char>(m)));
  }
  widen_tallies(tallies.bytes, tallies.wide);
  if (m > UINT32_MAX) return 0;
  const __m512i bound = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(m)));
  uint64_t fp = 0;
  for (int q = 0; q < 4; ++q) {
    fp |= static_cast<uint64_t>(_mm512_cmpge_epu32_mask(tallies.wide[q], bound)) << (16 * q);
  }
  return fp;
}

// The fingerprint of a text that is not all ASCII from the tallies of every run of 4-byte
// windows (runs holds run_count (character index, byte offset, count of windows) triples) and
// those of the other shingles in `single`; `windows` counts them all, below 2^31. The bit
// planes of `single` are added into the 32-bit tallies plane by plane, each lane under its
// bit of the plane.
WISP_SIMHASH_AVX512 uint64_t runs_fingerprint_avx512(const unsigned char* p, const uint32_t* runs,
                                                     size_t run_count, const BitTally& single,
                                                     uint64_t windows) {
  WindowTallies tallies;
  clear_tallies(tallies);
  for (size_t r = 0; r < run_count; ++r) {
    tally_windows(p + runs[3 * r + 1], runs[3 * r + 2], tallies);
  }
  widen_tallies(tallies.bytes, tallies.wide);
  for (int j = 0; j < single.planes_used(); ++j) {
    const uint64_t plane = single.plane(j);
    if (plane == 0) continue;
    const __m512i weight = _mm512_set1_epi32(static_cast<int>(uint32_t{1} << j));
    for (int q = 0; q < 4; ++q) {
      tallies.wide[q] = _mm512_mask_add_epi32(
          tallies.wide[q], static_cast<__mmask16>(plane >> (16 * q)), tallies.wide[q], weight);
    }
  }
  // counter > 0 is count > windows / 2.
  const __m512i bound = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(windows / 2 + 1)));
  uint64_t fp = 0;
  for (int q = 0; q < 4; ++q) {
    fp |= static_cast<uint64_t>(_mm512_cmpge_epu32_mask(tallies.wide[q], bound)) << (16 * q);
  }
  return fp;
}
#pragma GCC diagnostic pop
#endif

}  // namespace

namespace sizer_internal {

// Lower-cases n bytes of ASCII text into out; false (out then unspecified) when the text has a
// byte of 0x80 or above and needs the full Unicode mapping.
bool lower_ascii(const char* p, size_t n, char* out) {
  size_t i = 0;
  unsigned char any = 0;
#if defined(__SSE2__)
  const __m128i below_a = _mm_set1_epi8('A' - 1), above_z = _mm_set1_epi8('Z' + 1);
  const __m128i case_bit = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A text past ASCII goes the Unicode way from the start: no point lowering the rest.
    if (_mm_movemask_epi8(v) != 0) return false;
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, below_a), _mm_cmplt_epi8(v, above_z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_add_epi8(v, _mm_and_si128(upper, case_bit)));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    any |= c;
    out[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
  }
  return any < 0x80;
}

uint64_t simhash_lowered(std::string_view lowered, bool ascii, std::vector<uint32_t>& offsets) {
  // A single shingle: every counter is +1 or -1, so the fingerprint is its hash.
  if (ascii) {
    if (lowered.size() < 4) return word_hash(lowered);
#if defined(__x86_64__)
    // 32-bit tallies: longer texts take the portable path.
    if (cpu_features().avx512 && lowered.size() < (size_t{1} << 31)) {
      return simhash_ascii_avx512(reinterpret_cast<const unsigned char*>(lowered.data()),
                                  lowered.size());
    }
#endif
    BitTally tally;
    tally.add_ascii_shingles(reinterpret_cast<const unsigned char*>(lowered.data()),
                             lowered.size() - 3);
    return tally.fingerprint();
  }
  // Text with a few characters past ASCII is mostly stretches of ASCII bytes: a shingle inside
  // one hashes as a 4-byte window, so the windows of each stretch go through the batched
  // tally, and only the shingles that meet another character are hashed one by one. The
  // offsets of the characters come first in `offsets`, then (character index, byte offset,
  // window count) for each stretch of at least 4 bytes.
  const auto* bytes = reinterpret_cast<const unsigned char*>(lowered.data());
  const size_t n = lowered.size();
  offsets.resize(n + 1);
  uint32_t* at = offsets.data();
  // The end of the stretch of ASCII bytes from i: eight bytes at a time, the first byte past
  // ASCII found in the word that holds one (load64 reads the first byte into the low bits).
  auto ascii_end = [&](size_t j) {
    for (; j + 8 <= n; j += 8) {
      const uint64_t high = load64(bytes + j) & 0x8080808080808080ull;
      if (high != 0) return j + static_cast<size_t>(std::countr_zero(high)) / 8;
    }
    while (j < n && bytes[j] < 0x80) ++j;
    return j;
  };
  size_t count = 0;
  for (size_t i = 0; i < n;) {
    const size_t j = ascii_end(i);
    if (j > i) {
      if (j - i >= 4) {
        offsets.push_back(static_cast<uint32_t>(count));
        offsets.push_back(static_cast<uint32_t>(i));
        offsets.push_back(static_cast<uint32_t>(j - i - 3));
        at = offsets.data();
      }
      uint32_t* run = at + count;
      for (size_t k = 0; k < j - i; ++k) run[k] = static_cast<uint32_t>(i + k);
      count += j - i;
      i = j;
      continue;
    }
    at[count++] = static_cast<uint32_t>(i);
    size_t len = 1;
    utf8::decode(lowered.data() + i, n - i, &len);
    i += len;
  }
  at[count] = static_cast<uint32_t>(n);
  if (count < 4) return word_hash(lowered);
  const uint32_t* runs = offsets.data() + n + 1;
  const size_t run_count = (offsets.size() - n - 1) / 3;
  BitTally tally;
  uint64_t run_windows = 0;
  auto add_single = [&](size_t from, size_t to) {
    for (size_t w = from; w < to; ++w) {
      tally.add(word_hash(lowered.substr(at[w], at[w + 4] - at[w])));
    }
  };
  size_t next = 0;  // the first window not yet tallied
  for (size_t r = 0; r < run_count; ++r) {
    add_single(next, runs[3 * r]);
    next = runs[3 * r] + runs[3 * r + 2];
    run_windows += runs[3 * r + 2];
  }
  add_single(next, count - 3);
#if defined(__x86_64__)
  if (cpu_features().avx512 && n < (size_t{1} << 31)) {
    return runs_fingerprint_avx512(bytes, runs, run_count, tally, tally.total() + run_windows);
  }
#endif
  for (size_t r = 0; r < run_count; ++r) {
    tally.add_ascii_shingles(bytes + runs[3 * r + 1], runs[3 * r + 2]);
  }
  return tally.fingerprint();
}

}  // namespace sizer_internal

uint64_t word_hash(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  uint64_t s0 = kSeed0;
  uint64_t s1 = kSeed1;
  if (len <= 16) {
    if (len >= 8) {
      s0 ^= load64(b);
      s1 ^= load64(b + len - 8);
    } else if (len >= 4) {
      s0 ^= load32(b);
      s1 ^= load32(b + len - 4);
    } else if (len > 0) {
      s0 ^= b[0];
      s1 ^= (uint64_t{b[len - 1]} << 8) | b[len / 2];
    }
  } else {
    for (size_t off = 0; off < len - 16; off += 16) {
      uint64_t x = load64(b + off);
      uint64_t y = load64(b + off + 8);
      uint64_t t = mix(s0 ^ x, 0xa4093822299f31d0ull ^ y);
      s0 = s1;
      s1 = t;
    }
    s0 ^= load64(b + len - 16);
    s1 ^= load64(b + len - 8);
  }
  return word_hash_finish(s0, s1, len);
}

uint64_t simhash64(std::string_view text) {
  LoweredItem lowered;
  std::vector<uint32_t> offsets;
  std::string_view l = lowered.lower(text);
  return sizer_internal::simhash_lowered(l, lowered.ascii(), offsets);
}

}  // namespace wisp
