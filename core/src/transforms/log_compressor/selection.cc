#include "transforms/log_compressor/selection.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sizing/adaptive_sizer.h"
#include "util/ascii.h"
#include "util/seeded_hash.h"
#include "util/short_equal.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::log {
namespace {

// From the slash at `s`: the end of the longest run of word characters and slashes after it,
// and the last slash of that run at least two bytes after `s` (npos when there is none).
std::pair<size_t, size_t> path_run(std::string_view text, size_t s) {
  // ASCII word bytes and slashes by one table look-up each; other bytes past ASCII are
  // decoded.
  static constexpr auto kRunByte = [] {
    std::array<uint8_t, 128> table{};  // 1: word byte, 2: slash
    for (int c = 0; c < 128; ++c) table[c] = is_ascii_word_byte(static_cast<unsigned char>(c));
    table['/'] = 2;
    return table;
  }();
  size_t j = s + 1;
  size_t last = std::string_view::npos;
#if defined(__SSE2__)
  // Sixteen bytes at a time while they are ASCII word bytes and slashes; from the first other
  // byte on (the run's end, or a byte past ASCII to decode) the loop below goes on.
  const char* p = text.data();
  const __m128i lower_a = _mm_set1_epi8('a'), zero = _mm_set1_epi8('0');
  while (j + 16 <= text.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    const __m128i from_zero = _mm_sub_epi8(v, zero);
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(from_zero, _mm_set1_epi8(9)), from_zero);
    const __m128i from_a = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), lower_a);
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8(25)), from_a);
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('/'));
    const __m128i in_run = _mm_or_si128(_mm_or_si128(digit, letter),
                                        _mm_or_si128(slash, _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
    const unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(in_run)) & 0xffffu;
    const unsigned before_stop = stop != 0 ? (1u << std::countr_zero(stop)) - 1 : 0xffffu;
    // Only a slash at least two bytes after s counts: the first byte looked at is s + 1.
    unsigned slashes = static_cast<unsigned>(_mm_movemask_epi8(slash)) & before_stop;
    if (j == s + 1) slashes &= ~1u;
    if (slashes != 0) last = j + 31 - static_cast<size_t>(std::countl_zero(slashes));
    if (stop != 0) {
      j += static_cast<size_t>(std::countr_zero(stop));
      break;
    }
    j += 16;
  }
#endif
  while (j < text.size()) {
    const unsigned char b = text[j];
    if (b < 0x80) {
      const uint8_t kind = kRunByte[b];
      if (kind == 0) break;
      if (kind == 2 && j >= s + 2) last = j;
      ++j;
      continue;
    }
    size_t len = 1;
    const char32_t c = utf8::decode(text.data() + j, text.size() - j, &len);
    if (utf8::is_invalid(c, len) || !unicode::is_word_char(c)) break;
    j += len;
  }
  return {j, last};
}

// Score descending, then index ascending.
bool ranks_before(const LogLine& a, const LogLine& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.index < b.index;
}

// Distinct keys numbered 0, 1, ... in order of first sight. The keys are stored back to back
// in one buffer, each once, and found through an open-addressing table placed by the keyed
// hash and kept at most half full: no string or node per key. A slot holds hash bits beside the
// number, so a probe that meets other keys reads nothing else: a log of many distinct keys
// outgrows the caches. With Word = uint32_t a slot is eight bytes, twice as many per cache line
// as with 64-bit words; it needs fewer than 2^30 keys, so that the table's size and the numbers
// fit 32 bits (the slot's hash bits, the high half of the hash, then also place it).
template <typename Word>
class KeyNumbering {
 public:
  // The table hash of `key`.
  static Word hash_of(std::string_view key) {
    return static_cast<Word>(seeded_hash(key) >> (64 - 8 * sizeof(Word)));
  }

  // Asks for the slot a key of this hash is looked up from, ahead of its number(): on a large
  // table that first read misses the caches.
  void prefetch(Word hash) const {
    __builtin_prefetch(&slots_[static_cast<size_t>(hash) & (slots_.size() - 1)]);
  }

  // The number of `key`; `*is_new` tells whether this is its first sight.
  size_t number(std::string_view key, bool* is_new) { return number(key, hash_of(key), is_new); }

