#include "transforms/adaptive_sizer.h"

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <string>

#include "util/failure.h"
#include "util/seeded_hash.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp {
namespace {

uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t load32(const unsigned char* p) {
  return uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 24);
}

uint64_t mix(uint64_t a, uint64_t c) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * c;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t kSeed0 = 0x243f6a8885a308d3ull;
constexpr uint64_t kSeed1 = 0x13198a2e03707344ull;

uint64_t word_hash_finish(uint64_t s0, uint64_t s1, size_t len) {
  uint64_t h = mix(s0, s1) ^ static_cast<uint64_t>(len);
  return std::rotl(h * 0xf1357aea2e62a9c5ull, 26);
}

// Per-process random keys for the slots of the hash sets below: their keys are hashes of
// outside text, so an adversary must not be able to aim them at one slot.
struct SlotKeys {
  uint64_t k0, k1, k2;
  SlotKeys()
      : k0(seeded_hash("adaptive_sizer.k0")),
        k1(seeded_hash("adaptive_sizer.k1")),
        k2(seeded_hash("adaptive_sizer.k2")) {}
};
const SlotKeys& slot_keys() {
  static const SlotKeys keys;
  return keys;
}

// Spreads the 8 bits of a byte into the low bit of 8 byte lanes, so that one addition counts
// eight bit positions at once.
constexpr std::array<uint64_t, 256> kSpread = [] {
  std::array<uint64_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < 8; ++k) {
      if (b & (1 << k)) t[b] |= uint64_t{1} << (8 * k);
    }
  }
  return t;
}();

// Per-bit tallies of the shingle hashes: bit b of the fingerprint is set when more hashes have
// it set than clear.
class BitTally {
 public:
  // Adds the word hashes of every 4-byte window of an ASCII text of at least 4 bytes; the same
  // as add(word_hash(window)) for each, with the hash's 4-byte case written out.
  void add_ascii_shingles(const unsigned char* p, size_t len) {
    const size_t count = len - 3;
    size_t i = 0;
    while (i < count) {
      const size_t start = i;
      const size_t end = std::min(count, i + static_cast<size_t>(255 - pending_));
      uint64_t l0 = lanes_[0], l1 = lanes_[1], l2 = lanes_[2], l3 = lanes_[3];
      uint64_t l4 = lanes_[4], l5 = lanes_[5], l6 = lanes_[6], l7 = lanes_[7];
      for (; i < end; ++i) {
        const uint64_t v = load32(p + i);
        const uint64_t h = word_hash_finish(kSeed0 ^ v, kSeed1 ^ v, 4);
        l0 += kSpread[h & 0xff];
        l1 += kSpread[(h >> 8) & 0xff];
        l2 += kSpread[(h >> 16) & 0xff];
        l3 += kSpread[(h >> 24) & 0xff];
        l4 += kSpread[(h >> 32) & 0xff];
        l5 += kSpread[(h >> 40) & 0xff];
        l6 += kSpread[(h >> 48) & 0xff];
        l7 += kSpread[h >> 56];
      }
      lanes_[0] = l0, lanes_[1] = l1, lanes_[2] = l2, lanes_[3] = l3;
      lanes_[4] = l4, lanes_[5] = l5, lanes_[6] = l6, lanes_[7] = l7;
      pending_ += static_cast<int>(end - start);
      total_ += end - start;
      if (pending_ == 255) flush();
    }
  }

  void add(uint64_t h) {
    for (int j = 0; j < 8; ++j) lanes_[j] += kSpread[(h >> (8 * j)) & 0xff];
    if (++pending_ == 255) flush();
    ++total_;
  }

  uint64_t fingerprint() {
#if defined(__SSE2__)
    if (total_ < 255) {
      // Nothing flushed yet: compare the byte lanes directly. counter > 0 is
      // count >= total / 2 + 1, and that bound is at most 128.
      const __m128i bound = _mm_set1_epi8(static_cast<char>(total_ / 2 + 1));
      uint64_t fp = 0;
      for (int j = 0; j < 8; j += 2) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes_ + j));
        __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(v, bound), v);
        fp |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(ge))) << (8 * j);
      }
      return fp;
    }
