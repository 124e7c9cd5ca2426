#include "transforms/text_crusher/selection.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "relevance/bm25.h"
#include "signals/keyword_detector.h"
#include "transforms/text_crusher/secret_rail.h"
#include "util/ascii.h"
#include "util/failure.h"
#include "util/saturating.h"
#include "util/seeded_hash.h"
#include "util/siphash.h"
#include "util/unicode.h"
#include "util/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wisp::text {
namespace {

std::string_view span_text(std::string_view text, const Segment& s) {
  return text.substr(s.start, s.end - s.start);
}

// Keyword weights: 0.35 times the category's priority, both as 32-bit floats.
constexpr float kErrorWeight = 0.35f * 0.95f;
constexpr float kWarningWeight = 0.35f * 0.75f;
constexpr float kImportanceWeight = 0.35f * 0.6f;
constexpr float kSecurityWeight = 0.35f * 0.85f;
constexpr float kMarkdownWeight = 0.35f * 0.45f;

float category_weight(KeywordCategory category) {
  switch (category) {
    case KeywordCategory::kError:
      return kErrorWeight;
    case KeywordCategory::kWarning:
      return kWarningWeight;
    case KeywordCategory::kImportance:
      return kImportanceWeight;
    case KeywordCategory::kSecurity:
      return kSecurityWeight;
    case KeywordCategory::kMarkdown:
      return kMarkdownWeight;
    case KeywordCategory::kNone:
      break;
  }
  return 0.0f;
}

bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    char32_t c = utf8::decode(text.data() + i, text.size() - i, &len);
    if (!unicode::is_white_space(c) || utf8::is_invalid(c, len)) return false;
    i += len;
  }
  return true;
}

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

float position_term(uint64_t ordinal, size_t n) {
  if (n < 2) return 0.2f;
  float ratio = static_cast<float>(ordinal) / static_cast<float>(n - 1);
  return std::fabs(ratio * 2.0f - 1.0f) * 0.2f;
}

// Hash tables of 64-bit fingerprints taken from outside text: bucketed by a keyed hash (a
// multiply by per-process keys, both halves of the product folded), so chosen texts cannot
// pile into one bucket.
struct KeyedU64Hash {
  size_t operator()(uint64_t v) const {
    static const uint64_t k0 = seeded_hash("text crusher fingerprint key 0");
    static const uint64_t k1 = seeded_hash("text crusher fingerprint key 1") | 1;
    const unsigned __int128 m = static_cast<unsigned __int128>(v ^ k0) * k1;
    return static_cast<size_t>(static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64));
  }
};

// The two exact-duplicate sets (fingerprints of normalized words, and of shapes) in one flat
// table with linear probing: a fingerprint and the sets holding it share a slot, so prose
// without digits, whose words and shapes are the same text, costs one probe for both. Sized
// up front for the expected entries; the fingerprints and the marks of the sets holding them
// are kept apart (9 bytes a slot rather than 16 with padding), since on large inputs the
// table is the largest memory of the call. Zero marks an empty slot, so the fingerprint 0 is
// kept aside.
class SeenFingerprints {
 public:
  static constexpr uint8_t kWords = 1;
  static constexpr uint8_t kShapes = 2;

  explicit SeenFingerprints(size_t expected) {
    size_t capacity = 64;
    while (capacity < 2 * expected) capacity *= 2;
    fingerprints_.assign(capacity, 0);
    marks_.assign(capacity, 0);
  }

  // Asks for the slot where a look-up of v starts to be brought into the cache.
  void prefetch(uint64_t v) const {
    const size_t at = KeyedU64Hash{}(v) & (fingerprints_.size() - 1);
    __builtin_prefetch(&fingerprints_[at], 1);
    __builtin_prefetch(&marks_[at], 1);
  }

  // Adds the fingerprint to the sets in `marks`; returns those of them that held it before.
  uint8_t add(uint64_t v, uint8_t marks) {
    if (v == 0) return std::exchange(zero_marks_, zero_marks_ | marks) & marks;
    if (2 * (size_ + 1) > fingerprints_.size()) grow();
    const size_t mask = fingerprints_.size() - 1;
    for (size_t i = KeyedU64Hash{}(v)&mask;; i = (i + 1) & mask) {
      if (fingerprints_[i] == v) return std::exchange(marks_[i], marks_[i] | marks) & marks;
      if (fingerprints_[i] == 0) {
        fingerprints_[i] = v;
        marks_[i] = marks;
        ++size_;
        return 0;
      }
    }
  }

 private:
  void grow() {
    std::vector<uint64_t> old_fingerprints(2 * fingerprints_.size(), 0);
    std::vector<uint8_t> old_marks(2 * marks_.size(), 0);
    old_fingerprints.swap(fingerprints_);
    old_marks.swap(marks_);
    const size_t mask = fingerprints_.size() - 1;
    for (size_t k = 0; k < old_fingerprints.size(); ++k) {
      if (old_fingerprints[k] == 0) continue;
      size_t i = KeyedU64Hash{}(old_fingerprints[k]) & mask;
      while (fingerprints_[i] != 0) i = (i + 1) & mask;
      fingerprints_[i] = old_fingerprints[k];
      marks_[i] = old_marks[k];
    }
  }

  std::vector<uint64_t> fingerprints_;
  std::vector<uint8_t> marks_;
  size_t size_ = 0;
  uint8_t zero_marks_ = 0;
};

// Windows up to this many words are hashed from their joined text. Longer windows would make
// the hashing quadratic in a segment's word count, so they are fingerprinted by a polynomial
// rolling hash over the words' hashes instead (same equality, linear time).
constexpr uint64_t kDirectWindowMax = 64;

constexpr uint64_t kMersenne61 = (uint64_t{1} << 61) - 1;

// Reduces a value below 2p to the one representative below p, so equal residues compare
// equal wherever they were computed.
uint64_t reduce_mod61(uint64_t v) {
  if (v >= kMersenne61) v -= kMersenne61;
  if (v >= kMersenne61) v -= kMersenne61;
  return v;
}

uint64_t mul_mod61(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  uint64_t lo = static_cast<uint64_t>(product) & kMersenne61;
  uint64_t hi = static_cast<uint64_t>(product >> 61);
  return reduce_mod61(lo + hi);
}

uint64_t add_mod61(uint64_t a, uint64_t b) { return reduce_mod61(a + b); }

