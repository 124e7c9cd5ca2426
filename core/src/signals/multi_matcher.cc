#include "signals/multi_matcher.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "util/ascii.h"
#include "util/cpu.h"
#include "util/failure.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WISP_NIBBLE_FILTER 1
#endif

namespace wisp {
namespace {

// The raw bytes that fold to `c` (itself, and its upper case for a lower-case ASCII letter).
int variants(unsigned char c, bool fold, unsigned char out[2]) {
  out[0] = c;
  if (fold && c >= 'a' && c <= 'z') {
    out[1] = static_cast<unsigned char>(c - ('a' - 'A'));
    return 2;
  }
  return 1;
}

#if WISP_NIBBLE_FILTER
// Block scans: the first position in [i, n - width] whose leading bytes may start a pattern,
// or a position past n - width (never before i) when there is none. The text must hold at least one
// block (16 or 32 positions plus width - 1 bytes). The positions past the last whole block are
// covered by one more block that ends at the text's end, its positions before i masked off, so that
// short texts and the ends of long ones are not walked position by position.
template <int kWidth>
__attribute__((target("ssse3"))) unsigned nibble_block(const __m128i* lo, const __m128i* hi,
                                                       const unsigned char* at) {
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  __m128i buckets = _mm_set1_epi8(static_cast<char>(0xff));
  for (int o = 0; o < kWidth; ++o) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + o));
    __m128i l = _mm_and_si128(v, low_nibble);
    __m128i h = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble);
    buckets = _mm_and_si128(buckets,
                            _mm_and_si128(_mm_shuffle_epi8(lo[o], l), _mm_shuffle_epi8(hi[o], h)));
  }
  unsigned empty =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(buckets, _mm_setzero_si128())));
  return ~empty & 0xffffu;
}

template <int kWidth>
__attribute__((target("ssse3"))) size_t nibble_scan(const uint8_t (*lo_tables)[16],
                                                    const uint8_t (*hi_tables)[16],
                                                    const unsigned char* p, size_t n, size_t i) {
  const size_t last = n - (16 + kWidth - 1);  // start of the block that ends at the end
  __m128i lo[kWidth], hi[kWidth];
  for (int o = 0; o < kWidth; ++o) {
    lo[o] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_tables[o]));
    hi[o] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_tables[o]));
  }
  for (; i <= last; i += 16) {
    unsigned pass = nibble_block<kWidth>(lo, hi, p + i);
    if (pass != 0) return i + static_cast<size_t>(std::countr_zero(pass));
  }
  if (i < last + 16) {
    unsigned pass = nibble_block<kWidth>(lo, hi, p + last) & (0xffffu << (i - last));
    if (pass != 0) return last + static_cast<size_t>(std::countr_zero(pass));
  }
  return std::max(i, last + 16);
}

template <int kWidth>
__attribute__((target("avx2"))) uint32_t nibble_block_avx2(const __m256i* lo, const __m256i* hi,
                                                           const unsigned char* at) {
  const __m256i low_nibble = _mm256_set1_epi8(0x0f);
  __m256i buckets = _mm256_set1_epi8(static_cast<char>(0xff));
  for (int o = 0; o < kWidth; ++o) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + o));
    __m256i l = _mm256_and_si256(v, low_nibble);
    __m256i h = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble);
    buckets = _mm256_and_si256(
        buckets, _mm256_and_si256(_mm256_shuffle_epi8(lo[o], l), _mm256_shuffle_epi8(hi[o], h)));
  }
  return ~static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets, _mm256_setzero_si256())));
}

template <int kWidth>
__attribute__((target("avx2"))) size_t nibble_scan_avx2(const uint8_t (*lo_tables)[16],
                                                        const uint8_t (*hi_tables)[16],
                                                        const unsigned char* p, size_t n,
                                                        size_t i) {
  const size_t last = n - (32 + kWidth - 1);
  __m256i lo[kWidth], hi[kWidth];
  for (int o = 0; o < kWidth; ++o) {
    // The byte shuffle looks up within each 128-bit lane, so both lanes hold the table.
    lo[o] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_tables[o])));
    hi[o] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_tables[o])));
  }
  for (; i <= last; i += 32) {
    uint32_t pass = nibble_block_avx2<kWidth>(lo, hi, p + i);
    if (pass != 0) return i + static_cast<size_t>(std::countr_zero(pass));
  }
  if (i < last + 32) {
    uint32_t pass = nibble_block_avx2<kWidth>(lo, hi, p + last) & (~uint32_t{0} << (i - last));
    if (pass != 0) return last + static_cast<size_t>(std::countr_zero(pass));
  }
  return std::max(i, last + 32);
}

