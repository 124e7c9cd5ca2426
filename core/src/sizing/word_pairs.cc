/*
 * Turns each item's lower-cased text into a stream of word-pair hashes queued on a PairSet, and
 * builds the curve of distinct pairs per item. bigram_curve lowers an item, hands it to
 * queue_pairs_lowered, which picks a word splitter (a 64-byte white-space mask for ASCII, UTF-8
 * decoding otherwise), and queue_pairs hashes and queues the pairs and closes the item. Drains
 * happen every kPairBatch queued pairs and once at the end, so each item's count lands in the
 * curve in order.
 */
#include "sizing/word_pairs.h"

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

#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp {
namespace sizer_internal {
namespace {

// Queues the item's word pairs (of its lower-cased text): consecutive words, or (w, "") for a
// single word, or ("", "") for none.
template <typename NextWord>
void queue_pairs(NextWord next_word, PairSet& pairs) {
  // Pairs of a lone word, or of an empty item, use this hash as the missing side, so such items
  // still count as one pair.
  static const uint64_t kEmpty = word_hash("");
  uint64_t previous = 0;
  size_t words = 0;
  std::string_view word;
  while (next_word(word)) {
    const uint64_t h = word_hash(word);
    // Only from the second word on is there a pair: three words give two pairs.
    if (words > 0) pairs.queue(previous, h);
    previous = h;
    ++words;
  }
  if (words == 1) pairs.queue(previous, kEmpty);
  if (words == 0) pairs.queue(kEmpty, kEmpty);
  // Called for every item, even one with no words, so drain appends exactly one curve entry per
  // item.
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
      // Set bits of changes_ alternate between word starts and word ends, because a word is a run
      // between two state changes.
      const size_t at = block_ + static_cast<size_t>(std::countr_zero(changes_));
      // Clears the lowest set bit, the change just consumed.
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
    // A last block shorter than 64 bytes is padded, so a word that ends inside it gets its end bit
    // at n_.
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
      // The signed byte compares leave bytes of 0x80 and above out of the tab-to-carriage-return
      // range.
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
    // Carries the last byte's state into the next block's shift.
    previous_space_ = space >> 63;
  }

  const char* p_;
  size_t n_;
  size_t block_ = 0;
  size_t next_block_ = 0;
  uint64_t changes_ = 0;
  // Starts as white space, so a word at byte 0 marks a change: for "ab cd" the change bits are 0,
  // 2, 3 and 5, giving "ab" and "cd".
  uint64_t previous_space_ = 1;
  size_t start_ = 0;
  bool in_word_ = false;
};

}  // namespace

void queue_pairs_lowered(std::string_view lowered, bool ascii, PairSet& pairs) {
  const char* p = lowered.data();
  const size_t n = lowered.size();
  size_t i = 0;
  if (ascii) {
    AsciiWords words(lowered);
    queue_pairs([&](std::string_view& word) { return words.next(word); }, pairs);
    return;
  }
  // The lambda keeps i between calls, so each call resumes after the previous word.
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
        // len still holds the width of the first non-space character decoded by the skip loop, so
        // this steps past it.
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

}  // namespace sizer_internal

std::vector<uint64_t> bigram_curve(std::span<const std::string_view> items) {
  std::vector<uint64_t> curve;
  curve.reserve(items.size());
  sizer_internal::PairSet pairs;
  sizer_internal::LoweredItem lowered;
  for (std::string_view item : items) {
    std::string_view l = lowered.lower(item);
    sizer_internal::queue_pairs_lowered(l, lowered.ascii(), pairs);
    // Draining only after a batch has built up lets its slot prefetches overlap, while each item's
    // count stays exact.
    if (pairs.queued() >= sizer_internal::kPairBatch) pairs.drain(curve);
  }
  pairs.drain(curve);
  return curve;
}

}  // namespace wisp