uint64_t pow_mod61(uint64_t base, uint64_t exp) {
  uint64_t result = 1;
  while (exp) {
    if (exp & 1) result = mul_mod61(result, base);
    base = mul_mod61(base, base);
    exp >>= 1;
  }
  return result;
}

// A random base per process keeps chosen word sequences from colliding on purpose.
uint64_t rolling_base() {
  static const uint64_t base = [] {
    uint64_t b = seeded_hash("text crusher shingle base") % kMersenne61;
    return b < 2 ? b + 2 : b;
  }();
  return base;
}

// The distinct window fingerprints of a segment's shapes, sorted.
std::vector<uint64_t> shingle_set(const SegmentWords& w, uint64_t size) {
  const size_t count = w.word_count();
  const size_t windows = count - size + 1;
  std::vector<uint64_t> set;
  set.reserve(windows);
  if (size <= kDirectWindowMax) {
    // Shapes are joined by single spaces, so a window's joined text is one slice.
    for (size_t i = 0; i < windows; ++i) {
      const size_t from = w.shape_starts[i];
      const size_t to = w.shape_starts[i + size] - 1;
      set.push_back(shingle_hash(std::string_view(w.shapes).substr(from, to - from)));
    }
  } else {
    const uint64_t base = rolling_base();
    const uint64_t top = pow_mod61(base, size - 1);
    std::vector<uint64_t> h(count);
    for (size_t i = 0; i < count; ++i) h[i] = shingle_hash(w.shape(i)) % kMersenne61;
    uint64_t acc = 0;
    for (size_t i = 0; i < size; ++i) acc = add_mod61(mul_mod61(acc, base), h[i]);
    set.push_back(acc);
    for (size_t i = size; i < count; ++i) {
      acc = add_mod61(acc, kMersenne61 - mul_mod61(h[i - size], top));
      acc = add_mod61(mul_mod61(acc, base), h[i]);
      set.push_back(acc);
    }
  }
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

// The stored shingle sets of the near-duplicate test, as their sizes and an inverted index
// from window fingerprint to the stored sets holding it. Counting the common windows through
// the index costs only the shared (set, window) pairs, so sets with nothing in common (most
// prose) cost nothing to compare.
class StoredShingles {
 public:
  void add(const std::vector<uint64_t>& set) {
    const size_t index = sizes_.size();
    sizes_.push_back(set.size());
    counts_.push_back(0);
    for (uint64_t h : set) postings_[h].push_back(index);
  }

  // Whether the set reaches the threshold against some stored set.
  bool near(const std::vector<uint64_t>& set, double threshold) {
    // Every pair reaches a threshold at or below 0 (sets are never empty) and none reaches NaN.
    if (std::isnan(threshold)) return false;
    if (threshold <= 0.0) return !sizes_.empty();
    // Above 0 only a set with a common window can reach it, so just those are visited (in any
    // order: the answer is whether one reaches it).
    for (uint64_t h : set) {
      auto it = postings_.find(h);
      if (it == postings_.end()) continue;
      for (size_t index : it->second) {
        if (counts_[index]++ == 0) touched_.push_back(index);
      }
    }
    bool found = false;
    const double a = static_cast<double>(set.size());
    for (size_t index : touched_) {
      const double b = static_cast<double>(sizes_[index]);
      const double common = static_cast<double>(counts_[index]);
      counts_[index] = 0;
      if (found) continue;
      // J never exceeds min / max, so a pair below the threshold there cannot reach it.
      if (std::min(a, b) / std::max(a, b) < threshold) continue;
      const double union_size = a + b - common;
      const double j = union_size == 0.0 ? 0.0 : common / union_size;
      found = j >= threshold;
    }
    touched_.clear();
    return found;
  }

 private:
  std::vector<size_t> sizes_;
  std::vector<size_t> counts_;   // common windows with the set being tested; zero between tests
  std::vector<size_t> touched_;  // the entries of counts_ to reset
  std::unordered_map<uint64_t, std::vector<size_t>, KeyedU64Hash> postings_;
};

// IEEE-754 total order of 32-bit floats as an unsigned key.
uint32_t total_order_key(float value) {
  uint32_t bits = std::bit_cast<uint32_t>(value);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// Sorts keys whose lower halves ascend on entry into ascending order: a stable byte-wise
// radix sort of the upper halves (linear, where a comparison sort of every candidate was the
// largest cost of the selection), skipping bytes that all keys share.
void sort_by_upper_half(std::vector<uint64_t>& keys) {
  const size_t n = keys.size();
  if (n < 256) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::array<std::array<size_t, 256>, 4> counts{};
  for (const uint64_t key : keys) {
    for (int d = 0; d < 4; ++d) ++counts[d][(key >> (32 + 8 * d)) & 0xFF];
  }
  std::vector<uint64_t> spare(n);
  for (int d = 0; d < 4; ++d) {
    const int shift = 32 + 8 * d;
    std::array<size_t, 256>& at = counts[d];
    if (at[(keys[0] >> shift) & 0xFF] == n) continue;
    size_t sum = 0;
    for (size_t& c : at) sum += std::exchange(c, sum);
    for (const uint64_t key : keys) spare[at[(key >> shift) & 0xFF]++] = key;
    keys.swap(spare);
  }
}

uint64_t budget_bytes(const TextCrusherConfig& config, double bias, size_t protected_len) {
  double scaled = (static_cast<double>(protected_len) * config.target_ratio) * std::fmax(bias, 0.0);
  return saturating_count(std::ceil(scaled));
}

// One scan of the segments' stretch of text with `automaton` for the first match of each
// segment: a match
// inside a segment is one that a scan of the segment alone meets too, with the same neighbours
// inside it. For such a match in segment k with no ASCII word byte beside it in the segment,
// `slot(k, category)` names where the segment's first match of that kind goes; it is filled
// only while kNone. Once `settled(k)` is true after such a fill, the rest of segment k is not
// read: the scan starts again at the next segment's start, which meets the same matches inside
// that segment as one from further before. Returns the segments that some match runs into or
// out of, which the caller scans on their own; all of them when the segments are not in
// ascending order without overlap.
template <class Slot, class Settled>
std::vector<bool> first_matches(const KeywordAutomaton& automaton, std::string_view text,
                                std::span<const Segment> segments, Slot slot, Settled settled) {
  const size_t n = segments.size();
  bool ordered = true;
  for (size_t k = 0; k < n && ordered; ++k) {
    ordered = segments[k].start < segments[k].end && segments[k].end <= text.size() &&
              (k == 0 || segments[k - 1].end <= segments[k].start);
  }
  std::vector<bool> alone(n, !ordered);
  if (!ordered || n == 0) return alone;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t k = 0;
  // From the first segment's start: a scan starting at a segment's start meets the same
  // matches inside it as one from further before, once the matches reaching into it are set
  // apart (see above).
  size_t base = segments.front().start;
  auto it = automaton.matcher.find_iter(text.substr(base, segments.back().end - base));
  while (auto m = it.next()) {
    const size_t start = base + m->start;
    const size_t end = base + m->end;
    while (k < n && segments[k].end <= start) ++k;
    if (k == n) break;
    const Segment& s = segments[k];
    if (start < s.start || end > s.end) {
      for (size_t j = k; j < n && segments[j].start < end; ++j) alone[j] = true;
      continue;
    }
    const KeywordCategory category = automaton.categories[m->pattern];
    KeywordCategory& first = slot(k, category);
    if (first != KeywordCategory::kNone || alone[k]) continue;
    const bool word_before = start > s.start && is_ascii_word_byte(p[start - 1]);
    const bool word_after = end < s.end && is_ascii_word_byte(p[end]);
    if (word_before || word_after) continue;
    first = category;
    if (!settled(k)) continue;
    if (k + 1 == n) break;
    base = segments[k + 1].start;
    it = automaton.matcher.find_iter(text.substr(base, segments.back().end - base));
  }
  return alone;
}

// first_keyword_category of every segment (of those flagged in `wanted`, or of all when it
// is empty; kNone for the rest) from one scan of the whole text (see first_matches).
std::vector<KeywordCategory> first_categories(const KeywordAutomaton& automaton,
                                              std::string_view text,
                                              std::span<const Segment> segments,
                                              const std::vector<bool>& wanted) {
  const size_t n = segments.size();
  std::vector<KeywordCategory> out(n, KeywordCategory::kNone);
  auto is_wanted = [&](size_t k) { return wanted.empty() || wanted[k]; };
  const std::vector<bool> alone = first_matches(
      automaton, text, segments,
      [&](size_t k, KeywordCategory) -> KeywordCategory& { return out[k]; },
      [](size_t) { return true; });
  for (size_t k = 0; k < n; ++k) {
    if (!is_wanted(k)) {
      out[k] = KeywordCategory::kNone;
    } else if (alone[k]) {
      out[k] = first_keyword_category(automaton, span_text(text, segments[k]));
    }
  }
  return out;
}

void append_gap_line(std::string& out) {
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += "[...]";
}

}  // namespace

// Bytes that end the quick walk over the rest of a word: ASCII white space and every byte of
// a longer character.
constexpr std::array<bool, 256> kWordWalkStop = [] {
  std::array<bool, 256> t{};
  for (int c = '\t'; c <= '\r'; ++c) t[c] = true;
  t[' '] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// The first byte in [i, n) that kWordWalkStop holds, or n; eight bytes at a time. Each
// byte's flag is exact (the ranges are tested on the low seven bits, which cannot carry into
// the next byte), except the space test's, which may also flag bytes above a real space: the
// lowest flag is always a real one.
size_t word_walk_end(const unsigned char* bytes, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
  while (std::endian::native == std::endian::little && n - i >= 8) {
    uint64_t v;
    std::memcpy(&v, bytes + i, 8);
    const uint64_t low = v & kLows;
    const uint64_t from_tab = (low + kOnes * (0x80 - '\t')) & kHighs;
    const uint64_t past_cr = (low + kOnes * (0x80 - '\r' - 1)) & kHighs;
    const uint64_t x = v ^ (kOnes * ' ');
    const uint64_t space = (x - kOnes) & ~x & kHighs;
    const uint64_t stop = (v & kHighs) | (from_tab & ~past_cr) | space;
    if (stop != 0) {
      // Little-endian: the first byte in memory is the lowest.
      return i + static_cast<size_t>(std::countr_zero(stop)) / 8;
    }
    i += 8;
  }
  while (i < n && !kWordWalkStop[bytes[i]]) ++i;
  return i;
}

bool has_capitalised_words(std::string_view text) {
  int count = 0;
  bool first_word = true;
  bool in_word = false;
  int chars_seen = 0;  // characters of the current word looked at (up to 2)
  bool starts_upper = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (in_word && (first_word || chars_seen >= 2)) {
      // The rest of a word that no longer counts: only where it ends matters.
      i = word_walk_end(bytes, i, n);
      if (i == n) break;
    }
    // ASCII characters are told apart by their byte alone; the Unicode tables agree with
    // these tests on ASCII (upper case is A-Z, alphabetic the 52 letters).
    const unsigned char b = bytes[i];
    size_t len = 1;
    bool space;
    char32_t c = b;
    if (b < 0x80) {
      space = b == ' ' || (b >= '\t' && b <= '\r');
    } else {
      c = utf8::decode(text.data() + i, n - i, &len);
      space = unicode::is_white_space(c) && !utf8::is_invalid(c, len);
    }
    i += len;
    if (space) {
      if (in_word) first_word = false;
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      chars_seen = 0;
    }
    if (first_word || chars_seen >= 2) continue;
    ++chars_seen;
    if (chars_seen == 1) {
      starts_upper = c < 0x80 ? (c >= 'A' && c <= 'Z') : unicode::is_uppercase(c);
    } else if (starts_upper &&
               (c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : unicode::is_alphabetic(c))) {
      if (++count >= 2) return true;
    }
  }
  return false;
}

uint64_t shingle_hash(std::string_view text) {
  SipHash13 hasher;
  hasher.update(text);
  hasher.update_byte(0xFF);
  return hasher.finish();
}

namespace {

void append_word_shape(std::string& out, std::string_view word) {
  bool in_digits = false;
  for (char c : word) {
    if (c >= '0' && c <= '9') {
      if (!in_digits) out.push_back('#');
      in_digits = true;
    } else {
      out.push_back(c);
      in_digits = false;
    }
  }
}

}  // namespace

std::string word_shape(std::string_view word) {
  std::string out;
  append_word_shape(out, word);
  return out;
}

// ASCII byte classes of the word scan (bits).
enum : uint8_t { kOther = 0, kSpace = 1, kAlnum = 2, kDigit = 4, kLetter = 8, kUpper = 16 };
constexpr std::array<uint8_t, 128> kAsciiClass = [] {
  std::array<uint8_t, 128> t{};
  for (int c = '\t'; c <= '\r'; ++c) t[c] = kSpace;
  t[' '] = kSpace;
  for (int c = '0'; c <= '9'; ++c) t[c] = kAlnum | kDigit;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlnum | kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlnum | kLetter | kUpper;
  return t;
}();

constexpr std::array<uint8_t, 128> kAsciiLower = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

void SegmentWords::add_word(std::string_view word) {
  if (!words.empty()) words.push_back(' ');
  const size_t word_start = words.size();
  unicode::append_lower(words, word);
  digits_ = digits_ || has_ascii_digit(std::string_view(words).substr(word_start));
  ++count_;
}

void SegmentWords::assign(std::string_view text) {
  assign_words(text);
  add_shapes();
}

namespace {

// Set bits of each byte value: std::popcount is a library call where the build has no popcnt.
constexpr std::array<uint8_t, 256> kBitCount = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) t[v] = static_cast<uint8_t>(std::popcount(v));
  return t;
}();