  // The same, with the key's hash_of() already known.
  size_t number(std::string_view key, Word hash, bool* is_new) {
    const size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>(hash) & mask;
    for (; slots_[at].id != kEmpty; at = (at + 1) & mask) {
      if (slots_[at].hash == hash && stored(slots_[at].id) == key) {
        *is_new = false;
        return slots_[at].id;
      }
    }
    const size_t d = size_++;
    keys_ += key;
    starts_.push_back(keys_.size());
    slots_[at] = Slot{hash, static_cast<Word>(d)};
    if (2 * size_ > slots_.size()) grow();
    *is_new = true;
    return d;
  }

  size_t size() const { return size_; }

  // Whether `key` is the key numbered d (d below size()).
  bool holds(size_t d, std::string_view key) const { return same_text(stored(d), key); }

 private:
  static constexpr Word kEmpty = static_cast<Word>(-1);
  struct Slot {
    Word hash = 0;
    Word id = kEmpty;
  };

  std::string_view stored(size_t d) const {
    return std::string_view(keys_).substr(starts_[d], starts_[d + 1] - starts_[d]);
  }

  void grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.id == kEmpty) continue;
      size_t at = static_cast<size_t>(slot.hash) & mask;
      while (slots_[at].id != kEmpty) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::string keys_;
  std::vector<size_t> starts_{0};  // key d is keys_[starts_[d], starts_[d + 1])
  size_t size_ = 0;
  std::vector<Slot> slots_ = std::vector<Slot>(16);
};

// The numbers of keys met lately, one per place chosen by the key's length and its first and
// last eight bytes: most lines of a log share a few keys (a test runner's result line, a
// compiler's progress line, with their numbers replaced), which are then found by one
// comparison, without the keyed hash and the table probe. A key whose place holds another is
// numbered through the table; either way it gets the number of its first sight. Texts made to
// meet at one place only send every key to the table.
template <typename Word>
class RecentKeys {
 public:
  static constexpr Word kNone = static_cast<Word>(-1);

  static size_t place_of(std::string_view key) {
    const size_t n = key.size();
    uint64_t head = 0, tail = 0;
    if (n >= 8) {
      std::memcpy(&head, key.data(), 8);
      std::memcpy(&tail, key.data() + n - 8, 8);
    } else if (n > 0) {
      std::memcpy(&head, key.data(), n);
    }
    const uint64_t mixed = head * 0x9e3779b97f4a7c15ull ^ (tail ^ n) * 0xc2b2ae3d27d4eb4full;
    return static_cast<size_t>(mixed >> (64 - kPlaceBits));
  }

  // The number held at `place` when it is that of `key`, else kNone.
  Word find(size_t place, std::string_view key, const KeyNumbering<Word>& numbering) const {
    const Word d = numbers_[place];
    return d != kNone && numbering.holds(d, key) ? d : kNone;
  }

  void remember(size_t place, size_t d) { numbers_[place] = static_cast<Word>(d); }

 private:
  static constexpr int kPlaceBits = 8;
  std::array<Word, size_t{1} << kPlaceBits> numbers_ = [] {
    std::array<Word, size_t{1} << kPlaceBits> none;
    none.fill(kNone);
    return none;
  }();
};

// Few enough keys for KeyNumbering<uint32_t>: there are at most as many keys as lines.
constexpr size_t kCompactKeyLimit = size_t{1} << 30;

}  // namespace

// The three replacements in one pass. Hex values and digit runs are made of word characters
// and become word characters, so the path scanner sees the same slashes, word characters
// and others in the original text as in the replaced one: a path match found on the original
// covers exactly what the third replacement would replace. At each position a hex value is
// tried before a digit run, as the hex replacement runs first.
namespace {

void append_generalized(std::string& out, std::string_view text);

}  // namespace

std::string generalize_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_generalized(out, text);
  return out;
}