#endif
    flush();
    uint64_t fp = 0;
    for (int b = 0; b < 64; ++b) {
      // counter = set - clear = 2 * set - total; a tie gives 0.
      if (2 * counts_[b] > total_) fp |= uint64_t{1} << b;
    }
    return fp;
  }

 private:
  void flush() {
    for (int j = 0; j < 8; ++j) {
      for (int k = 0; k < 8; ++k) counts_[8 * j + k] += (lanes_[j] >> (8 * k)) & 0xff;
      lanes_[j] = 0;
    }
    pending_ = 0;
  }

  // lanes_[j], byte k: the count of bit 8 * j + k since the last flush.
  uint64_t lanes_[8] = {};
  uint64_t counts_[64] = {};
  uint64_t total_ = 0;
  int pending_ = 0;
};

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Fingerprint of already lower-cased text; `offsets` is scratch space.
uint64_t simhash_lowered(std::string_view lowered, std::vector<uint32_t>& offsets) {
  BitTally tally;
  if (is_ascii(lowered)) {
    if (lowered.size() < 4) {
      tally.add(word_hash(lowered));
    } else {
      tally.add_ascii_shingles(reinterpret_cast<const unsigned char*>(lowered.data()),
                               lowered.size());
    }
    return tally.fingerprint();
  }
  offsets.clear();
  for (size_t i = 0; i < lowered.size();) {
    offsets.push_back(static_cast<uint32_t>(i));
    size_t len = 1;
    utf8::decode(lowered.data() + i, lowered.size() - i, &len);
    i += len;
  }
  const size_t count = offsets.size();
  offsets.push_back(static_cast<uint32_t>(lowered.size()));
  if (count < 4) {
    tally.add(word_hash(lowered));
  } else {
    for (size_t i = 0; i + 4 <= count; ++i) {
      tally.add(word_hash(lowered.substr(offsets[i], offsets[i + 4] - offsets[i])));
    }
  }
  return tally.fingerprint();
}

// Set of word pairs stored as pairs of word hashes, open addressing. Slots are chosen by the
// per-process keyed hash, since the words come from outside text.
class PairSet {
 public:
  PairSet() : keys_(slot_keys()), slots_(64) {}

  void insert(uint64_t a, uint64_t b) {
    // (0, 0) marks an empty slot, so that pair is kept aside.
    if (a == 0 && b == 0) {
      size_ += has_zero_ ? 0 : 1;
      has_zero_ = true;
      return;
    }
    if ((stored_ + 1) * 2 > slots_.size()) grow();
    if (place(a, b)) {
      ++stored_;
      ++size_;
    }
  }

  uint64_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t a = 0;
    uint64_t b = 0;
  };

  bool place(uint64_t a, uint64_t b) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = mix(a ^ keys_.k0, b ^ keys_.k1) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.a == a && s.b == b) return false;
      if (s.a == 0 && s.b == 0) {
        s = Slot{a, b};
        return true;
      }
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.a != 0 || s.b != 0) place(s.a, s.b);
    }
  }

  const SlotKeys& keys_;
  std::vector<Slot> slots_;
  uint64_t stored_ = 0;
  uint64_t size_ = 0;
  bool has_zero_ = false;
};

// Adds the item's word pairs (of its lower-cased text) to the set.
void add_pairs(std::string_view lowered, PairSet& pairs) {
  static const uint64_t kEmpty = word_hash("");
  uint64_t previous = 0;
  size_t words = 0;
  size_t i = 0;
  const size_t n = lowered.size();
  while (i < n) {
    // Skip white space, then take the word up to the next white space.
    size_t len = 1;
    char32_t c = utf8::decode(lowered.data() + i, n - i, &len);
    if (unicode::is_white_space(c)) {
      i += len;
      continue;
    }
    size_t start = i;
    i += len;
    while (i < n) {
      c = utf8::decode(lowered.data() + i, n - i, &len);
      if (unicode::is_white_space(c)) break;
      i += len;
    }
    uint64_t h = word_hash(lowered.substr(start, i - start));
    if (words > 0) pairs.insert(previous, h);
    previous = h;
    ++words;
  }
  if (words == 1) pairs.insert(previous, kEmpty);
  if (words == 0) pairs.insert(kEmpty, kEmpty);
}

// Whether any of the n fingerprints at p is at most t bits from fp. Population counts dominate
// the near-duplicate search, so the processor's instruction is used where it has one (chosen
// at run time, not by an ifunc, which sanitizer runtimes cannot start under).
bool any_within_portable(uint64_t fp, const uint64_t* p, size_t n, uint32_t t) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint32_t>(std::popcount(fp ^ p[i])) <= t) return true;
  }
  return false;
}