// Set bits of a 16-lane mask.
inline unsigned popcount16(unsigned mask) { return kBitCount[mask & 0xFF] + kBitCount[mask >> 8]; }

// What a walk over the words of ASCII text gives besides the words.
struct AsciiWords {
  size_t len = 0;       // bytes of words written
  size_t count = 0;     // words written (they are joined by single spaces)
  bool digits = false;  // the text holds an ASCII digit
  size_t capitals = 0;  // pieces after the first that open with A-Z and a letter
};

// The words of ASCII text in one walk, sixteen bytes at a time, written to `buffer` (at least
// n + 16 bytes; `readable`: bytes from `p` on that may be read, at least n); false, with `w`
// unfinished, as soon as a byte past ASCII turns up. The words come out as SegmentWords has them:
// each white-space byte writes one space unless the words are empty or already end in one, letters
// and digits are written lowered, other bytes are dropped, and a space left at the end is taken
// off. A block is written whole, lowered with white space made spaces, and then its bytes that
// write nothing are squeezed out (none where it holds only words and single spaces); which
// bytes write, the piece starts and the capitals come from the block's masks, so that text
// dense with punctuation also moves a whole block a step. Only a tail too short to read as a
// block goes byte by byte.
bool ascii_words(const unsigned char* p, size_t n, size_t readable, char* buffer, AsciiWords& w) {
  char* out = buffer;
  bool ends_sep = true;    // the words are empty or end in a space
  bool prev_space = true;  // the byte before is white space, or the segment starts here
  bool first_piece = true;
  size_t capitals = 0;
  size_t written_spaces = 0;
  bool digits = false;
  auto letter_at = [&](size_t j) { return j < n && p[j] < 0x80 && (kAsciiClass[p[j]] & kLetter); };
  auto step = [&](size_t j) {
    const uint8_t cls = kAsciiClass[p[j]];
    digits |= (cls & kDigit) != 0;
    if (cls & kSpace) {
      if (!ends_sep) {
        *out++ = ' ';
        ++written_spaces;
      }
      ends_sep = true;
      prev_space = true;
      return;
    }
    if (prev_space) {
      if (!first_piece && (cls & kUpper) && letter_at(j + 1)) ++capitals;
      first_piece = false;
    }
    prev_space = false;
    if (cls & kAlnum) {
      ends_sep = false;
      *out++ = static_cast<char>(kAsciiLower[p[j]]);
    }
  };
  size_t i = 0;
#if defined(__SSE2__)
  auto in_range = [](__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  // The block of r bytes at `at` (its lanes `real`); false at a byte past ASCII. Inlined into
  // the loop over whole blocks, where r and `real` are constants, and once for the last one.
  auto block = [&](size_t at, size_t r, unsigned real) __attribute__((always_inline)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    if ((static_cast<unsigned>(_mm_movemask_epi8(v)) & real) != 0) return false;
    // Bytes below 0x80 compare the same as signed values.
    const __m128i space =
        _mm_or_si128(in_range(v, '\t', '\r'), _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    const __m128i upper = in_range(v, 'A', 'Z');
    const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i digit = in_range(v, '0', '9');
    const unsigned ms = static_cast<unsigned>(_mm_movemask_epi8(space)) & real;
    const unsigned ma =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digit))) & real;
    // Lanes that write: letters and digits, and white space whose nearest writing lane before
    // it, past lanes that write nothing, is a letter or digit (before the first lane: the
    // words' end). Adding a bit behind each letter or digit to the quiet lanes carries it
    // through the quiet run it opens to the first lane that may write.
    const unsigned quiet = real & ~(ms | ma);
    const unsigned behind_alnum = (ma << 1) | (ends_sep ? 0u : 1u);
    const unsigned spaces = (quiet + behind_alnum) & ~quiet & ms;
    const unsigned write = ma | spaces;
    written_spaces += popcount16(spaces);
    const __m128i lowered = _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    const __m128i words =
        _mm_or_si128(_mm_andnot_si128(space, lowered), _mm_and_si128(space, _mm_set1_epi8(' ')));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words);
    if ((write & (write + 1)) == 0) {
      // The writing lanes lead the block: they stand where they belong already.
      out += std::countr_one(write);
    } else {
      // Moved down over the lanes that write nothing; each goes to a place at or before its
      // own, which is read before anything is written there.
      char* to = out;
      for (unsigned m = write; m != 0; m &= m - 1) *to++ = out[std::countr_zero(m)];
      out = to;
    }
    unsigned piece_starts = real & ~ms & ((ms << 1) | (prev_space ? 1u : 0u));
    if (first_piece && piece_starts != 0) {
      piece_starts &= piece_starts - 1;  // the first piece never counts
      first_piece = false;
    }
    const unsigned ml = static_cast<unsigned>(_mm_movemask_epi8(letter)) & real;
    digits |= (ma & ~ml) != 0;
    const unsigned next_letter = (ml >> 1) | (letter_at(at + r) ? 1u << (r - 1) : 0u);
    const unsigned capital =
        piece_starts & static_cast<unsigned>(_mm_movemask_epi8(upper)) & next_letter;
    capitals += popcount16(capital);
    if (write != 0) ends_sep = ((spaces >> (std::bit_width(write) - 1)) & 1) != 0;
    prev_space = ((ms >> (r - 1)) & 1) != 0;
    return true;
  };
  for (; n - i >= 16; i += 16) {
    if (!block(i, 16, 0xFFFFu)) return false;
  }
  // The last block of a segment is read as sixteen bytes too where the text goes on that far,
  // its lanes past the segment masked off.
  if (i < n && readable - i >= 16) {
    if (!block(i, n - i, (1u << (n - i)) - 1)) return false;
    i = n;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] >= 0x80) return false;
    step(i);
  }
  if (out != buffer && out[-1] == ' ') {
    --out;
    --written_spaces;
  }
  w.len = static_cast<size_t>(out - buffer);
  w.count = w.len == 0 ? 0 : written_spaces + 1;
  w.digits = digits;
  w.capitals = capitals;
  return true;
}

}  // namespace

