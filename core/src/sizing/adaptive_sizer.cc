#include "sizing/adaptive_sizer.h"

#include <zlib.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

#include "util/ascii.h"
#include "util/cpu.h"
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
// reports as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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

// The fingerprint of an ASCII text of at least 4 bytes, eight shingles at a time. A shingle is
// 32 bits, so the high halves of both multiplicands of the word hash are constants and the
// 128-bit product needs three 32 x 32-bit products per lane. The eight hashes then form an
// 8 x 64 bit matrix; transposed (bytes by a permutation, bits within each 8 x 8 block by an
// affine transform), one population count per byte adds 1 to the tally of each set bit.
WISP_SIMHASH_AVX512 uint64_t simhash_ascii_avx512(const unsigned char* p, size_t len) {
  const size_t count = len - 3;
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

  // Byte tallies take at most 31 groups (248 shingles) before they are added into 32-bit ones.
  __m512i bytes = _mm512_setzero_si512();
  __m512i wide[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                     _mm512_setzero_si512()};
  int groups = 0;
  bool widened = false;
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
    bytes = _mm512_add_epi8(bytes, _mm512_popcnt_epi8(bits));
    if (++groups == 31) {
      widen_tallies(bytes, wide);
      groups = 0;
      widened = true;
    }
  }
  // counter > 0 is count > count_of_shingles / 2.
  const uint64_t m = count / 2 + 1;
  if (!widened) return _mm512_cmpge_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(m)));
  widen_tallies(bytes, wide);
  if (m > UINT32_MAX) return 0;
  const __m512i bound = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(m)));
  uint64_t fp = 0;
  for (int q = 0; q < 4; ++q) {
    fp |= static_cast<uint64_t>(_mm512_cmpge_epu32_mask(wide[q], bound)) << (16 * q);
  }
  return fp;
}
#pragma GCC diagnostic pop
#endif

// Lower-cases n bytes of ASCII text into out; false (out then unspecified) when the text has a
// byte of 0x80 or above and needs the full Unicode mapping.
bool lower_ascii(const char* p, size_t n, char* out) {
  size_t i = 0;
  unsigned char any = 0;
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
  const __m128i below_a = _mm_set1_epi8('A' - 1), above_z = _mm_set1_epi8('Z' + 1);
  const __m128i case_bit = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    seen = _mm_or_si128(seen, v);
    // Bytes of 0x80 and above compare as negative, so they are never taken for capitals.
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, below_a), _mm_cmplt_epi8(v, above_z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_add_epi8(v, _mm_and_si128(upper, case_bit)));
  }
  if (_mm_movemask_epi8(seen) != 0) return false;
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    any |= c;
    out[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
  }
  return any < 0x80;
}

// One item lower-cased, shared by the fingerprint and the word pairs. ASCII items (the common
// case) are lowered into a reused buffer; others go through the full Unicode mapping.
class LoweredItem {
 public:
  std::string_view lower(std::string_view item) {
    if (item.size() > capacity_) {
      capacity_ = std::max(item.size(), capacity_ * 2);
      buffer_ = std::make_unique<char[]>(capacity_);
    }
    if (lower_ascii(item.data(), item.size(), buffer_.get())) {
      ascii_ = true;
      return std::string_view(buffer_.get(), item.size());
    }
    unicode_.clear();
    unicode::append_lower(unicode_, item);
    // A few non-ASCII characters lower-case to ASCII ones (the Kelvin sign to k).
    ascii_ = is_ascii_text(unicode_);
    return unicode_;
  }

  // Whether the last lowered text is all ASCII.
  bool ascii() const { return ascii_; }

 private:
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  std::string unicode_;
  bool ascii_ = false;
};

// Fingerprint of already lower-cased text; `offsets` is scratch space.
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
  offsets.clear();
  for (size_t i = 0; i < lowered.size();) {
    offsets.push_back(static_cast<uint32_t>(i));
    size_t len = 1;
    utf8::decode(lowered.data() + i, lowered.size() - i, &len);
    i += len;
  }
  const size_t count = offsets.size();
  offsets.push_back(static_cast<uint32_t>(lowered.size()));
  if (count < 4) return word_hash(lowered);
  BitTally tally;
  for (size_t i = 0; i + 4 <= count; ++i) {
    tally.add(word_hash(lowered.substr(offsets[i], offsets[i + 4] - offsets[i])));
  }
  return tally.fingerprint();
}

// Set of word pairs stored as pairs of word hashes, open addressing. Slots are chosen by the
// per-process keyed hash, since the words come from outside text. Pairs are queued item by item
// and inserted in batches, so that the cache misses of a batch's slots overlap.
class PairSet {
 public:
  PairSet() : keys_(slot_keys()), slots_(64) {}

  void queue(uint64_t a, uint64_t b) {
    Queued& q = queue_.emplace_back();
    q.a = a;
    q.b = b;
  }

  // Marks the end of an item's pairs.
  void end_item() { ends_.push_back(queue_.size()); }

  size_t queued() const { return queue_.size(); }