#if defined(__x86_64__)
__attribute__((target("popcnt"))) bool any_within_popcnt(uint64_t fp, const uint64_t* p, size_t n,
                                                         uint32_t t) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint32_t>(__builtin_popcountll(fp ^ p[i])) <= t) return true;
  }
  return false;
}

bool has_popcnt() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return has;
}
#endif

bool any_within(uint64_t fp, const std::vector<uint64_t>& others, uint32_t t) {
#if defined(__x86_64__)
  if (has_popcnt()) return any_within_popcnt(fp, others.data(), others.size(), t);
#endif
  return any_within_portable(fp, others.data(), others.size(), t);
}

}  // namespace

uint64_t count_unique_fingerprints(std::span<const uint64_t> fps, uint32_t threshold) {
  std::vector<uint64_t> accepted;
  if (threshold >= 4) {
    for (uint64_t fp : fps) {
      if (!any_within(fp, accepted, threshold)) accepted.push_back(fp);
    }
    return accepted.size();
  }
  // Up to 3 differing bits leave at least one of the four 16-bit bands equal, so a near
  // duplicate always shares a band value with the candidate. Each band has a table of buckets
  // of accepted fingerprints, each bucket one contiguous array so that it is read as a stream;
  // a bucket may mix band values, which only adds comparisons.
  size_t table = 16;
  while (table < fps.size() && table < 65536) table *= 2;
  const int shift = 64 - std::countr_zero(table);
  std::vector<std::vector<uint64_t>> buckets(4 * table);
  auto slot = [&](uint64_t fp, int band) {
    uint64_t value = (fp >> (16 * band)) & 0xffff;
    return band * table + static_cast<size_t>(((value + 1) * 0x9e3779b97f4a7c15ull) >> shift);
  };
  // A fingerprint seen before is near: either it was accepted, or it is within the threshold
  // of an accepted one. Repeated items then cost one probe instead of four bucket scans.
  std::vector<uint64_t> seen(2 * table);
  std::vector<uint8_t> seen_used(2 * table);
  size_t seen_count = 0;
  const uint64_t seen_key = slot_keys().k2;
  auto seen_before = [&](uint64_t fp) {
    if ((seen_count + 1) * 2 > seen.size()) {
      std::vector<uint64_t> old(seen.size() * 2);
      std::vector<uint8_t> old_used(seen.size() * 2);
      old.swap(seen);
      old_used.swap(seen_used);
      const size_t mask = seen.size() - 1;
      for (size_t i = 0; i < old.size(); ++i) {
        if (!old_used[i]) continue;
        size_t s = mix(old[i] ^ seen_key, 0x9e3779b97f4a7c15ull) & mask;
        while (seen_used[s]) s = (s + 1) & mask;
        seen[s] = old[i];
        seen_used[s] = 1;
      }
    }
    const size_t mask = seen.size() - 1;
    size_t s = mix(fp ^ seen_key, 0x9e3779b97f4a7c15ull) & mask;
    for (; seen_used[s]; s = (s + 1) & mask) {
      if (seen[s] == fp) return true;
    }
    seen[s] = fp;
    seen_used[s] = 1;
    ++seen_count;
    return false;
  };
  uint64_t unique = 0;
  for (uint64_t fp : fps) {
    if (seen_before(fp)) continue;
    bool near = false;
    for (int band = 0; band < 4 && !near; ++band) {
      near = any_within(fp, buckets[slot(fp, band)], threshold);
    }
    if (near) continue;
    ++unique;
    for (int band = 0; band < 4; ++band) buckets[slot(fp, band)].push_back(fp);
  }
  return unique;
}

uint64_t saturating_count(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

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
  std::vector<uint32_t> offsets;
  return simhash_lowered(unicode::to_lower(text), offsets);
}

uint64_t count_unique_simhash(std::span<const std::string_view> items, uint32_t threshold) {
  std::vector<uint64_t> fps;
  fps.reserve(items.size());
  std::string lowered;
  std::vector<uint32_t> offsets;
  for (std::string_view item : items) {
    lowered.clear();
    unicode::append_lower(lowered, item);
    fps.push_back(simhash_lowered(lowered, offsets));
  }
  return count_unique_fingerprints(fps, threshold);
}