// The words of ASCII text through ascii_words, which reads no further than the text here.
void SegmentWords::assign_ascii_words(const unsigned char* bytes, size_t n) {
  // Never longer than the text; room for the walk's last block of sixteen.
  if (buffer_size_ < n + 16) {
    buffer_size_ = std::max(n + 16, 2 * buffer_size_);
    buffer_ = std::make_unique_for_overwrite<char[]>(buffer_size_);
  }
  AsciiWords w;
  ascii_words(bytes, n, n, buffer_.get(), w);  // ASCII text: it always finishes
  words.assign(buffer_.get(), w.len);
  count_ = w.count;
  digits_ = w.digits;
  ascii_ = true;
  capitalised_ = w.capitals >= 2;
}

void SegmentWords::assign_words(std::string_view text) {
  words.clear();
  shapes.clear();
  shape_starts.clear();
  count_ = 0;
  digits_ = false;
  ascii_ = false;
  capitalised_ = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (is_ascii_text(text)) {
    assign_ascii_words(bytes, n);
    return;
  }
  size_t i = 0;
  while (i < n) {
    // Fast path: a piece of ASCII bytes only, lowered straight into the words in one walk.
    // Should the piece turn out to hold other bytes, the words are cut back and the general
    // path takes it from the start.
    const size_t words_mark = words.size();
    bool empty = true;
    bool digits = false;
    size_t j = i;
    bool ascii = true;
    while (j < n) {
      const unsigned char b = bytes[j];
      if (b >= 0x80) {
        ascii = false;
        break;
      }
      const uint8_t cls = kAsciiClass[b];
      if (cls & kSpace) break;
      ++j;
      if (!(cls & kAlnum)) continue;
      if (empty) {
        empty = false;
        if (!words.empty()) words.push_back(' ');
      }
      digits |= b <= '9';
      words.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
    }
    if (ascii) {
      if (!empty) ++count_;
      digits_ = digits_ || digits;
      i = j + 1;  // past the white space (or the end)
      continue;
    }
    words.resize(words_mark);
    // General path for a piece with other characters: keep alphanumeric characters, then
    // apply the full lower-case mapping to the whole piece.
    piece_.clear();
    while (i < n) {
      size_t len = 0;
      const char32_t c = utf8::decode(text.data() + i, n - i, &len);
      const bool invalid = utf8::is_invalid(c, len);
      i += len;
      if (invalid) continue;
      if (unicode::is_white_space(c)) break;
      if (unicode::is_alphabetic(c) || unicode::is_number(c)) {
        piece_.append(text.data() + i - len, len);
      }
    }
    if (!piece_.empty()) add_word(piece_);
  }
}

