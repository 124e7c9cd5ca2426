#include "util/md5_multi.h"

#include <cstring>

#include "util/cpu.h"
#include "util/digest.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace wisp {

namespace {

// Longer messages take the one-shot path, so lanes drain within a few dozen blocks at the end.
constexpr size_t kLaneMaxBytes = 4096;

constexpr uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

#if defined(__x86_64__)

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr int word_index(int i) {
  return i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
}

// Eight words of eight lanes (rows) become eight vectors of one word across the lanes.
__attribute__((target("avx2"), always_inline)) inline void transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    const __m256i* tt = t + 4 * h;
    u[4 * h + 0] = _mm256_unpacklo_epi64(tt[0], tt[2]);
    u[4 * h + 1] = _mm256_unpackhi_epi64(tt[0], tt[2]);
    u[4 * h + 2] = _mm256_unpacklo_epi64(tt[1], tt[3]);
    u[4 * h + 3] = _mm256_unpackhi_epi64(tt[1], tt[3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[4 + i], 0x20);
    r[4 + i] = _mm256_permute2x128_si256(u[i], u[4 + i], 0x31);
  }
}

// The 16 message words of block[0..7] as vectors across the lanes.
__attribute__((target("avx2"), always_inline)) inline void load_words8(const uint8_t* const* block,
                                                                        __m256i w[16]) {
  for (int half = 0; half < 2; ++half) {
    __m256i* r = w + 8 * half;
    for (int l = 0; l < 8; ++l) {
      r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[l] + 32 * half));
    }
    transpose8(r);
  }
}

// One 64-byte block for each of 8 lanes; state[j][l] is word j of lane l.
__attribute__((target("avx2"))) void compress_avx2(uint32_t (*state)[16], const uint8_t* const* block) {
  __m256i w[16];
  load_words8(block, w);
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[0]));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[1]));
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[2]));
  __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[3]));
  const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    __m256i f;
    if (i < 16) {
      f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
    } else if (i < 32) {
      f = _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
    } else if (i < 48) {
      f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
    } else {
      f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)));
    }
    const int s = kShift[i / 16][i % 4];
    __m256i x = _mm256_add_epi32(_mm256_add_epi32(a, f),
                                 _mm256_add_epi32(w[word_index(i)], _mm256_set1_epi32(static_cast<int>(kK[i]))));
    x = _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
    a = d;
    d = c;
    c = b;
    b = _mm256_add_epi32(b, x);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[0]), _mm256_add_epi32(a, a0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[1]), _mm256_add_epi32(b, b0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[2]), _mm256_add_epi32(c, c0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[3]), _mm256_add_epi32(d, d0));
}

// The same for 16 lanes: ternary logic gives each round function in one instruction.
__attribute__((target("avx2,avx512f"))) void compress_avx512(uint32_t (*state)[16],
                                                             const uint8_t* const* block) {
  __m256i lo[16], hi[16];
  load_words8(block, lo);
  load_words8(block + 8, hi);
  __m512i w[16];
  for (int j = 0; j < 16; ++j) {
    // Masked forms with a defined source: the plain ones start from an undefined vector,
    // which this compiler's headers make look uninitialized.
    const __m512i zero = _mm512_setzero_si512();
    w[j] = _mm512_mask_inserti64x4(zero, 0xFF, _mm512_mask_inserti64x4(zero, 0xFF, zero, lo[j], 0), hi[j], 1);
  }
  __m512i a = _mm512_loadu_si512(state[0]);
  __m512i b = _mm512_loadu_si512(state[1]);
  __m512i c = _mm512_loadu_si512(state[2]);
  __m512i d = _mm512_loadu_si512(state[3]);
  const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    // Truth tables over (b, c, d) as (0xF0, 0xCC, 0xAA).
    __m512i f;
    if (i < 16) {
      f = _mm512_ternarylogic_epi32(b, c, d, 0xCA);  // b ? c : d
    } else if (i < 32) {
      f = _mm512_ternarylogic_epi32(b, c, d, 0xE4);  // d ? b : c
    } else if (i < 48) {
      f = _mm512_ternarylogic_epi32(b, c, d, 0x96);  // b ^ c ^ d
    } else {
      f = _mm512_ternarylogic_epi32(b, c, d, 0x39);  // c ^ (b | ~d)
    }
    const int s = kShift[i / 16][i % 4];
    __m512i x = _mm512_add_epi32(_mm512_add_epi32(a, f),
                                 _mm512_add_epi32(w[word_index(i)], _mm512_set1_epi32(static_cast<int>(kK[i]))));
    x = _mm512_mask_rolv_epi32(x, 0xFFFF, x, _mm512_set1_epi32(s));
    a = d;
    d = c;
    c = b;
    b = _mm512_add_epi32(b, x);
  }
  _mm512_storeu_si512(state[0], _mm512_add_epi32(a, a0));
  _mm512_storeu_si512(state[1], _mm512_add_epi32(b, b0));
  _mm512_storeu_si512(state[2], _mm512_add_epi32(c, c0));
  _mm512_storeu_si512(state[3], _mm512_add_epi32(d, d0));
}