  // Inserts the queued pairs, appending the set's size after each item to `curve`.
  void drain(std::vector<uint64_t>& curve) {
    // Room for every queued pair first, so that no slot moves within the batch.
    while ((stored_ + queue_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (Queued& q : queue_) {
      q.slot = slot_of(q.a, q.b) & mask;
      __builtin_prefetch(&slots_[q.slot]);
    }
    size_t i = 0;
    for (size_t end : ends_) {
      for (; i < end; ++i) insert(queue_[i]);
      curve.push_back(size_);
    }
    queue_.clear();
    ends_.clear();
  }

 private:
  struct Slot {
    uint64_t a = 0;
    uint64_t b = 0;
  };
  struct Queued {
    uint64_t a, b;
    size_t slot;
  };

  size_t slot_of(uint64_t a, uint64_t b) const {
    return static_cast<size_t>(mix(a ^ keys_.k0, b ^ keys_.k1));
  }

  void insert(const Queued& q) {
    // (0, 0) marks an empty slot, so that pair is kept aside.
    if (q.a == 0 && q.b == 0) {
      size_ += has_zero_ ? 0 : 1;
      has_zero_ = true;
      return;
    }
    if (place(q.slot, q.a, q.b)) {
      ++stored_;
      ++size_;
    }
  }

  bool place(size_t i, uint64_t a, uint64_t b) {
    const size_t mask = slots_.size() - 1;
    for (;; i = (i + 1) & mask) {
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
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.a != 0 || s.b != 0) place(slot_of(s.a, s.b) & mask, s.a, s.b);
    }
  }

  const SlotKeys& keys_;
  std::vector<Slot> slots_;
  std::vector<Queued> queue_;
  std::vector<size_t> ends_;
  uint64_t stored_ = 0;
  uint64_t size_ = 0;
  bool has_zero_ = false;
};

// Queues the item's word pairs (of its lower-cased text): consecutive words, or (w, "") for a
// single word, or ("", "") for none.
template <typename NextWord>
void queue_pairs(NextWord next_word, PairSet& pairs) {
  static const uint64_t kEmpty = word_hash("");
  uint64_t previous = 0;
  size_t words = 0;
  std::string_view word;
  while (next_word(word)) {
    const uint64_t h = word_hash(word);
    if (words > 0) pairs.queue(previous, h);
    previous = h;
    ++words;
  }
  if (words == 1) pairs.queue(previous, kEmpty);
  if (words == 0) pairs.queue(kEmpty, kEmpty);
  pairs.end_item();
}

// ASCII white space, as unicode::is_white_space has it.
constexpr std::array<bool, 256> kAsciiSpace = [] {
  std::array<bool, 256> t{};
  for (int c = '\t'; c <= '\r'; ++c) t[c] = true;
  t[' '] = true;
  return t;
}();

// The words of an ASCII text, found 64 bytes at a time from a mask of its white space.
class AsciiWords {
 public:
  explicit AsciiWords(std::string_view text) : p_(text.data()), n_(text.size()) {}

  bool next(std::string_view& word) {
    for (;;) {
      if (changes_ == 0) {
        if (next_block_ >= n_) {
          if (!in_word_) return false;
          in_word_ = false;
          word = std::string_view(p_ + start_, n_ - start_);
          return true;
        }
        load_block();
        continue;
      }
      const size_t at = block_ + static_cast<size_t>(std::countr_zero(changes_));
      changes_ &= changes_ - 1;
      if (!in_word_) {
        start_ = at;
        in_word_ = true;
        continue;
      }
      in_word_ = false;
      word = std::string_view(p_ + start_, at - start_);
      return true;
    }
  }

 private:
  void load_block() {
    block_ = next_block_;
    next_block_ += 64;
    const char* q = p_ + block_;
    char padded[64];
    if (n_ - block_ < 64) {
      // Past the end counts as white space.
      std::memset(padded, ' ', sizeof padded);
      std::memcpy(padded, q, n_ - block_);
      q = padded;
    }
    uint64_t space = 0;
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i below_tab = _mm_set1_epi8('\t' - 1), above_cr = _mm_set1_epi8('\r' + 1);
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k));
      const __m128i controls =
          _mm_and_si128(_mm_cmpgt_epi8(v, below_tab), _mm_cmplt_epi8(v, above_cr));
      const __m128i is_space = _mm_or_si128(_mm_cmpeq_epi8(v, blank), controls);
      space |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(is_space)))
               << (16 * k);
    }
#else
    for (int k = 0; k < 64; ++k) {
      space |= static_cast<uint64_t>(kAsciiSpace[static_cast<unsigned char>(q[k])]) << k;
    }
#endif
    // A bit for every byte whose white-space state differs from the byte before.
    changes_ = space ^ ((space << 1) | previous_space_);
    previous_space_ = space >> 63;
  }

  const char* p_;
  size_t n_;
  size_t block_ = 0;
  size_t next_block_ = 0;
  uint64_t changes_ = 0;
  uint64_t previous_space_ = 1;
  size_t start_ = 0;
  bool in_word_ = false;
};

void queue_pairs_lowered(std::string_view lowered, bool ascii, PairSet& pairs) {
  const char* p = lowered.data();
  const size_t n = lowered.size();
  size_t i = 0;
  if (ascii) {
    AsciiWords words(lowered);
    queue_pairs([&](std::string_view& word) { return words.next(word); }, pairs);
    return;
  }
  queue_pairs(
      [&](std::string_view& word) {
        // Skip white space, then take the word up to the next white space.
        size_t len = 1;
        while (i < n) {
          if (!unicode::is_white_space(utf8::decode(p + i, n - i, &len))) break;
          i += len;
        }
        if (i == n) return false;
        const size_t start = i;
        i += len;
        while (i < n) {
          if (unicode::is_white_space(utf8::decode(p + i, n - i, &len))) break;
          i += len;
        }
        word = std::string_view(p + start, i - start);
        return true;
      },
      pairs);
}