void SegmentWords::add_shapes() {
  // Never longer than the words: written in place, then cut to length.
  shapes.resize(words.size());
  shape_starts.clear();
  if (count_ > 0) shape_starts.push_back(0);
  char* const begin = shapes.data();
  char* out = begin;
  bool in_digits = false;
  for (const char c : words) {
    if (c == ' ') {
      *out++ = ' ';
      shape_starts.push_back(static_cast<size_t>(out - begin));
      in_digits = false;
    } else if (c >= '0' && c <= '9') {
      if (!in_digits) *out++ = '#';
      in_digits = true;
    } else {
      *out++ = c;
      in_digits = false;
    }
  }
  shapes.resize(static_cast<size_t>(out - begin));
  // Sentinel: one past the end of the last shape plus its (absent) separator.
  shape_starts.push_back(shapes.size() + 1);
}

std::vector<std::string> normalized_words(std::string_view text) {
  SegmentWords w;
  w.assign(text);
  std::vector<std::string> out;
  size_t start = 0;
  while (!w.words.empty() && start <= w.words.size()) {
    size_t end = w.words.find(' ', start);
    if (end == std::string::npos) end = w.words.size();
    out.emplace_back(w.words, start, end - start);
    start = end + 1;
  }
  return out;
}

namespace {

// shingle_hash of a text held in a string of the caller's: the terminator is appended for one
// hash of the whole, then taken off again.
uint64_t shingle_hash_of(std::string& text) {
  text.push_back('\xFF');
  const uint64_t hash = siphash13(text);
  text.pop_back();
  return hash;
}

}  // namespace

namespace {

// The primary category of each segment, else its warning category (kNone for neither), from
// one scan with the automaton of both lists: as first_categories for each list, whose match
// rules this follows.
std::vector<KeywordCategory> primary_then_warning(const KeywordDetector& detector,
                                                  const KeywordAutomaton& both,
                                                  std::string_view text,
                                                  std::span<const Segment> segments) {
  const size_t n = segments.size();
  std::vector<KeywordCategory> primary(n, KeywordCategory::kNone);
  std::vector<KeywordCategory> warning(n, KeywordCategory::kNone);
  const std::vector<bool> alone = first_matches(
      both, text, segments,
      [&](size_t k, KeywordCategory category) -> KeywordCategory& {
        return category == KeywordCategory::kWarning ? warning[k] : primary[k];
      },
      // A primary match decides the segment; a warning one may still be passed by one.
      [&](size_t k) { return primary[k] != KeywordCategory::kNone; });
  for (size_t k = 0; k < n; ++k) {
    if (alone[k]) {
      const std::string_view seg = span_text(text, segments[k]);
      primary[k] = first_keyword_category(detector.primary_automaton(), seg);
      if (primary[k] == KeywordCategory::kNone) {
        primary[k] = first_keyword_category(detector.warning_automaton(), seg);
      }
    } else if (primary[k] == KeywordCategory::kNone) {
      primary[k] = warning[k];
    }
  }
  return primary;
}

}  // namespace