namespace {

// Bytes that may start a replacement: a slash, an ASCII digit, or a multi-byte character
// (possibly a decimal digit). Spans of other bytes are copied whole.
constexpr auto kSpecial = [] {
  std::array<bool, 256> table{};
  table['/'] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  return table;
}();

// The first position at or after i holding a kSpecial byte, or the text's size.
size_t next_special(std::string_view text, size_t i) {
  const size_t n = text.size();
  const char* p = text.data();
#if defined(__SSE2__)
  // Whole blocks, then one last block that overlaps the one before, shifted past the bytes
  // already looked at.
  auto special_bits = [p](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i from_zero = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(from_zero, _mm_set1_epi8(9)), from_zero);
    // The sign bit of v itself marks the bytes of multi-byte characters.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), digit), v);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      const unsigned bits = special_bits(i);
      if (bits != 0) return i + static_cast<size_t>(std::countr_zero(bits));
    }
    if (i == n) return n;
    const unsigned bits = special_bits(n - 16) >> (i - (n - 16));
    return bits != 0 ? i + static_cast<size_t>(std::countr_zero(bits)) : n;
  }
#endif
  while (i < n && !kSpecial[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Copies len bytes; the short pieces a key is made of by two fixed-size moves that may overlap,
// without a library call.
inline char* put(char* out, const char* from, size_t len) {
  if (len >= 8 && len <= 16) {
    std::memcpy(out, from, 8);
    std::memcpy(out + len - 8, from + len - 8, 8);
  } else if (len >= 4 && len < 8) {
    std::memcpy(out, from, 4);
    std::memcpy(out + len - 4, from + len - 4, 4);
  } else if (len < 4) {
    for (size_t k = 0; k < len; ++k) out[k] = from[k];
  } else {
    std::memcpy(out, from, len);
  }
  return out + len;
}

// The replacements of `text` written from `out`, which has room for twice its size (no
// replacement is longer than twice what it replaces: "/PATH/" replaces three bytes or more);
// returns the end of what was written. The key buffer is written directly, as keys are made of
// many short pieces.
char* write_generalized(char* out, std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  size_t no_path_before = 0;  // a slash before this cannot start a path (its run has no end slash)
  bool in_digits = false;
  while (i < n) {
    const size_t j = next_special(text, i);
    if (j > i) {
      out = put(out, text.data() + i, j - i);
      in_digits = false;
      i = j;
      if (i == n) break;
    }
    const unsigned char c = text[i];
    if (c == '/') {
      in_digits = false;
      if (i >= no_path_before) {
        const auto [run_end, last] = path_run(text, i);
        if (last != std::string_view::npos) {
          std::memcpy(out, "/PATH/", 6);
          out += 6;
          i = last + 1;
          continue;
        }
        no_path_before = run_end;
      }
      *out++ = '/';
      ++i;
      continue;
    }
    if (c == '0' && i + 2 < n && text[i + 1] == 'x' && is_ascii_hex_digit(text[i + 2])) {
      i += 2;
      while (i < n && is_ascii_hex_digit(text[i])) ++i;
      std::memcpy(out, "ADDR", 4);
      out += 4;
      in_digits = false;
      continue;
    }
    if (c <= '9') {
      // A run of ASCII digits at once. A "0x" can only end the run (x is no digit); when it
      // opens a hex value, that last "0" is left to the hex test.
      size_t e = i + 1;
      while (e < n && is_ascii_digit(text[e])) ++e;
      if (e + 1 < n && text[e - 1] == '0' && text[e] == 'x' && is_ascii_hex_digit(text[e + 1])) {
        --e;
      }
      if (e > i) {
        if (!in_digits) *out++ = 'N';
        in_digits = true;
        i = e;
        continue;
      }
    }
    size_t len = 1;
    const char32_t ch = c < 0x80 ? c : utf8::decode(text.data() + i, n - i, &len);
    if (unicode::is_decimal_digit(ch)) {
      if (!in_digits) *out++ = 'N';
      in_digits = true;
    } else {
      in_digits = false;
      out = put(out, text.data() + i, len);
    }
    i += len;
  }
  return out;
}

void append_generalized(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + 2 * text.size());
  out.resize(static_cast<size_t>(write_generalized(out.data() + at, text) - out.data()));
}

// Writes keys into one buffer that only grows, each over the one before: a key costs no
// allocation and no clearing. A key views the buffer until the next one is written.
class KeyWriter {
 public:
  // Normalised line, then the replacements over all of it. The "<TS> " of a stamped line holds
  // nothing the replacements change and leaves them in their starting state, so the rest is
  // replaced alone.
  std::string_view rarity_key(std::string_view line) {
    const NormalizedParts parts = normalize_log_line_parts(without_line_end(line));
    char* const begin = room(parts.rest.size());
    char* out = parts.stamped ? put(begin, "<TS> ", 5) : begin;
    out = write_generalized(out, parts.rest);
    return {begin, static_cast<size_t>(out - begin)};
  }

  // Normalised line, then the replacements over everything after its first ':' or '='. "<TS> "
  // holds no ':' or '=', so the split point lies in the rest of the line.
  std::string_view warning_dedup_key(std::string_view line) {
    const NormalizedParts parts = normalize_log_line_parts(without_line_end(line));
    char* const begin = room(parts.rest.size());
    char* out = parts.stamped ? put(begin, "<TS> ", 5) : begin;
    const size_t split = std::min(parts.rest.find_first_of(":="), parts.rest.size());
    out = put(out, parts.rest.data(), split);
    out = write_generalized(out, parts.rest.substr(split));
    return {begin, static_cast<size_t>(out - begin)};
  }

 private:
  // Room for "<TS> " and the replacements of `rest` bytes.
  char* room(size_t rest) {
    const size_t need = 5 + 2 * rest;
    if (buffer_.size() < need) buffer_.resize(need);
    return buffer_.data();
  }

  std::string buffer_;
};

}  // namespace