// Pairs are inserted once this many are queued.
constexpr size_t kPairBatch = 256;

// Whether any of the n fingerprints at p is at most t bits from fp. These comparisons dominate
// the near-duplicate search, so wider instructions are used where the processor has them
// (chosen at run time, not by an ifunc, which sanitizer runtimes cannot start under).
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

// At most T bits differ when clearing the lowest set bit T times leaves nothing; four
// fingerprints per vector.
template <int T>
__attribute__((target("avx2,popcnt"))) bool any_within_avx2(uint64_t fp, const uint64_t* p,
                                                            size_t n) {
  const __m256i f = _mm256_set1_epi64x(static_cast<long long>(fp));
  const __m256i minus_one = _mm256_set1_epi64x(-1);
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i a = _mm256_xor_si256(f, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    __m256i b =
        _mm256_xor_si256(f, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
#pragma GCC unroll 4
    for (int k = 0; k < T; ++k) {
      a = _mm256_and_si256(a, _mm256_add_epi64(a, minus_one));
      b = _mm256_and_si256(b, _mm256_add_epi64(b, minus_one));
    }
    const __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi64(a, zero), _mm256_cmpeq_epi64(b, zero));
    if (!_mm256_testz_si256(hit, hit)) return true;
  }
  for (; i < n; ++i) {
    if (__builtin_popcountll(fp ^ p[i]) <= T) return true;
  }
  return false;
}

// Eight fingerprints per vector with their population counts; the last few by a masked load.
__attribute__((target("avx512f,avx512vpopcntdq"))) bool any_within_avx512(uint64_t fp,
                                                                          const uint64_t* p,
                                                                          size_t n, uint32_t t) {
  const __m512i f = _mm512_set1_epi64(static_cast<long long>(fp));
  const __m512i limit = _mm512_set1_epi64(t);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i a = _mm512_popcnt_epi64(_mm512_xor_si512(f, _mm512_loadu_si512(p + i)));
    const __m512i b = _mm512_popcnt_epi64(_mm512_xor_si512(f, _mm512_loadu_si512(p + i + 8)));
    if ((_mm512_cmple_epu64_mask(a, limit) | _mm512_cmple_epu64_mask(b, limit)) != 0) return true;
  }
  for (; i < n; i += 8) {
    const __mmask8 valid = static_cast<__mmask8>(n - i >= 8 ? 0xff : (1u << (n - i)) - 1);
    const __m512i a =
        _mm512_popcnt_epi64(_mm512_xor_si512(f, _mm512_maskz_loadu_epi64(valid, p + i)));
    if (_mm512_mask_cmple_epu64_mask(valid, a, limit) != 0) return true;
  }
  return false;
}
#endif

bool any_within(uint64_t fp, const uint64_t* p, size_t n, uint32_t t) {
#if defined(__x86_64__)
  const CpuFeatures cpu = cpu_features();
  if (cpu.avx512_popcount) return any_within_avx512(fp, p, n, t);
  if (cpu.avx2 && t <= 3) {
    switch (t) {
      case 0:
        return any_within_avx2<0>(fp, p, n);
      case 1:
        return any_within_avx2<1>(fp, p, n);
      case 2:
        return any_within_avx2<2>(fp, p, n);
      default:
        return any_within_avx2<3>(fp, p, n);
    }
  }
  if (cpu.popcnt) return any_within_popcnt(fp, p, n, t);
#endif
  return any_within_portable(fp, p, n, t);
}

using internal::NearIndex;

// The pairs (a, b), a < b, of the n fingerprints at g at most t bits apart, each as
// (a << 32) | b, appended to `hits`, stopping once `hits` holds `limit`. Chosen once per search
// like any_within.
using GroupScan = void (*)(const uint64_t* g, size_t n, uint32_t t, std::vector<uint64_t>& hits,
                           size_t limit);

void group_scan_portable(const uint64_t* g, size_t n, uint32_t t, std::vector<uint64_t>& hits,
                         size_t limit) {
  for (size_t a = 0; a + 1 < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      if (static_cast<uint32_t>(std::popcount(g[a] ^ g[b])) <= t) {
        hits.push_back((a << 32) | b);
        if (hits.size() >= limit) return;
      }
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("popcnt"))) void group_scan_popcnt(const uint64_t* g, size_t n, uint32_t t,
                                                         std::vector<uint64_t>& hits,
                                                         size_t limit) {
  for (size_t a = 0; a + 1 < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      if (static_cast<uint32_t>(__builtin_popcountll(g[a] ^ g[b])) <= t) {
        {
          hits.push_back((a << 32) | b);
          if (hits.size() >= limit) return;
        }
      }
    }
  }
}