// Block scans from i, the widest the text and the processor allow, each candidate they find
// checked by `pass` (a cheaper test than the trie walk for the byte triples the buckets let
// through by sharing). Returns the first position that passes, or, past n - width, where the
// caller's position-by-position test takes over (the last width - 1 positions).
template <int kWidth, typename Pass>
size_t block_candidate(const uint8_t (*lo)[16], const uint8_t (*hi)[16], const unsigned char* p,
                       size_t n, size_t i, bool avx2, Pass pass) {
  if (avx2 && n >= 32 + kWidth - 1) {
    for (;;) {
      i = nibble_scan_avx2<kWidth>(lo, hi, p, n, i);
      if (i + kWidth > n || pass(i)) return i;
      ++i;
    }
  }
  if (n >= 16 + kWidth - 1) {
    for (;;) {
      i = nibble_scan<kWidth>(lo, hi, p, n, i);
      if (i + kWidth > n || pass(i)) return i;
      ++i;
    }
  }
  return i;
}
#endif

}  // namespace

std::optional<MultiMatcher> MultiMatcher::build(std::span<const std::string_view> patterns,
                                                MatchKind kind, AsciiCase ascii_case) {
  size_t total = 0;
  size_t min_len = SIZE_MAX;
  for (std::string_view p : patterns) {
    if (p.empty()) return std::nullopt;
    total += p.size();
    min_len = std::min(min_len, p.size());
    if (total >= kNoNode) return std::nullopt;
  }

  const bool fold = ascii_case == AsciiCase::kFold;
  MultiMatcher m;
  m.kind_ = kind;
  m.pattern_count_ = patterns.size();
  for (int c = 0; c < 256; ++c) {
    m.fold_[c] = fold ? ascii_lower(static_cast<unsigned char>(c)) : static_cast<unsigned char>(c);
  }
  TrieLists kids;
  std::vector<uint32_t> match;
  m.build_trie(patterns, kids, match);
  m.flatten_trie(kids, match);
  m.fill_root_table();
  m.fill_dense_table();
  if (!patterns.empty()) m.fill_nibble_tables(patterns, min_len, fold);
  // With every pattern at least two bytes long, a start needs a known pair of bytes; that lets
  // far fewer positions through than the first byte alone ("e" is common, "er" much less so).
  if (!patterns.empty() && min_len >= 2) m.fill_pair_filter(patterns, fold);
  return m;
}

MultiMatcher MultiMatcher::build_static(std::span<const std::string_view> patterns, MatchKind kind,
                                        AsciiCase ascii_case, const char* what) {
  std::optional<MultiMatcher> m = build(patterns, kind, ascii_case);
  if (!m) fail(what);
  return std::move(*m);
}

// Trie over folded bytes, with per-node child lists.
void MultiMatcher::build_trie(std::span<const std::string_view> patterns, TrieLists& kids,
                              std::vector<uint32_t>& match) const {
  kids.assign(1, {});
  match.assign(1, kNoMatch);
  for (size_t id = 0; id < patterns.size(); ++id) {
    std::string_view p = patterns[id];
    uint32_t node = 0;
    for (char ch : p) {
      unsigned char b = fold_[static_cast<unsigned char>(ch)];
      uint32_t next = kNoNode;
      for (const auto& [kb, kt] : kids[node]) {
        if (kb == b) {
          next = kt;
          break;
        }
      }
      if (next == kNoNode) {
        next = static_cast<uint32_t>(kids.size());
        kids[node].emplace_back(b, next);
        kids.emplace_back();
        match.push_back(kNoMatch);
      }
      node = next;
    }
    if (match[node] == kNoMatch) match[node] = static_cast<uint32_t>(id);
  }
}