std::string warning_dedup_key(std::string_view line) {
  return std::string(KeyWriter().warning_dedup_key(line));
}

std::string rarity_key(std::string_view line) { return std::string(KeyWriter().rarity_key(line)); }

std::vector<size_t> top_by_score(std::span<const LogLine> lines, std::span<const size_t> candidates,
                                 uint64_t max, bool keep_first, bool keep_last) {
  if (candidates.size() <= max) return std::vector<size_t>(candidates.begin(), candidates.end());
  // Here max < candidates.size(), so it fits a size_t.
  const size_t cap = static_cast<size_t>(max);
  std::vector<size_t> result;
  if (keep_first) result.push_back(candidates.front());
  if (keep_last && (result.empty() || result.front() != candidates.back())) {
    result.push_back(candidates.back());
  }
  if (result.size() >= cap) return result;

  // The walk below stops after `cap` lines, of which at most the forced ones are skipped: only
  // the best `cap` candidates can be reached, so only those are put in order. Indices are
  // distinct, so the order is total and needs no stable sort.
  std::vector<size_t> order(candidates.begin(), candidates.end());
  const auto better = [&](size_t a, size_t b) { return ranks_before(lines[a], lines[b]); };
  std::nth_element(order.begin(), order.begin() + cap, order.end(), better);
  order.resize(cap);
  std::sort(order.begin(), order.end(), better);
  const std::vector<size_t> forced = result;
  for (size_t index : order) {
    if (std::find(forced.begin(), forced.end(), index) != forced.end()) continue;
    result.push_back(index);
    if (result.size() >= cap) break;
  }
  return result;
}

namespace {

// Step 2: the line lists the selection draws from.
struct LineLists {
  std::vector<size_t> errors, fails, warnings, summaries;
  std::vector<std::pair<size_t, size_t>> runs;  // stack traces: (start, length)
};

LineLists list_lines(std::span<const LogLine> lines) {
  LineLists out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const LogLine& line = lines[i];
    if (line.level == LogLevel::kError) out.errors.push_back(i);
    if (line.level == LogLevel::kFail) out.fails.push_back(i);
    if (line.level == LogLevel::kWarn) out.warnings.push_back(i);
    if (line.is_summary) out.summaries.push_back(i);
    if (line.in_stack_trace) {
      if (i == 0 || !lines[i - 1].in_stack_trace) out.runs.emplace_back(i, 0);
      ++out.runs.back().second;
    }
  }
  return out;
}

// The keys of steps 4 and 7: the warnings whose de-duplication key is seen first, and every
// line's rarity key numbered by distinct key with how often each key occurs. When step 7 needs
// every line's key, both kinds are built in one pass over the lines in input order, so each
// text is read once and in order; it then also learns whether a line ends in "\r".
struct LineKeys {
  std::vector<size_t> first_warnings;  // in input order; only when de-duplicating
  std::vector<size_t> key_id;          // per line; only for step 7
  std::vector<uint64_t> occurrences;   // per distinct rarity key
  size_t single_keys = 0;              // rarity keys that occur once
  std::optional<bool> any_cr_end;      // known when every line was read
};