// One message in a lane: its whole blocks are read in place, the last one or two padded
// blocks from `tail`.
struct Lane {
  size_t msg = 0;
  const uint8_t* data = nullptr;
  size_t whole = 0;  // blocks read from data
  size_t next = 0;   // next block to hash
  size_t total = 0;  // whole + padded tail blocks
  bool busy = false;
  alignas(64) uint8_t tail[128];

  void start(size_t index, std::string_view m) {
    msg = index;
    data = reinterpret_cast<const uint8_t*>(m.data());
    whole = m.size() / 64;
    next = 0;
    const size_t rest = m.size() % 64;
    const size_t tail_blocks = rest < 56 ? 1 : 2;
    total = whole + tail_blocks;
    busy = true;
    std::memset(tail, 0, sizeof tail);
    if (rest != 0) std::memcpy(tail, data + 64 * whole, rest);
    tail[rest] = 0x80;
    const uint64_t bits = static_cast<uint64_t>(m.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[64 * tail_blocks - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  const uint8_t* block() const { return next < whole ? data + 64 * next : tail + 64 * (next - whole); }
};

template <size_t N>
void run_lanes(std::span<const std::string_view> messages, std::span<std::array<uint8_t, 16>> out,
               void (*compress)(uint32_t (*)[16], const uint8_t* const*)) {
  alignas(64) static constexpr uint8_t kIdle[64] = {};
  alignas(64) uint32_t state[4][16];
  Lane lanes[N];
  const uint8_t* blocks[N];
  size_t pending = 0;  // next message to consider
  size_t busy = 0;

  // Gives the lane the next short message (long ones are hashed on the spot); false at the end.
  auto refill = [&](size_t l) {
    while (pending < messages.size()) {
      const size_t i = pending++;
      if (messages[i].size() > kLaneMaxBytes) {
        out[i] = md5_digest(messages[i]);
        continue;
      }
      lanes[l].start(i, messages[i]);
      for (int j = 0; j < 4; ++j) state[j][l] = kInit[j];
      return true;
    }
    lanes[l].busy = false;
    return false;
  };
  for (size_t l = 0; l < N; ++l) busy += refill(l) ? 1 : 0;
  while (busy != 0) {
    for (size_t l = 0; l < N; ++l) blocks[l] = lanes[l].busy ? lanes[l].block() : kIdle;
    compress(state, blocks);
    for (size_t l = 0; l < N; ++l) {
      Lane& lane = lanes[l];
      if (!lane.busy || ++lane.next != lane.total) continue;
      std::array<uint8_t, 16>& d = out[lane.msg];
      for (int j = 0; j < 4; ++j) {
        const uint32_t v = state[j][l];
        for (int k = 0; k < 4; ++k) d[4 * j + k] = static_cast<uint8_t>(v >> (8 * k));
      }
      if (!refill(l)) --busy;
    }
  }
}

#endif  // __x86_64__

}  // namespace

void md5_digests(std::span<const std::string_view> messages,
                 std::span<std::array<uint8_t, 16>> out) {
#if defined(__x86_64__)
  if (messages.size() >= 2) {
    const CpuFeatures cpu = cpu_features();
    if (cpu.avx512) return run_lanes<16>(messages, out, compress_avx512);
    if (cpu.avx2) return run_lanes<8>(messages, out, compress_avx2);
  }
#endif
  for (size_t i = 0; i < messages.size(); ++i) out[i] = md5_digest(messages[i]);
}

}  // namespace wisp