void MultiMatcher::flatten_trie(TrieLists& kids, const std::vector<uint32_t>& match) {
  nodes_.resize(kids.size());
  for (size_t i = 0; i < kids.size(); ++i) {
    auto& list = kids[i];
    std::sort(list.begin(), list.end());
    Node& node = nodes_[i];
    node.edge_begin = static_cast<uint32_t>(edge_bytes_.size());
    node.edge_count = static_cast<uint32_t>(list.size());
    node.match = match[i];
    for (const auto& [b, t] : list) {
      edge_bytes_.push_back(b);
      edge_targets_.push_back(t);
    }
  }
}

void MultiMatcher::fill_root_table() {
  root_next_.fill(kNoNode);
  for (int c = 0; c < 256; ++c) {
    uint32_t next = child(0, fold_[c]);
    root_next_[c] = next;
    start_byte_[c] = next != kNoNode;
  }
}

void MultiMatcher::fill_dense_table() {
  // One class per folded byte that some pattern holds, and class 0 for every other byte.
  std::array<uint8_t, 256> class_of{};
  size_t count = 1;
  for (unsigned char b : edge_bytes_) {
    if (class_of[b] == 0) class_of[b] = static_cast<uint8_t>(count++);
    if (count > 255) return;
  }
  // Small sets only: the table is meant to stay in the first-level cache.
  if (nodes_.size() >= 0xffff || nodes_.size() * count > kDenseCells) return;
  class_count_ = static_cast<uint32_t>(count);
  for (int c = 0; c < 256; ++c) classes_[c] = class_of[fold_[c]];
  dense_.assign(nodes_.size() * count, 0);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    for (uint32_t e = node.edge_begin; e < node.edge_begin + node.edge_count; ++e) {
      dense_[i * count + class_of[edge_bytes_[e]]] = static_cast<uint16_t>(edge_targets_[e]);
    }
  }
}

void MultiMatcher::fill_nibble_tables(std::span<const std::string_view> patterns, size_t min_len,
                                      bool fold) {
  NibbleTables& t = nibbles_;
  t.width = static_cast<int>(std::min<size_t>(3, min_len));
  for (size_t id = 0; id < patterns.size(); ++id) {
    uint8_t bucket = static_cast<uint8_t>(1u << (id % 8));
    for (int o = 0; o < t.width; ++o) {
      unsigned char v[2];
      int count = variants(fold_[static_cast<unsigned char>(patterns[id][o])], fold, v);
      for (int k = 0; k < count; ++k) {
        t.lo[o][v[k] & 0x0f] |= bucket;
        t.hi[o][v[k] >> 4] |= bucket;
      }
    }
  }
}

void MultiMatcher::fill_pair_filter(std::span<const std::string_view> patterns, bool fold) {
  two_byte_filter_ = true;
  pair_bits_.assign(1024, 0);
  for (std::string_view p : patterns) {
    unsigned char a[2], b[2];
    int na = variants(fold_[static_cast<unsigned char>(p[0])], fold, a);
    int nb = variants(fold_[static_cast<unsigned char>(p[1])], fold, b);
    for (int i = 0; i < na; ++i) {
      for (int j = 0; j < nb; ++j) {
        uint32_t w = a[i] | (static_cast<uint32_t>(b[j]) << 8);
        pair_bits_[w >> 6] |= uint64_t{1} << (w & 63);
      }
    }
  }
}

inline uint32_t MultiMatcher::child(uint32_t node, unsigned char folded) const {
  const Node& n = nodes_[node];
  const unsigned char* bytes = edge_bytes_.data() + n.edge_begin;
  if (n.edge_count <= 8) {
    for (uint32_t i = 0; i < n.edge_count; ++i) {
      if (bytes[i] == folded) return edge_targets_[n.edge_begin + i];
      if (bytes[i] > folded) break;
    }
    return kNoNode;
  }
  const unsigned char* end = bytes + n.edge_count;
  const unsigned char* it = std::lower_bound(bytes, end, folded);
  if (it == end || *it != folded) return kNoNode;
  return edge_targets_[n.edge_begin + static_cast<uint32_t>(it - bytes)];
}

inline bool MultiMatcher::passes_pair_filter(const unsigned char* p, size_t n, size_t i) const {
  if (!two_byte_filter_) return start_byte_[p[i]];
  if (i + 1 >= n) return false;
  uint32_t w = p[i] | (static_cast<uint32_t>(p[i + 1]) << 8);
  return (pair_bits_[w >> 6] >> (w & 63)) & 1;
}