template <typename Word>
LineKeys build_line_keys_with(const LogCompressorConfig& config, std::span<const LogLine> lines,
                              std::span<const size_t> warnings, bool rare_rule) {
  // Each key is built in one reused buffer and numbered at once: logs repeat their keys, so
  // only the distinct ones are stored.
  LineKeys out;
  KeyWriter writer;
  KeyNumbering<Word> warning_keys;
  auto see_warning = [&](size_t i) {
    bool is_new = false;
    warning_keys.number(writer.warning_dedup_key(lines[i].text), &is_new);
    if (is_new) out.first_warnings.push_back(i);
  };
  if (!rare_rule) {
    if (config.dedupe_warnings) {
      for (size_t i : warnings) see_warning(i);
    }
    return out;
  }
  const size_t n = lines.size();
  out.key_id.resize(n);
  KeyNumbering<Word> rarity_keys;
  // Each line's rarity key is written a few lines ahead of its look-up, and looked for among
  // the recent keys or hashed (its slot asked for then) a line or two later, so that the look-up
  // seldom waits for memory and the reads of a key do not wait for its bytes just written (a
  // load over several fresh smaller stores stalls); each of those keys has a buffer of its own.
  // A key found among the recent ones needs neither hash nor probe. Look-ups stay in input
  // order, so the numbers are the same.
  constexpr size_t kWriteAhead = 4, kHashAhead = 2, kRing = kWriteAhead + 1;
  std::array<KeyWriter, kRing> ahead_writers;
  struct AheadKey {
    std::string_view key;
    size_t place;
    Word number;  // the key's number when found among the recent keys, else kNone
    Word hash;    // known when the number is not
  };
  std::array<AheadKey, kRing> ahead_keys;
  RecentKeys<Word> recent;
  auto write = [&](size_t i) {
    ahead_keys[i % kRing].key = ahead_writers[i % kRing].rarity_key(lines[i].text);
  };
  auto look_ahead = [&](size_t i) {
    AheadKey& ahead = ahead_keys[i % kRing];
    ahead.place = RecentKeys<Word>::place_of(ahead.key);
    ahead.number = recent.find(ahead.place, ahead.key, rarity_keys);
    if (ahead.number == RecentKeys<Word>::kNone) {
      ahead.hash = KeyNumbering<Word>::hash_of(ahead.key);
      rarity_keys.prefetch(ahead.hash);
    }
  };
  for (size_t i = 0; i < n && i < kWriteAhead; ++i) write(i);
  for (size_t i = 0; i < n && i < kHashAhead; ++i) look_ahead(i);
  bool any_cr_end = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view text = lines[i].text;
    any_cr_end |= !text.empty() && text.back() == '\r';
    if (config.dedupe_warnings && lines[i].level == LogLevel::kWarn) see_warning(i);
    if (i + kWriteAhead < n) write(i + kWriteAhead);
    if (i + kHashAhead < n) look_ahead(i + kHashAhead);
    const AheadKey& ahead = ahead_keys[i % kRing];
    size_t d = ahead.number;
    if (ahead.number == RecentKeys<Word>::kNone) {
      bool is_new = false;
      d = rarity_keys.number(ahead.key, ahead.hash, &is_new);
      if (is_new) out.occurrences.push_back(0);
      recent.remember(ahead.place, d);
    }
    out.key_id[i] = d;
    const uint64_t before = out.occurrences[d]++;
    out.single_keys += static_cast<size_t>(before == 0) - static_cast<size_t>(before == 1);
  }
  out.any_cr_end = any_cr_end;
  return out;
}

LineKeys build_line_keys(const LogCompressorConfig& config, std::span<const LogLine> lines,
                         std::span<const size_t> warnings, bool rare_rule) {
  if (lines.size() < kCompactKeyLimit) {
    return build_line_keys_with<uint32_t>(config, lines, warnings, rare_rule);
  }
  return build_line_keys_with<uint64_t>(config, lines, warnings, rare_rule);
}