__attribute__((target("avx512f,avx512vpopcntdq"))) void group_scan_avx512(
    const uint64_t* g, size_t n, uint32_t t, std::vector<uint64_t>& hits, size_t limit) {
  const __m512i most = _mm512_set1_epi64(t);
  for (size_t a = 0; a + 1 < n; ++a) {
    const __m512i f = _mm512_set1_epi64(static_cast<long long>(g[a]));
    for (size_t b = a + 1; b < n; b += 8) {
      const __mmask8 valid = static_cast<__mmask8>(n - b >= 8 ? 0xff : (1u << (n - b)) - 1);
      const __m512i x =
          _mm512_popcnt_epi64(_mm512_xor_si512(f, _mm512_maskz_loadu_epi64(valid, g + b)));
      for (unsigned hit = _mm512_mask_cmple_epu64_mask(valid, x, most); hit != 0; hit &= hit - 1) {
        {
          hits.push_back((a << 32) | (b + std::countr_zero(hit)));
          if (hits.size() >= limit) return;
        }
      }
    }
  }
}

// At most T bits differ when clearing the lowest set bit T times leaves nothing.
template <int T>
__attribute__((target("avx2,popcnt"))) void group_scan_avx2(const uint64_t* g, size_t n,
                                                            std::vector<uint64_t>& hits,
                                                            size_t limit) {
  const __m256i minus_one = _mm256_set1_epi64x(-1);
  const __m256i zero = _mm256_setzero_si256();
  for (size_t a = 0; a + 1 < n; ++a) {
    const __m256i f = _mm256_set1_epi64x(static_cast<long long>(g[a]));
    size_t b = a + 1;
    for (; b + 4 <= n; b += 4) {
      __m256i x = _mm256_xor_si256(f, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + b)));
#pragma GCC unroll 4
      for (int k = 0; k < T; ++k) x = _mm256_and_si256(x, _mm256_add_epi64(x, minus_one));
      for (unsigned hit = static_cast<unsigned>(
               _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(x, zero))));
           hit != 0; hit &= hit - 1) {
        {
          hits.push_back((a << 32) | (b + std::countr_zero(hit)));
          if (hits.size() >= limit) return;
        }
      }
    }
    for (; b < n; ++b) {
      if (__builtin_popcountll(g[a] ^ g[b]) <= T) {
        hits.push_back((a << 32) | b);
        if (hits.size() >= limit) return;
      }
    }
  }
}
#endif

GroupScan group_scan(uint32_t t) {
#if defined(__x86_64__)
  const CpuFeatures cpu = cpu_features();
  if (cpu.avx512_popcount) return group_scan_avx512;
  if (cpu.avx2 && t <= 3) {
    switch (t) {
      case 0:
        return [](const uint64_t* g, size_t n, uint32_t, std::vector<uint64_t>& hits,
                  size_t limit) { group_scan_avx2<0>(g, n, hits, limit); };
      case 1:
        return [](const uint64_t* g, size_t n, uint32_t, std::vector<uint64_t>& hits,
                  size_t limit) { group_scan_avx2<1>(g, n, hits, limit); };
      case 2:
        return [](const uint64_t* g, size_t n, uint32_t, std::vector<uint64_t>& hits,
                  size_t limit) { group_scan_avx2<2>(g, n, hits, limit); };
      default:
        return [](const uint64_t* g, size_t n, uint32_t, std::vector<uint64_t>& hits,
                  size_t limit) { group_scan_avx2<3>(g, n, hits, limit); };
    }
  }
  if (cpu.popcnt) return group_scan_popcnt;
#endif
  (void)t;
  return group_scan_portable;
}

// Up to this many distinct fingerprints the near-duplicate search goes item by item through
// four key tables (see key_masks); above it, it finds the near pairs under ten keys, whose
// groups stay short as the count grows (on the clustered fingerprints of a log of one pattern
// the four tables fall behind from a few tens of thousands).
constexpr size_t kFewFingerprints = size_t{1} << 15;

// Set of 64-bit fingerprints, open addressing with 0 kept aside; slots by the keyed hash.
class FingerprintSet {
 public:
  FingerprintSet() : key_(slot_keys().k2), slots_(64) {}

  // Fetches the slot where fp would start its search.
  void prefetch(uint64_t fp) const { __builtin_prefetch(&slots_[home(fp) & (slots_.size() - 1)]); }

  // False when fp was already in the set.
  bool insert(uint64_t fp) {
    if (fp == 0) {
      const bool added = !has_zero_;
      has_zero_ = true;
      return added;
    }
    if ((stored_ + 1) * 2 > slots_.size()) grow();
    if (!place(fp)) return false;
    ++stored_;
    return true;
  }

 private:
  bool place(uint64_t fp) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(fp) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == fp) return false;
      if (slots_[i] == 0) {
        slots_[i] = fp;
        return true;
      }
    }
  }

  size_t home(uint64_t fp) const {
    return static_cast<size_t>(mix(fp ^ key_, 0x9e3779b97f4a7c15ull));
  }

  void grow() {
    std::vector<uint64_t> old(slots_.size() * 2);
    old.swap(slots_);
    for (uint64_t fp : old) {
      if (fp != 0) place(fp);
    }
  }

  const uint64_t key_;
  std::vector<uint64_t> slots_;
  size_t stored_ = 0;
  bool has_zero_ = false;
};