size_t MultiMatcher::next_candidate(const unsigned char* p, size_t n, size_t i,
                                    ScanLevel level) const {
#if WISP_NIBBLE_FILTER
  if (level != ScanLevel::kPortable && nibbles_.width > 0) {
    const bool avx2 = level == ScanLevel::kAvx2;
    auto pass = [&](size_t at) { return passes_pair_filter(p, n, at); };
    switch (nibbles_.width) {
      case 1:
        i = block_candidate<1>(nibbles_.lo, nibbles_.hi, p, n, i, avx2, pass);
        break;
      case 2:
        i = block_candidate<2>(nibbles_.lo, nibbles_.hi, p, n, i, avx2, pass);
        break;
      default:
        i = block_candidate<3>(nibbles_.lo, nibbles_.hi, p, n, i, avx2, pass);
        break;
    }
  }
#endif
  // The last few positions, too close to the end for a block (and a found candidate, which
  // passes at once), or every position of a text shorter than a block.
  for (; i < n; ++i) {
    if (passes_pair_filter(p, n, i)) return i;
  }
  return n;
}

MultiMatcher::ScanLevel MultiMatcher::scan_level() {
  const CpuFeatures cpu = cpu_features();
  return cpu.avx2 ? ScanLevel::kAvx2 : cpu.ssse3 ? ScanLevel::kSsse3 : ScanLevel::kPortable;
}

template <bool kDense>
inline uint32_t MultiMatcher::step(uint32_t node, unsigned char raw) const {
  if constexpr (kDense) return dense_[node * class_count_ + classes_[raw]];
  return node == 0 ? root_next_[raw] : child(node, fold_[raw]);
}

template <bool kDense>
inline uint32_t MultiMatcher::match_at(const unsigned char* p, size_t n, size_t start,
                                       size_t* end) const {
  constexpr uint32_t kDead = kDense ? 0 : kNoNode;
  uint32_t node = step<kDense>(0, p[start]);
  uint32_t best = kNoMatch;
  size_t j = start + 1;
  while (node != kDead) {
    uint32_t m = nodes_[node].match;
    if (m != kNoMatch) {
      // Deeper is longer; for leftmost-first the pattern given first wins at this start.
      if (kind_ == MatchKind::kLeftmostLongest || m < best) {
        best = m;
        *end = j;
      }
    }
    if (j == n) break;
    node = step<kDense>(node, p[j]);
    ++j;
  }
  return best;
}

template <bool kDense>
std::optional<PatternMatch> MultiMatcher::find_from(const unsigned char* p, size_t n,
                                                    size_t from) const {
  const ScanLevel level = scan_level();
  for (size_t i = next_candidate(p, n, from, level); i < n;
       i = next_candidate(p, n, i + 1, level)) {
    size_t end = 0;
    uint32_t m = match_at<kDense>(p, n, i, &end);
    if (m != kNoMatch) return PatternMatch{m, i, end};
  }
  return std::nullopt;
}

template <bool kDense>
bool MultiMatcher::any_from(const unsigned char* p, size_t n) const {
  constexpr uint32_t kDead = kDense ? 0 : kNoNode;
  const ScanLevel level = scan_level();
  for (size_t i = next_candidate(p, n, 0, level); i < n; i = next_candidate(p, n, i + 1, level)) {
    uint32_t node = step<kDense>(0, p[i]);
    for (size_t j = i + 1; node != kDead; ++j) {
      if (nodes_[node].match != kNoMatch) return true;
      if (j == n) break;
      node = step<kDense>(node, p[j]);
    }
  }
  return false;
}

std::optional<PatternMatch> MultiMatcher::find(std::string_view text, size_t from) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  if (from > n || nodes_.size() <= 1) return std::nullopt;
  return dense_.empty() ? find_from<false>(p, n, from) : find_from<true>(p, n, from);
}

bool MultiMatcher::is_match(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  if (nodes_.size() <= 1) return false;
  return dense_.empty() ? any_from<false>(p, n) : any_from<true>(p, n);
}

std::optional<PatternMatch> MultiMatcher::Iterator::next() {
  if (pos_ > text_.size()) return std::nullopt;
  std::optional<PatternMatch> m = m_->find(text_, pos_);
  // Patterns are never empty, so every match moves the position forward.
  pos_ = m ? m->end : text_.size() + 1;
  return m;
}

}  // namespace wisp
