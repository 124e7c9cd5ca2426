#include "util/lines.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wisp {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  const char* p = text.data();
  const size_t n = text.size();
  size_t start = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // The line feeds of 64 bytes at a time as one bit mask: a step per line instead of a
  // search call per line, which matters on logs of short lines.
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 64 <= n; i += 64) {
    uint64_t bits = 0;
    for (size_t b = 0; b < 4; ++b) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * b));
      const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
      bits |= static_cast<uint64_t>(mask) << (16 * b);
    }
    for (; bits != 0; bits &= bits - 1) {
      const size_t nl = i + static_cast<size_t>(std::countr_zero(bits));
      lines.emplace_back(p + start, nl - start);
      start = nl + 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] != '\n') continue;
    lines.emplace_back(p + start, i - start);
    start = i + 1;
  }
  lines.emplace_back(p + start, n - start);
  return lines;
}

}  // namespace wisp