std::vector<KeywordCategory> keyword_categories(const KeywordDetector& detector,
                                                std::string_view text,
                                                std::span<const Segment> segments) {
  const size_t n = segments.size();
  std::vector<KeywordCategory> categories;
  if (const KeywordAutomaton* both = detector.primary_and_warning_automaton()) {
    categories = primary_then_warning(detector, *both, text, segments);
  } else {
    categories = first_categories(detector.primary_automaton(), text, segments, {});
    std::vector<bool> open(n);
    for (size_t i = 0; i < n; ++i) open[i] = categories[i] == KeywordCategory::kNone;
    const std::vector<KeywordCategory> warnings =
        first_categories(detector.warning_automaton(), text, segments, open);
    for (size_t i = 0; i < n; ++i) {
      if (categories[i] == KeywordCategory::kNone) categories[i] = warnings[i];
    }
  }
  // Most segments start with a byte that starts no prefix; an empty prefix starts them all.
  const std::vector<std::string>& prefixes = detector.registry().markdown_prefixes;
  std::array<bool, 257> may_start{};  // by first byte, then for the empty segment
  for (const std::string& prefix : prefixes) {
    if (prefix.empty()) {
      may_start.fill(true);
      break;
    }
    may_start[static_cast<unsigned char>(prefix[0])] = true;
  }
  for (size_t i = 0; i < n; ++i) {
    if (categories[i] != KeywordCategory::kNone) continue;
    const std::string_view seg = span_text(text, segments[i]);
    if (may_start[seg.empty() ? 256 : static_cast<unsigned char>(seg[0])] &&
        has_markdown_prefix(seg, prefixes)) {
      categories[i] = KeywordCategory::kMarkdown;
    }
  }
  return categories;
}

namespace {

// The facts of a segment of ASCII text from its words (see ascii_words; `buffer` at least
// 2n + 16 bytes, the shapes are written behind the words); false as soon as a byte past ASCII
// turns up.
bool ascii_segment_facts(const unsigned char* p, size_t n, size_t readable, char* buffer,
                         SegmentFacts& f) {
  AsciiWords w;
  if (!ascii_words(p, n, readable, buffer, w)) return false;
  const size_t len = w.len;
  const size_t count = w.count;
  f.word_count = count;
  f.digit = w.digits;
  f.capitalised = w.capitals >= 2;
  if (count == 0) return true;
  buffer[len] = '\xFF';
  f.word_hash = siphash13(std::string_view(buffer, len + 1));
  if (!f.digit) {
    f.shape_hash = f.word_hash;
    return true;
  }
  // Shapes: each run of digits one "#".
  char* const shapes = buffer + len + 1;
  char* s = shapes;
  bool in_digits = false;
  for (size_t j = 0; j < len; ++j) {
    const char c = buffer[j];
    const bool digit = c >= '0' && c <= '9';
    if (!(digit && in_digits)) *s++ = digit ? '#' : c;
    in_digits = digit;
  }
  *s++ = '\xFF';
  f.shape_hash = siphash13(std::string_view(shapes, static_cast<size_t>(s - shapes)));
  return true;
}

}  // namespace

namespace {

// segment_facts written to `facts` (zero-initialised, one per segment).
void segment_facts_into(std::string_view text, std::span<const Segment> segments,
                        SegmentFacts* facts) {
  SegmentWords words;  // reused: one buffer for every segment
  std::unique_ptr<char[]> buffer;
  size_t buffer_size = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string_view seg = span_text(text, segments[i]);
    if (buffer_size < 2 * seg.size() + 16) {
      buffer_size = std::max(2 * seg.size() + 16, 2 * buffer_size);
      buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    }
    if (ascii_segment_facts(reinterpret_cast<const unsigned char*>(seg.data()), seg.size(),
                            text.size() - segments[i].start, buffer.get(), facts[i])) {
      continue;
    }
    words.assign_words(seg);
    SegmentFacts& f = facts[i];
    f.word_count = words.word_count();
    // Only segments with a byte past ASCII come here.
    f.digit = has_ascii_digit(seg);
    f.capitalised = has_capitalised_words(seg);
    if (f.word_count == 0) continue;
    f.word_hash = shingle_hash_of(words.words);
    if (words.words_are_shapes()) {
      f.shape_hash = f.word_hash;
    } else {
      words.add_shapes();
      f.shape_hash = shingle_hash_of(words.shapes);
    }
  }
}

}  // namespace

std::vector<SegmentFacts> segment_facts(std::string_view text, std::span<const Segment> segments) {
  std::vector<SegmentFacts> facts(segments.size());
  segment_facts_into(text, segments, facts.data());
  return facts;
}

std::vector<float> score_segments(const TextCrusher& engine, std::string_view text,
                                  std::span<const Segment> segments, std::string_view context) {
  const std::vector<SegmentFacts> facts = segment_facts(text, segments);
  return score_segments(engine, text, segments, context, facts);
}

std::vector<float> bm25_terms(const TextCrusher& engine, std::string_view text,
                              std::span<const Segment> segments, std::string_view context) {
  const size_t n = segments.size();
  std::vector<float> bm25(n, 0.0f);
  if (!is_blank(context)) {
    std::vector<std::string_view> items;
    items.reserve(n);
    for (const Segment& s : segments) items.push_back(span_text(text, s));
    std::vector<double> scores = engine.bm25.score_values(items, context);
    for (size_t i = 0; i < n && i < scores.size(); ++i) bm25[i] = static_cast<float>(scores[i]);
  }
  return bm25;
}

std::vector<float> score_segments(const TextCrusher& engine, std::string_view text,
                                  std::span<const Segment> segments, std::string_view context,
                                  std::span<const SegmentFacts> facts) {
  const std::vector<float> bm25 = bm25_terms(engine, text, segments, context);
  return score_segments(engine, text, segments, facts, bm25);
}

namespace {

// The score of segment s of n from its BM25 term, keyword category and facts; the terms are
// added in this order.
float segment_score(const Segment& s, size_t ordinal, size_t n, float bm25,
                    KeywordCategory category, bool digit, bool capitalised) {
  float score = bm25 * 0.4f;
  score = score + position_term(ordinal, n);
  score = score + category_weight(category);
  score = score + (digit ? 0.1f : 0.0f);
  score = score + (capitalised ? 0.1f : 0.0f);
  score = score + (s.kind == SegmentKind::kCodeFence ? 0.15f : 0.0f);
  return std::min(score, 1.0f);
}

std::vector<float> combine_scores(std::span<const Segment> segments,
                                  std::span<const SegmentFacts> facts, std::span<const float> bm25,
                                  std::span<const KeywordCategory> categories) {
  const size_t n = segments.size();
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = segment_score(segments[i], i, n, bm25[i], categories[i], facts[i].digit,
                           facts[i].capitalised);
  }
  return out;
}