// Step 4: warnings, de-duplicated by key, the first ones by position.
void select_warnings(const LogCompressorConfig& config, std::vector<size_t> warnings,
                     LineKeys& keys, LogSelectionCounters& counters,
                     std::vector<uint8_t>& selected) {
  std::vector<size_t> kept_warnings;
  if (config.dedupe_warnings) {
    kept_warnings = std::move(keys.first_warnings);
    counters.warnings_dropped_by_dedupe = warnings.size() - kept_warnings.size();
  } else {
    kept_warnings = std::move(warnings);
  }
  for (size_t w = 0; w < kept_warnings.size() && w < config.max_warnings; ++w) {
    selected[kept_warnings[w]] = 1;
  }
}

// Step 7: rare lines of the lower levels, rarest first, one per key.
void select_rare_lines(const LogCompressorConfig& config, std::span<const LogLine> lines,
                       const LineKeys& rarity, LogSelectionCounters& counters,
                       std::vector<uint8_t>& selected) {
  auto lower = [](const LogLine& line) {
    return !line.in_stack_trace && !line.is_summary &&
           (line.level == LogLevel::kInfo || line.level == LogLevel::kDebug ||
            line.level == LogLevel::kTrace || line.level == LogLevel::kNone);
  };
  // The rarest come first: lines whose key occurs once, in input order, each its key's only
  // line. When there are enough of them, the first ones are the whole choice, found without
  // ordering the rest (a log usually has plenty, early on). Tried only when the keys that
  // occur once could fill the room, so that a log of a few repeated keys is not read for them.
  // (A key that occurs once is within any threshold the rule runs with, which is at least 1.)
  if (counters.unique_logs_kept < config.max_unique_logs && config.unique_log_threshold >= 1 &&
      config.max_unique_logs - counters.unique_logs_kept <= rarity.single_keys) {
    const size_t wanted = static_cast<size_t>(config.max_unique_logs - counters.unique_logs_kept);
    std::vector<size_t> firsts;
    for (size_t i = 0; i < lines.size() && firsts.size() < wanted; ++i) {
      if (rarity.occurrences[rarity.key_id[i]] == 1 && lower(lines[i])) firsts.push_back(i);
    }
    if (firsts.size() == wanted) {
      for (size_t i : firsts) selected[i] = 1;
      counters.unique_logs_kept += wanted;
      return;
    }
  }
  // Candidates grouped by occurrence count, rarest first, input order within a count: a
  // counting sort, as a count is at most the line count.
  std::vector<size_t> candidates;
  std::vector<size_t> group_start;  // per count c, then where count c's candidates begin
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lower(lines[i])) continue;
    const uint64_t count = rarity.occurrences[rarity.key_id[i]];
    if (count > config.unique_log_threshold) continue;
    candidates.push_back(i);
    if (group_start.size() <= count) group_start.resize(static_cast<size_t>(count) + 1, 0);
    ++group_start[static_cast<size_t>(count)];
  }
  size_t begin = 0;
  for (size_t& start : group_start) begin += std::exchange(start, begin);
  std::vector<size_t> order(candidates.size());
  for (size_t i : candidates) order[group_start[rarity.occurrences[rarity.key_id[i]]]++] = i;
  std::vector<uint8_t> taken(rarity.occurrences.size(), 0);
  for (size_t i : order) {
    if (counters.unique_logs_kept >= config.max_unique_logs) break;
    if (std::exchange(taken[rarity.key_id[i]], 1)) continue;
    selected[i] = 1;
    ++counters.unique_logs_kept;
  }
}

// Step 8: every selected line with `width` lines of context on each side, ascending; context
// lines bring none of their own. Marked as a union of intervals, so the cost stays linear
// whatever the context width.
std::vector<size_t> with_context(const std::vector<uint8_t>& selected, uint64_t width) {
  const size_t n = selected.size();
  std::vector<size_t> chosen;
  size_t covered = 0;  // every index below this is already marked
  std::vector<uint8_t> marked(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (!selected[i]) continue;
    const size_t lo = i > width ? static_cast<size_t>(i - width) : 0;
    const size_t hi = (n - 1 - i) > width ? static_cast<size_t>(i + width) : n - 1;
    for (size_t j = std::max(lo, covered); j <= hi; ++j) marked[j] = 1;
    covered = std::max(covered, hi + 1);
  }
  for (size_t i = 0; i < n; ++i) {
    if (marked[i]) chosen.push_back(i);
  }
  return chosen;
}