std::vector<uint64_t> bigram_curve(std::span<const std::string_view> items) {
  std::vector<uint64_t> curve;
  curve.reserve(items.size());
  PairSet pairs;
  std::string lowered;
  for (std::string_view item : items) {
    lowered.clear();
    unicode::append_lower(lowered, item);
    add_pairs(lowered, pairs);
    curve.push_back(pairs.size());
  }
  return curve;
}

uint64_t deflate_size(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit(&zs, 1) != Z_OK) fail("in-memory write");
  unsigned char out[1 << 15];
  uint64_t total = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  int status = Z_OK;
  do {
    // zlib counts input in unsigned int; longer inputs go in pieces.
    if (zs.avail_in == 0 && left > 0) {
      size_t piece = std::min<size_t>(left, UINT_MAX);
      zs.next_in = const_cast<unsigned char*>(in);
      zs.avail_in = static_cast<unsigned>(piece);
      in += piece;
      left -= piece;
    }
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_out = out;
    zs.avail_out = sizeof out;
    status = deflate(&zs, flush);
    if (status == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      fail(flush == Z_FINISH ? "flush" : "in-memory write");
    }
    total += sizeof out - zs.avail_out;
  } while (status != Z_STREAM_END);
  deflateEnd(&zs);
  return total;
}

uint64_t validate_k_by_compression(std::span<const std::string_view> items, uint64_t k,
                                   uint64_t max, double threshold) {
  const uint64_t n = items.size();
  if (k >= n || k >= max) return k;
  size_t full_len = n - 1;
  for (std::string_view item : items) full_len += item.size();
  if (full_len < 200) return k;
  // The head is a prefix of the whole: one joined text serves both.
  std::string full;
  full.reserve(full_len);
  size_t head_len = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) full += '\n';
    full += items[i];
    if (i + 1 == k) head_len = full.size();
  }
  std::string_view head(full.data(), head_len);
  double rf = static_cast<double>(deflate_size(full)) / static_cast<double>(full.size());
  double rh = head.empty()
                  ? 1.0
                  : static_cast<double>(deflate_size(head)) / static_cast<double>(head.size());
  if (std::fabs(rf - rh) > threshold) {
    k = std::min(max, saturating_count(static_cast<double>(k) * 1.2));
  }
  return k;
}

uint64_t compute_optimal_k(std::span<const std::string_view> items, uint64_t min_k,
                           std::optional<uint64_t> max_k, double bias) {
  const uint64_t n = items.size();
  const uint64_t max = max_k.value_or(n);
  if (n < 9) return std::min(n, max);

  // One lower-casing per item serves both the fingerprint and the word pairs.
  std::vector<uint64_t> fps;
  std::vector<uint64_t> curve;
  fps.reserve(n);
  curve.reserve(n);
  PairSet pairs;
  std::string lowered;
  std::vector<uint32_t> offsets;
  for (std::string_view item : items) {
    lowered.clear();
    unicode::append_lower(lowered, item);
    fps.push_back(simhash_lowered(lowered, offsets));
    add_pairs(lowered, pairs);
    curve.push_back(pairs.size());
  }

  const uint64_t u = count_unique_fingerprints(fps, 3);
  if (u < 4) return std::min(max, std::max(min_k, u));

  const double ratio = static_cast<double>(u) / static_cast<double>(n);
  const double base = (ratio * 0.7 + 0.3) * static_cast<double>(n);
  const uint64_t base_k = std::max(min_k, saturating_count(base));

  const double first = static_cast<double>(curve[0]);
  const double last = static_cast<double>(curve[n - 1]);
  const double span = last - first;
  uint64_t l;
  if (std::fabs(span) < 2.220446049250313e-16) {
    l = 1;
    if (ratio > 0.7) l = std::max<uint64_t>(1, base_k);
  } else {
    double best = -1.0;
    uint64_t best_index = 0;
    for (uint64_t i = 0; i < n; ++i) {
      double d = (static_cast<double>(curve[i]) - first) / span -
                 static_cast<double>(i) / static_cast<double>(n - 1);
      if (d > best) {
        best = d;
        best_index = i;
      }
    }
    if (best < 0.05) {
      l = base_k;
    } else {
      l = best_index + 1;
      if (ratio > 0.7) l = std::max(l, base_k);
    }
  }

  uint64_t k = saturating_count(bias * static_cast<double>(l));
  k = std::max(min_k, k);
  k = std::min(k, max);
  k = validate_k_by_compression(items, k, max, 0.15);
  return std::max(min_k, std::min(k, max));
}

}  // namespace wisp