// Whether a segment is mandatory before the secret rail is asked.
bool mandatory_by_place(const TextCrusherConfig& config, const Segment& s, uint64_t ordinal,
                        uint64_t last_from) {
  return s.is_protected || s.kind == SegmentKind::kHeading || ordinal < config.always_keep_first ||
         ordinal >= last_from;
}

uint64_t keep_last_from(const TextCrusherConfig& config, size_t n) {
  return config.always_keep_last > n ? 0 : n - config.always_keep_last;
}

// Why a segment is mandatory.
enum class RailKeep : uint8_t { kNo, kByPlace, kSecret };

// Whether segment `s` of `text` (ordinal `ordinal`; `last_from` as keep_last_from of the whole
// list) is mandatory by its place, else by the secret rail alone. may_hold[k] is may_hold_secret
// of it, read only with the rail on and only for a segment not kept by its place (a hot loop
// calls this for every segment).
RailKeep rail_keeps(const TextCrusherConfig& config, std::string_view text, const Segment& s,
                    uint64_t ordinal, uint64_t last_from, const std::vector<bool>& may_hold,
                    size_t k) {
  if (mandatory_by_place(config, s, ordinal, last_from)) return RailKeep::kByPlace;
  if (config.secret_keep_rail && may_hold[k] && looks_like_secret(span_text(text, s))) {
    return RailKeep::kSecret;
  }
  return RailKeep::kNo;
}

}  // namespace

std::vector<float> score_segments(const TextCrusher& engine, std::string_view text,
                                  std::span<const Segment> segments,
                                  std::span<const SegmentFacts> facts,
                                  std::span<const float> bm25) {
  const std::vector<KeywordCategory> categories =
      keyword_categories(engine.detector, text, segments);
  return combine_scores(segments, facts, bm25, categories);
}

MandatoryKeeps mandatory_segments(const TextCrusherConfig& config, std::string_view text,
                                  std::span<const Segment> segments) {
  const size_t n = segments.size();
  const uint64_t last_from = keep_last_from(config, n);
  std::vector<bool> may_hold;
  if (config.secret_keep_rail) may_hold = may_hold_secret(text, segments);
  MandatoryKeeps keeps;
  keeps.mandatory.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    const RailKeep keep = rail_keeps(config, text, segments[i], i, last_from, may_hold, i);
    if (keep == RailKeep::kNo) continue;
    keeps.mandatory[i] = true;
    ++keeps.count;
    if (keep == RailKeep::kSecret) ++keeps.secret;
  }
  return keeps;
}

DuplicateDrops drop_duplicates(const TextCrusherConfig& config, std::string_view text,
                               std::span<const Segment> segments,
                               const std::vector<bool>& mandatory) {
  const std::vector<SegmentFacts> facts = segment_facts(text, segments);
  return drop_duplicates(config, text, segments, mandatory, facts);
}

namespace {

// The repeat test of drop_duplicates, taken one segment at a time in ordinal order.
class DuplicateFilter {
 public:
  DuplicateFilter(const TextCrusherConfig& config, std::span<const Segment> segments)
      : config_(config),
        near_enabled_(segments.size() <= config.max_pairwise_dedup_segments),
        seen_(segments.size()) {}

  // The table outgrows the caches on large inputs, so each look-up's slot is fetched a few
  // segments ahead.
  static constexpr size_t kAhead = 8;
  void prefetch(const SegmentFacts& f) const {
    if (f.word_count == 0) return;
    seen_.prefetch(f.word_hash);
    seen_.prefetch(f.shape_hash);
  }

  // Whether the next segment, `s` of `text`, with its facts and whether it is mandatory, is
  // dropped as a repeat of the segments before it. Its text is cut out only for the rare
  // near-duplicate test.
  bool drop(std::string_view text, const Segment& s, const SegmentFacts& f, bool mandatory) {
    if (f.word_count == 0) return false;
    // Both insertions always happen, so a later repeat is caught by either.
    const uint8_t before =
        f.shape_hash == f.word_hash
            ? seen_.add(f.word_hash, SeenFingerprints::kWords | SeenFingerprints::kShapes)
            : seen_.add(f.word_hash, SeenFingerprints::kWords) |
                  seen_.add(f.shape_hash, SeenFingerprints::kShapes);
    if (before != 0) return !mandatory;
    if (!near_enabled_ || f.word_count < config_.shingle_size) return false;
    if (config_.shingle_size == 0) fail(std::string(kWindowSizeZeroMessage));
    words_.assign(span_text(text, s));
    std::vector<uint64_t> set = shingle_set(words_, config_.shingle_size);
    if (!mandatory && stored_.near(set, config_.dedup_threshold)) return true;
    stored_.add(set);
    return false;
  }

 private:
  const TextCrusherConfig& config_;
  bool near_enabled_;
  SeenFingerprints seen_;
  StoredShingles stored_;
  SegmentWords words_;  // for the near-duplicate test
};

}  // namespace

DuplicateDrops drop_duplicates(const TextCrusherConfig& config, std::string_view text,
                               std::span<const Segment> segments,
                               const std::vector<bool>& mandatory,
                               std::span<const SegmentFacts> facts) {
  const size_t n = segments.size();
  DuplicateDrops drops;
  drops.dropped.assign(n, false);
  DuplicateFilter filter(config, segments);
  for (size_t i = 0; i < n; ++i) {
    if (i + DuplicateFilter::kAhead < n) filter.prefetch(facts[i + DuplicateFilter::kAhead]);
    if (filter.drop(text, segments[i], facts[i], mandatory[i])) {
      drops.dropped[i] = true;
      ++drops.count;
    }
  }
  return drops;
}