// Step 1: the adaptive line budget, from the texts alone (line ends aside, so that a CRLF log
// gets the budget of the same log with "\n" line ends).
// `any_cr_end` tells whether a text ends in "\r", when an earlier step has seen it.
uint64_t line_budget(const LogCompressorConfig& config, std::span<const std::string_view> texts,
                     std::optional<bool> any_cr_end, double bias) {
  std::vector<std::string_view> stripped;
  if (any_cr_end.has_value() ? *any_cr_end
                             : std::any_of(texts.begin(), texts.end(), [](std::string_view t) {
                                 return !t.empty() && t.back() == '\r';
                               })) {
    stripped.reserve(texts.size());
    for (std::string_view t : texts) stripped.push_back(without_line_end(t));
    texts = stripped;
  }
  return compute_optimal_k(texts, kMinKeptLogLines, config.max_total_lines, bias);
}

}  // namespace

std::vector<LogLine> select_lines(const LogCompressorConfig& config, std::span<const LogLine> lines,
                                  double bias, LogSelectionCounters& counters) {
  std::vector<std::string_view> texts;
  texts.reserve(lines.size());
  for (const LogLine& line : lines) texts.push_back(line.text);
  return select_lines(config, lines, texts, bias, counters);
}

std::vector<LogLine> select_lines(const LogCompressorConfig& config, std::span<const LogLine> lines,
                                  std::span<const std::string_view> texts, double bias,
                                  LogSelectionCounters& counters) {
  const size_t n = lines.size();

  // 1. The budget depends on the texts alone and is only read by the cut of step 9, so it is
  // computed there, and only when the cut can happen at all.

  // 2. Level lists, summary lines and stack-trace runs.
  LineLists lists = list_lines(lines);
  counters.stack_traces_seen = lists.runs.size();

  // The keys of steps 4 and 7, read from the texts ahead of those steps.
  const bool rare_rule = config.max_unique_logs > 0 && config.unique_log_threshold > 0;
  LineKeys keys = build_line_keys(config, lines, lists.warnings, rare_rule);

  std::vector<uint8_t> selected(n, 0);

  // 3. Errors and failures, each list under its own cap.
  for (const auto* list : {&lists.errors, &lists.fails}) {
    for (size_t i : top_by_score(lines, *list, config.max_errors, config.keep_first_error,
                                 config.keep_last_error)) {
      selected[i] = 1;
    }
  }

  // 4. Warnings.
  select_warnings(config, std::move(lists.warnings), keys, counters, selected);

  // 5. Stack traces in input order, each cut to its line cap.
  for (size_t r = 0; r < lists.runs.size() && r < config.max_stack_traces; ++r) {
    ++counters.stack_traces_kept;
    const auto [start, length] = lists.runs[r];
    for (size_t j = 0; j < length && j < config.stack_trace_max_lines; ++j) selected[start + j] = 1;
  }

  // 6. Summary lines, uncapped.
  if (config.keep_summary_lines) {
    for (size_t i : lists.summaries) selected[i] = 1;
  }

  // 7. Rare lines.
  if (rare_rule) select_rare_lines(config, lines, keys, counters, selected);
  // Released before the sizer works.
  std::vector<size_t>().swap(keys.key_id);
  std::vector<uint64_t>().swap(keys.occurrences);

  // 8. Context around every line chosen so far.
  std::vector<size_t> chosen = with_context(selected, config.error_context_lines);

  // 9. Budget cut by score alone. The budget is at least the lesser of its floor and its cap
  // (and, under nine lines, the line count), so that many lines or fewer are never cut and the
  // sizer is not asked.
  if (chosen.size() > std::min(kMinKeptLogLines, config.max_total_lines)) {
    // The texts are the records' texts, which the keys have read.
    const uint64_t k = line_budget(config, texts, keys.any_cr_end, bias);
    if (chosen.size() > k) {
      // Only which k lines are best matters here, not their order among themselves.
      const size_t keep = static_cast<size_t>(k);
      std::nth_element(chosen.begin(), chosen.begin() + keep, chosen.end(),
                       [&](size_t a, size_t b) { return ranks_before(lines[a], lines[b]); });
      chosen.resize(keep);
      std::sort(chosen.begin(), chosen.end());
    }
  }

  std::vector<LogLine> kept;
  kept.reserve(chosen.size());
  for (size_t i : chosen) kept.push_back(lines[i]);
  return kept;
}

}  // namespace wisp::log