// The near-duplicate tables are read at random places; on large tables, huge pages save most
// of the address translation misses. Only advice: nothing changes where the system declines.
void advise_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Bit masks of blocks that partition the 64 bit positions, each block holding about the same
// share of the fingerprints' variation. Any partition keeps the search below exact; a balanced
// one keeps its buckets small when the fingerprints vary in some bits far more than in others
// (a log of one pattern fixes many bits and leaves others to the varying numbers). The share
// of a bit is its entropy over a sample of the fingerprints.
using BitEntropy = std::array<double, 64>;

BitEntropy bit_entropy(std::span<const uint64_t> fps) {
  constexpr size_t kSample = 1 << 16;
  const size_t step = std::max<size_t>(1, fps.size() / kSample);
  std::array<uint32_t, 64> ones{};
  size_t sampled = 0;
  for (size_t i = 0; i < fps.size() && sampled < kSample; i += step, ++sampled) {
    for (uint64_t rest = fps[i]; rest != 0; rest &= rest - 1) ++ones[std::countr_zero(rest)];
  }
  BitEntropy entropy{};
  for (int b = 0; b < 64; ++b) {
    const double p = sampled == 0 ? 0.0 : static_cast<double>(ones[b]) / sampled;
    entropy[b] = p <= 0.0 || p >= 1.0 ? 0.0 : -(p * std::log2(p) + (1 - p) * std::log2(1 - p));
  }
  return entropy;
}

// The bits of `bits` dealt into `parts` masks, the most varying first, each to the part with
// the least entropy so far.
std::vector<uint64_t> balanced_split(uint64_t bits, const BitEntropy& entropy, int parts) {
  std::array<int, 64> order{};
  for (int b = 0; b < 64; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return entropy[a] > entropy[b]; });
  std::vector<uint64_t> masks(parts, 0);
  std::vector<double> share(parts, 0.0);
  for (int b : order) {
    if (((bits >> b) & 1) == 0) continue;
    int to = 0;
    for (int j = 1; j < parts; ++j) {
      if (share[j] < share[to] ||
          (share[j] == share[to] && std::popcount(masks[j]) < std::popcount(masks[to]))) {
        to = j;
      }
    }
    masks[to] |= uint64_t{1} << b;
    share[to] += entropy[b];
  }
  return masks;
}

std::vector<uint64_t> balanced_blocks(std::span<const uint64_t> fps, int blocks) {
  return balanced_split(~uint64_t{0}, bit_entropy(fps), blocks);
}

// The near-duplicate count over distinct fingerprints, for threshold 3 or less, with one table
// per key mask: every fingerprint within the threshold of a candidate agrees with it on all the
// bits of at least one mask (the masks are chosen so, see key_masks), so a candidate is compared
// only with the accepted fingerprints filed under its own key in each table. A table's buckets
// may mix keys, which only adds comparisons. The buckets are runs of one array, each with room
// for every fingerprint that maps to it, so that a bucket is read as a stream and nothing is
// allocated per bucket. Index counts positions in that array.
template <typename Index>
uint64_t count_indexed(const std::vector<uint64_t>& fps, uint32_t threshold,
                       const std::vector<uint64_t>& masks) {
  const size_t tables = masks.size();
  size_t table = 16;
  while (table * 8 < fps.size() && table < (size_t{1} << 24)) table *= 2;
  const int shift = 64 - std::countr_zero(table);
  const uint64_t key = slot_keys().k2;
  auto slot = [&](uint64_t fp, size_t t) {
    return t * table +
           static_cast<size_t>(mix((fp & masks[t]) ^ key, 0x9e3779b97f4a7c15ull) >> shift);
  };
  struct Bucket {
    Index start;
    Index end;
  };
  // The buckets are spread over tables too large for the cache: the loops below fetch the
  // buckets of the fingerprints a few steps ahead.
  constexpr size_t kAhead = 16;
  const size_t bucket_count = tables * table + 1;
  std::unique_ptr<Bucket[]> buckets = std::make_unique_for_overwrite<Bucket[]>(bucket_count);
  advise_huge_pages(buckets.get(), bucket_count * sizeof(Bucket));
  std::fill_n(buckets.get(), bucket_count, Bucket{0, 0});
  for (size_t i = 0; i < fps.size(); ++i) {
    if (i + kAhead < fps.size()) {
      for (size_t t = 0; t < tables; ++t)
        __builtin_prefetch(&buckets[slot(fps[i + kAhead], t) + 1], 1);
    }
    for (size_t t = 0; t < tables; ++t) ++buckets[slot(fps[i], t) + 1].start;
  }
  for (size_t i = 1; i < bucket_count; ++i) buckets[i].start += buckets[i - 1].start;
  for (size_t i = 0; i < bucket_count; ++i) buckets[i].end = buckets[i].start;
  std::unique_ptr<uint64_t[]> filed =
      std::make_unique_for_overwrite<uint64_t[]>(tables * fps.size());
  advise_huge_pages(filed.get(), tables * fps.size() * sizeof(uint64_t));
  std::vector<Bucket*> mine(tables);
  uint64_t unique = 0;
  for (size_t i = 0; i < fps.size(); ++i) {
    if (i + kAhead < fps.size()) {
      for (size_t t = 0; t < tables; ++t) __builtin_prefetch(&buckets[slot(fps[i + kAhead], t)], 1);
    }
    if (i + kAhead / 2 < fps.size()) {
      for (size_t t = 0; t < tables; ++t) {
        __builtin_prefetch(&filed[buckets[slot(fps[i + kAhead / 2], t)].start]);
      }
    }
    const uint64_t fp = fps[i];
    bool near = false;
    for (size_t t = 0; t < tables && !near; ++t) {
      mine[t] = &buckets[slot(fp, t)];
      near = any_within(fp, filed.get() + mine[t]->start, mine[t]->end - mine[t]->start, threshold);
    }
    if (near) continue;
    ++unique;
    for (size_t t = 0; t < tables; ++t) filed[mine[t]->end++] = fp;
  }
  return unique;
}