SegmentPlan plan_segments(const TextCrusher& engine, std::string_view text,
                          std::span<const Segment> segments, std::string_view context) {
  const size_t n = segments.size();
  const TextCrusherConfig& config = engine.config;
  SegmentPlan plan;
  plan.keeps.mandatory.assign(n, false);
  plan.drops.dropped.assign(n, false);
  // What the score reads besides the BM25 term, which is known only once every segment is
  // read; the facts themselves are kept only for their stretch.
  struct Traits {
    KeywordCategory category;
    bool digit;
    bool capitalised;
  };
  std::vector<Traits> traits(n);
  std::optional<Bm25Batch> bm25;
  if (!is_blank(context)) {
    bm25.emplace(engine.bm25, context);
  }
  const uint64_t last_from = keep_last_from(config, n);
  DuplicateFilter filter(config, segments);
  // Stretches of about this many bytes of text, which with their segments' own lists stay
  // well inside a core's cache between the readings.
  constexpr size_t kStretch = 128 * 1024;
  constexpr size_t kAhead = DuplicateFilter::kAhead;
  std::vector<std::string_view> items;
  std::vector<SegmentFacts> facts;
  std::vector<bool> may_hold;
  for (size_t a = 0; a < n;) {
    size_t b = a + 1;
    while (b < n && segments[b].end - segments[a].start < kStretch) ++b;
    const std::span<const Segment> part = segments.subspan(a, b - a);
    if (bm25) {
      items.clear();
      for (const Segment& s : part) items.push_back(span_text(text, s));
      bm25->add(items);
    }
    facts.assign(part.size(), SegmentFacts{});
    segment_facts_into(text, part, facts.data());
    const std::vector<KeywordCategory> categories = keyword_categories(engine.detector, text, part);
    if (config.secret_keep_rail) may_hold = may_hold_secret_within(text, part);
    for (size_t k = 0; k < part.size() && k < kAhead; ++k) filter.prefetch(facts[k]);
    for (size_t k = 0; k < part.size(); ++k) {
      if (k + kAhead < part.size()) filter.prefetch(facts[k + kAhead]);
      const size_t i = a + k;
      // The steps in their order for this segment: its score's terms, whether it is
      // mandatory, whether it repeats an earlier one.
      traits[i] = Traits{categories[k], facts[k].digit, facts[k].capitalised};
      const RailKeep keep = rail_keeps(config, text, part[k], i, last_from, may_hold, k);
      const bool mandatory = keep != RailKeep::kNo;
      if (mandatory) {
        plan.keeps.mandatory[i] = true;
        ++plan.keeps.count;
        if (keep == RailKeep::kSecret) ++plan.keeps.secret;
      }
      if (filter.drop(text, part[k], facts[k], mandatory)) {
        plan.drops.dropped[i] = true;
        ++plan.drops.count;
      }
    }
    a = b;
  }
  std::vector<double> terms;
  if (bm25) terms = bm25->values();
  plan.scores.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const float term = i < terms.size() ? static_cast<float>(terms[i]) : 0.0f;
    plan.scores[i] = segment_score(segments[i], i, n, term, traits[i].category, traits[i].digit,
                                   traits[i].capitalised);
  }
  return plan;
}

std::vector<uint64_t> select_within_budget(const TextCrusherConfig& config, double bias,
                                           size_t protected_len, std::span<const Segment> segments,
                                           const std::vector<float>& scores,
                                           const std::vector<bool>& mandatory,
                                           const std::vector<bool>& dropped) {
  const size_t n = segments.size();
  const uint64_t budget = budget_bytes(config, bias, protected_len);
  std::vector<uint8_t> keep(n, 0);
  size_t kept_count = 0;
  uint64_t used = 0;
  auto take = [&](size_t i) {
    keep[i] = 1;
    ++kept_count;
    used += segments[i].end - segments[i].start;
  };
  // Candidates best score first, then in text order. Each is one 64-bit key: the inverted
  // order key of its score above its ordinal, so ascending keys are the wanted order, and a
  // stable radix sort on the upper half keeps ties in text order. Lists too long for 32-bit
  // ordinals take a comparison sort.
  const bool packed = n <= std::numeric_limits<uint32_t>::max();
  std::vector<uint64_t> order;
  order.reserve(n);
  // The candidates come in score order, so on large lists each look-up of a segment would
  // miss the caches: their lengths are read from a compact copy made in text order instead.
  std::vector<uint32_t> lengths(n);
  bool short_lengths = true;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t len = segments[i].end - segments[i].start;
    short_lengths &= len <= std::numeric_limits<uint32_t>::max();
    lengths[i] = static_cast<uint32_t>(len);
    if (mandatory[i]) {
      take(i);
    } else if (!dropped[i]) {
      order.push_back(packed ? (uint64_t{~total_order_key(scores[i])} << 32) | i : i);
    }
  }
  if (packed) {
    sort_by_upper_half(order);
    for (uint64_t& key : order) key &= 0xFFFFFFFFu;
  } else {
    std::sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
      uint32_t kx = total_order_key(scores[x]);
      uint32_t ky = total_order_key(scores[y]);
      if (kx != ky) return kx > ky;
      return x < y;
    });
  }
  for (const uint64_t i : order) {
    const uint64_t len = short_lengths ? uint64_t{lengths[i]} : segments[i].end - segments[i].start;
    if (used + len <= budget || kept_count < config.min_kept_segments) {
      keep[i] = 1;
      ++kept_count;
      used += len;
    }
  }
  std::vector<uint64_t> kept;
  kept.reserve(kept_count);
  for (size_t i = 0; i < n; ++i) {
    if (keep[i]) kept.push_back(i);
  }
  return kept;
}

std::string render_kept(std::string_view text, std::span<const Segment> segments,
                        std::span<const uint64_t> kept) {
  std::string out;
  if (kept.empty()) return out;
  // Sized once: the kept spans, each separator or gap line (at most 7 bytes), both ends' gap
  // lines, and room for the marker that the crusher appends.
  size_t bound = 12 + 256;
  for (size_t k = 0; k < kept.size(); ++k) {
    const Segment& s = segments[kept[k]];
    bound += s.end - s.start;
    if (k > 0) bound += std::max<size_t>(s.start - segments[kept[k - 1]].end, 7);
  }
  out.reserve(bound);
  if (kept.front() != 0) out += "[...]\n";
  for (size_t k = 0; k < kept.size(); ++k) {
    const Segment& s = segments[kept[k]];
    if (k > 0) {
      const Segment& previous = segments[kept[k - 1]];
      if (kept[k] == kept[k - 1] + 1) {
        out += text.substr(previous.end, s.start - previous.end);
      } else {
        append_gap_line(out);
        out.push_back('\n');
      }
    }
    out += span_text(text, s);
  }
  if (kept.back() + 1 < segments.size()) append_gap_line(out);
  return out;
}

}  // namespace wisp::text
