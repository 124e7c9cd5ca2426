#include "util/lines.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wisp {
namespace {

// Line feeds of the block [i, i + 64) of p as one bit each, lowest bit first.
uint64_t line_feed_bits(const char* p, size_t i) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  uint64_t bits = 0;
  for (size_t b = 0; b < 4; ++b) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * b));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    bits |= static_cast<uint64_t>(mask) << (16 * b);
  }
  return bits;
#else
  uint64_t bits = 0;
  for (size_t b = 0; b < 64; ++b) bits |= static_cast<uint64_t>(p[i + b] == '\n') << b;
  return bits;
#endif
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  // One pass over the text, a slice at a time: the slice's line feeds are found as bit masks
  // (which also count them), room is made for them, and the lines are cut from the masks.
  // Room grows by the line density seen so far, so a text of even lines is sized once, about
  // right.
  constexpr size_t kSlice = size_t{1} << 16;  // a multiple of 64
  std::vector<std::string_view> lines;
  uint64_t masks[kSlice / 64];
  const char* p = text.data();
  const size_t n = text.size();
  size_t start = 0;
  for (size_t from = 0; from < n; from += kSlice) {
    const size_t to = std::min(n, from + kSlice);
    const size_t blocks = (to - from) / 64;
    size_t count = 0;
    for (size_t b = 0; b < blocks; ++b) {
      masks[b] = line_feed_bits(p, from + 64 * b);
      count += static_cast<size_t>(std::popcount(masks[b]));
    }
    const size_t blocks_end = from + 64 * blocks;
    count += static_cast<size_t>(std::count(p + blocks_end, p + to, '\n'));
    const size_t need = lines.size() + count + 1;
    if (need > lines.capacity()) {
      // The density so far, carried to the end of the text, with a little to spare; and at
      // least half again as much, so that uneven texts still grow geometrically.
      const double expected = static_cast<double>(need) * (static_cast<double>(n) / to) * 1.0625;
      lines.reserve(
          std::max({need, static_cast<size_t>(expected), lines.capacity() + lines.capacity() / 2}));
    }
    for (size_t b = 0; b < blocks; ++b) {
      const size_t i = from + 64 * b;
      for (uint64_t bits = masks[b]; bits != 0; bits &= bits - 1) {
        const size_t nl = i + static_cast<size_t>(std::countr_zero(bits));
        lines.emplace_back(p + start, nl - start);
        start = nl + 1;
      }
    }
    for (size_t i = blocks_end; i < to; ++i) {
      if (p[i] != '\n') continue;
      lines.emplace_back(p + start, i - start);
      start = i + 1;
    }
  }
  lines.emplace_back(p + start, n - start);
  return lines;
}

}  // namespace wisp