// Key masks for threshold 3 or less. Up to 3 differing bits touch at most 3 of the blocks of a
// partition. Four tables: four blocks, one of which the differing bits leave alone, each block
// a key. Ten tables: five blocks, two of which are left alone, each pair of blocks a key; keys
// about twice as long, so that buckets stay small as the count grows.
std::vector<uint64_t> key_masks(std::span<const uint64_t> fps, int tables) {
  if (tables == 4) return balanced_blocks(fps, 4);
  const std::vector<uint64_t> blocks = balanced_blocks(fps, 5);
  std::vector<uint64_t> masks;
  for (size_t a = 0; a < blocks.size(); ++a) {
    for (size_t b = a + 1; b < blocks.size(); ++b) masks.push_back(blocks[a] | blocks[b]);
  }
  return masks;
}

// A fingerprint with its index, and its group key while the pairs are sought.
struct KeyedFingerprint {
  uint64_t fp;
  uint32_t index;
  uint32_t key;
};

// Sorts by the low `bits` of the key, keeping the order of equal keys: least significant digit
// first, in passes of at most 12 bits.
void sort_by_key(std::vector<KeyedFingerprint>& items, std::vector<KeyedFingerprint>& scratch,
                 int bits) {
  scratch.resize(items.size());
  const int passes = (bits + 11) / 12;
  const int digit = (bits + passes - 1) / passes;
  for (int low = 0; low < bits; low += digit) {
    const uint32_t mask = (uint32_t{1} << digit) - 1;
    std::vector<size_t> starts((size_t{1} << digit) + 1, 0);
    for (const KeyedFingerprint& k : items) ++starts[((k.key >> low) & mask) + 1];
    for (size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
    for (const KeyedFingerprint& k : items) scratch[starts[(k.key >> low) & mask]++] = k;
    items.swap(scratch);
  }
}

// The pairs of distinct fingerprints at most `threshold` bits apart, as (later index << 32) |
// earlier index, each pair once, in any order. The fingerprints are grouped by each key in turn
// (a sort, read and written as streams) and compared within a group; a pair is taken under the
// first key both share. False, with `pairs` unfinished, once there are more than `cap`.
bool near_pairs(const std::vector<uint64_t>& fps, uint32_t threshold,
                const std::vector<uint64_t>& masks, size_t cap, size_t whole_group,
                std::vector<uint64_t>& pairs) {
  const size_t n = fps.size();
  // A group larger than `whole_group` is searched in four passes instead of all its pairs: a
  // pair within the threshold that shares a key differs in at most 3 of the other bits, so it
  // also agrees on one of four parts of those (pigeonhole again), and is met among the members
  // that share the key and that part. Smaller groups are compared whole, which the vector scan
  // does faster than the passes' sorting up to groups of about a thousand.
  const BitEntropy entropy = bit_entropy(fps);
  std::vector<std::vector<uint64_t>> parts(masks.size());
  for (size_t t = 0; t < masks.size(); ++t) parts[t] = balanced_split(~masks[t], entropy, 4);
  std::vector<std::pair<uint64_t, uint32_t>> by_part;
  std::vector<uint64_t> sub, sub_hits;
  std::vector<uint32_t> sub_position;
  // Groups by the top bits of a keyed hash of the key; keys that meet there only add
  // comparisons.
  const int bits = std::min(32, std::max(12, static_cast<int>(std::bit_width(n)) + 2));
  const uint64_t seed = slot_keys().k2;
  std::vector<KeyedFingerprint> items(n), scratch;
  std::vector<uint64_t> group, hits;
  const GroupScan scan = group_scan(threshold);
  for (size_t t = 0; t < masks.size(); ++t) {
    // Every pass leaves the items in some order; the index order of equal keys comes back
    // from the sort, which is stable, when it starts from index order.
    for (size_t i = 0; i < n; ++i) {
      const uint64_t h = mix((fps[i] & masks[t]) ^ seed, 0x9e3779b97f4a7c15ull) >> (64 - bits);
      items[i] = {fps[i], static_cast<uint32_t>(i), static_cast<uint32_t>(h)};
    }
    sort_by_key(items, scratch, bits);
    for (size_t start = 0, end; start < n; start = end) {
      const uint32_t key = items[start].key;
      for (end = start + 1; end < n && items[end].key == key;) ++end;
      if (end - start < 2) continue;
      group.clear();
      for (size_t i = start; i < end; ++i) group.push_back(items[i].fp);
      hits.clear();
      if (group.size() <= whole_group) {
        scan(group.data(), group.size(), threshold, hits, cap);
      } else {
        for (size_t part = 0; part < parts[t].size() && hits.size() < cap; ++part) {
          const uint64_t sub_key = masks[t] | parts[t][part];
          by_part.clear();
          for (size_t p = 0; p < group.size(); ++p) {
            by_part.emplace_back(group[p] & sub_key, static_cast<uint32_t>(p));
          }
          std::sort(by_part.begin(), by_part.end());
          for (size_t from = 0, to; from < by_part.size(); from = to) {
            for (to = from + 1; to < by_part.size() && by_part[to].first == by_part[from].first;) {
              ++to;
            }
            if (to - from < 2) continue;
            sub.clear();
            sub_position.clear();
            for (size_t q = from; q < to; ++q) {
              sub.push_back(group[by_part[q].second]);
              sub_position.push_back(by_part[q].second);
            }
            sub_hits.clear();
            scan(sub.data(), sub.size(), threshold, sub_hits, cap);
            for (uint64_t hit : sub_hits) {
              const uint32_t a = sub_position[hit >> 32];
              const uint32_t b = sub_position[static_cast<uint32_t>(hit)];
              const uint64_t differ = group[a] ^ group[b];
              // Taken under the first part both share.
              size_t first = 0;
              while ((differ & parts[t][first]) != 0) ++first;
              if (first != part) continue;
              hits.push_back((uint64_t{a} << 32) | b);
              if (hits.size() >= cap) break;
            }
            if (hits.size() >= cap || sub_hits.size() >= cap) {
              hits.resize(cap);
              break;
            }
          }
        }
      }
      if (hits.size() >= cap) return false;
      for (uint64_t hit : hits) {
        const size_t a = static_cast<size_t>(hit >> 32);
        const size_t b = static_cast<uint32_t>(hit);
        const uint64_t differ = group[a] ^ group[b];
        if ((differ & masks[t]) != 0) continue;  // met through the hash, not the key
        size_t first = 0;
        while ((differ & masks[first]) != 0) ++first;
        if (first != t) continue;
        if (pairs.size() == cap) return false;
        pairs.push_back((uint64_t{items[start + b].index} << 32) | items[start + a].index);
      }
    }
  }
  return true;
}

// The near-duplicate count from the near pairs: in index order, a fingerprint is dropped when
// one of its earlier partners was kept, which is the walk over accepted fingerprints exactly.
uint64_t count_from_pairs(size_t n, std::vector<uint64_t>& pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint8_t> dropped(n, 0);
  uint64_t drops = 0;
  for (uint64_t pair : pairs) {
    const uint32_t later = static_cast<uint32_t>(pair >> 32);
    const uint32_t earlier = static_cast<uint32_t>(pair);
    if (!dropped[later] && !dropped[earlier]) {
      dropped[later] = 1;
      ++drops;
    }
  }
  return n - drops;
}

uint64_t count_unique(std::span<const uint64_t> fps, uint32_t threshold, NearIndex index) {
  if (threshold >= 4) {
    std::vector<uint64_t> accepted;
    for (uint64_t fp : fps) {
      if (!any_within(fp, accepted.data(), accepted.size(), threshold)) accepted.push_back(fp);
    }
    return accepted.size();
  }
  // A fingerprint seen before is near: either it was accepted, or it is within the threshold
  // of an accepted one. Only first occurrences are searched.
  std::vector<uint64_t> firsts;
  {
    FingerprintSet seen;
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < fps.size(); ++i) {
      if (i + kAhead < fps.size()) seen.prefetch(fps[i + kAhead]);
      if (seen.insert(fps[i])) firsts.push_back(fps[i]);
    }
  }
  if (index == NearIndex::kChosen) {
    index = firsts.size() <= kFewFingerprints ? NearIndex::kFourTables : NearIndex::kPairs;
  }
  if ((index == NearIndex::kPairs || index == NearIndex::kPairsInParts) &&
      firsts.size() <= UINT32_MAX) {
    // Near pairs are few on ordinary input; past a bound (dense clusters of fingerprints) the
    // tables below take over, whose memory does not grow with the pairs.
    std::vector<uint64_t> pairs;
    const size_t whole_group = index == NearIndex::kPairs ? 1024 : 2;
    if (near_pairs(firsts, threshold, key_masks(firsts, 10), 4 * firsts.size() + 1024, whole_group,
                   pairs)) {
      return count_from_pairs(firsts.size(), pairs);
    }
    index = NearIndex::kTenTables;
  }
  const std::vector<uint64_t> masks = key_masks(firsts, index == NearIndex::kFourTables ? 4 : 10);
  if (masks.size() * firsts.size() <= UINT32_MAX) {
    return count_indexed<uint32_t>(firsts, threshold, masks);
  }
  return count_indexed<uint64_t>(firsts, threshold, masks);
}

}  // namespace

uint64_t count_unique_fingerprints(std::span<const uint64_t> fps, uint32_t threshold) {
  return count_unique(fps, threshold, NearIndex::kChosen);
}

namespace internal {

uint64_t count_unique_fingerprints_by(std::span<const uint64_t> fps, uint32_t threshold,
                                      NearIndex index) {
  return count_unique(fps, threshold, index);
}

}  // namespace internal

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
  return simhash_lowered(l, lowered.ascii(), offsets);
}

uint64_t count_unique_simhash(std::span<const std::string_view> items, uint32_t threshold) {
  std::vector<uint64_t> fps;
  fps.reserve(items.size());
  LoweredItem lowered;
  std::vector<uint32_t> offsets;
  for (std::string_view item : items) {
    std::string_view l = lowered.lower(item);
    fps.push_back(simhash_lowered(l, lowered.ascii(), offsets));
  }
  return count_unique_fingerprints(fps, threshold);
}

std::vector<uint64_t> bigram_curve(std::span<const std::string_view> items) {
  std::vector<uint64_t> curve;
  curve.reserve(items.size());
  PairSet pairs;
  LoweredItem lowered;
  for (std::string_view item : items) {
    std::string_view l = lowered.lower(item);
    queue_pairs_lowered(l, lowered.ascii(), pairs);
    if (pairs.queued() >= kPairBatch) pairs.drain(curve);
  }
  pairs.drain(curve);
  return curve;
}

namespace {

// A level-1 zlib stream whose output is only counted.
class DeflateCounter {
 public:
  DeflateCounter() {
    if (deflateInit(&zs_, 1) != Z_OK) fail("in-memory write");
  }
  // A copy of the stream as it stands: it continues from the same input and output.
  explicit DeflateCounter(DeflateCounter& from) : written_(from.written_) {
    if (deflateCopy(&zs_, &from.zs_) != Z_OK) fail("in-memory write");
  }
  DeflateCounter(const DeflateCounter&) = delete;
  DeflateCounter& operator=(const DeflateCounter&) = delete;
  ~DeflateCounter() { deflateEnd(&zs_); }

  void write(const char* data, size_t size) {
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
      // zlib counts input in unsigned int; longer inputs go in pieces.
      const size_t piece = std::min<size_t>(size, UINT_MAX);
      zs_.next_in = const_cast<unsigned char*>(in);
      zs_.avail_in = static_cast<unsigned>(piece);
      do {
        run(Z_NO_FLUSH, "in-memory write");
      } while (zs_.avail_out == 0 || zs_.avail_in != 0);
      in += piece;
      size -= piece;
    }
  }

  // Ends the stream; the length of the complete zlib stream.
  uint64_t finish() {
    while (run(Z_FINISH, "flush") != Z_STREAM_END) {
    }
    return written_;
  }

 private:
  int run(int flush, const char* failure) {
    unsigned char out[1 << 14];
    zs_.next_out = out;
    zs_.avail_out = sizeof out;
    const int status = deflate(&zs_, flush);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) fail(failure);
    written_ += sizeof out - zs_.avail_out;
    return status;
  }

  z_stream zs_{};
  uint64_t written_ = 0;
};

}  // namespace

uint64_t deflate_size(std::string_view bytes) {
  DeflateCounter stream;
  stream.write(bytes.data(), bytes.size());
  return stream.finish();
}

JoinedDeflateSizes joined_deflate_sizes(std::span<const std::string_view> items,
                                        size_t head_items) {
  // The items go through one stream in pieces of a reused buffer. Level-1 deflate does not
  // depend on how its input is cut, so the stream holds exactly the state of compressing the
  // head alone once the head has gone in; a copy of it finished there gives the head's length.
  JoinedDeflateSizes sizes;
  DeflateCounter stream;
  constexpr size_t kBuffer = 1 << 16;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kBuffer);
  size_t used = 0;
  auto flush = [&] {
    stream.write(buffer.get(), used);
    used = 0;
  };
  auto append = [&](const char* p, size_t size) {
    if (used + size > kBuffer) {
      flush();
      if (size > kBuffer) {
        stream.write(p, size);
        return;
      }
    }
    std::memcpy(buffer.get() + used, p, size);
    used += size;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      append("\n", 1);
      ++sizes.full_length;
    }
    append(items[i].data(), items[i].size());
    sizes.full_length += items[i].size();
    if (i + 1 == head_items) {
      sizes.head_length = sizes.full_length;
      if (sizes.head_length > 0) {
        flush();
        DeflateCounter head(stream);
        sizes.head_size = head.finish();
      }
    }
  }
  flush();
  sizes.full_size = stream.finish();
  return sizes;
}

uint64_t validate_k_by_compression(std::span<const std::string_view> items, uint64_t k,
                                   uint64_t max, double threshold) {
  const uint64_t n = items.size();
  if (k >= n || k >= max) return k;
  size_t full_len = n - 1;
  for (std::string_view item : items) full_len += item.size();
  if (full_len < 200) return k;
  const JoinedDeflateSizes sizes = joined_deflate_sizes(items, static_cast<size_t>(k));
  double rf = static_cast<double>(sizes.full_size) / static_cast<double>(sizes.full_length);
  double rh = sizes.head_length == 0
                  ? 1.0
                  : static_cast<double>(sizes.head_size) / static_cast<double>(sizes.head_length);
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
  LoweredItem lowered;
  std::vector<uint32_t> offsets;
  for (std::string_view item : items) {
    std::string_view l = lowered.lower(item);
    fps.push_back(simhash_lowered(l, lowered.ascii(), offsets));
    queue_pairs_lowered(l, lowered.ascii(), pairs);
    if (pairs.queued() >= kPairBatch) pairs.drain(curve);
  }
  pairs.drain(curve);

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
