#include "tokenizer/split.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::bpe {
namespace {

// The character classes that the three patterns distinguish.
enum Class : uint8_t {
  kUpper,        // Lu, Lt: letters only the "upper" runs of o200k_base take
  kLower,        // Ll: letters only the "lower" runs of o200k_base take
  kOtherLetter,  // Lm, Lo: letters both runs take
  kMark,         // Mn, Mc, Me: no letter for \p{L}, but both o200k_base runs take them
  kNumber,       // Nd, Nl, No
  kNewline,      // \r, \n
  kSpace,        // any other White_Space character
  kOther,        // everything else (punctuation, symbols, controls, unassigned)
};

constexpr bool is_letter(Class c) { return c <= kOtherLetter; }
constexpr bool is_space(Class c) { return c == kNewline || c == kSpace; }
// [^\s\p{L}\p{N}]
constexpr bool is_other(Class c) { return c == kOther || c == kMark; }
// o200k_base: [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}] and [\p{Ll}\p{Lm}\p{Lo}\p{M}]
constexpr bool is_upper_run(Class c) { return c == kUpper || c == kOtherLetter || c == kMark; }
constexpr bool is_lower_run(Class c) { return c == kLower || c == kOtherLetter || c == kMark; }

constexpr std::array<Class, 128> make_ascii_classes() {
  std::array<Class, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if (c >= 'A' && c <= 'Z') {
      t[c] = kUpper;
    } else if (c >= 'a' && c <= 'z') {
      t[c] = kLower;
    } else if (c >= '0' && c <= '9') {
      t[c] = kNumber;
    } else if (c == '\r' || c == '\n') {
      t[c] = kNewline;
    } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
      t[c] = kSpace;
    } else {
      t[c] = kOther;
    }
  }
  return t;
}

constexpr std::array<Class, 128> kAscii = make_ascii_classes();

Class class_of(char32_t c) {
  using unicode::GeneralCategory;
  switch (unicode::general_category(c)) {
    case GeneralCategory::Lu:
    case GeneralCategory::Lt:
      return kUpper;
    case GeneralCategory::Ll:
      return kLower;
    case GeneralCategory::Lm:
    case GeneralCategory::Lo:
      return kOtherLetter;
    case GeneralCategory::Mn:
    case GeneralCategory::Mc:
    case GeneralCategory::Me:
      return kMark;
    case GeneralCategory::Nd:
    case GeneralCategory::Nl:
    case GeneralCategory::No:
      return kNumber;
    case GeneralCategory::Zs:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
    case GeneralCategory::Cc:
      // Every White_Space character has one of these categories.
      return unicode::is_white_space(c) ? kSpace : kOther;
    default:
      return kOther;
  }
}

// The classes of the characters below U+10000, built as the library loads.
struct BmpClasses {
  BmpClasses() {
    for (char32_t c = 0; c < 0x10000; ++c) cls[c] = c < 0x80 ? kAscii[c] : class_of(c);
  }
  std::array<Class, 0x10000> cls;
};
const BmpClasses kBmp;

struct Char {
  Class cls;
  uint32_t len;
};

// The class and byte length of the character at s[i] (i < n).
inline Char char_at(const unsigned char* s, size_t n, size_t i) {
  const unsigned char a = s[i];
  if (a < 0x80) return {kAscii[a], 1};
  // Well-formed characters of two and three bytes straight from the table; anything else,
  // ill-formed bytes included, through the decoder.
  if (a >= 0xC2 && a <= 0xDF && n - i >= 2 && (s[i + 1] & 0xC0) == 0x80) {
    return {kBmp.cls[(size_t{a & 0x1Fu} << 6) | (s[i + 1] & 0x3Fu)], 2};
  }
  if (a >= 0xE0 && a <= 0xEF && n - i >= 3 && (s[i + 1] & 0xC0) == 0x80 &&
      (s[i + 2] & 0xC0) == 0x80 && !(a == 0xE0 && s[i + 1] < 0xA0) &&
      !(a == 0xED && s[i + 1] >= 0xA0)) {
    return {
        kBmp.cls[(size_t{a & 0x0Fu} << 12) | (size_t{s[i + 1] & 0x3Fu} << 6) | (s[i + 2] & 0x3Fu)],
        3};
  }
  size_t len = 1;
  const char32_t c = utf8::decode(reinterpret_cast<const char*>(s) + i, n - i, &len);
  if (utf8::is_invalid(c, len)) return {kOther, 1};
  return {class_of(c), static_cast<uint32_t>(len)};
}

// Simple case folding of the character at s[i] (i < n), and its length.
inline char32_t folded_at(const unsigned char* s, size_t n, size_t i, size_t* len) {
  if (s[i] < 0x80) {
    *len = 1;
    return unicode::simple_case_fold(s[i]);
  }
  return unicode::simple_case_fold(utf8::decode(reinterpret_cast<const char*>(s) + i, n - i, len));
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d) at s[i], which holds the apostrophe; i + 1 when it fails
// is never returned: the result is the end of the match, or i when there is none.
size_t contraction_ci(const unsigned char* s, size_t n, size_t i) {
  if (i + 1 >= n) return i;
  size_t len1 = 0;
  const char32_t a = folded_at(s, n, i + 1, &len1);
  const size_t j = i + 1 + len1;
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return j;
  if ((a == 'r' || a == 'v' || a == 'l') && j < n) {
    size_t len2 = 0;
    const char32_t b = folded_at(s, n, j, &len2);
    if ((a == 'l' && b == 'l') || (a != 'l' && b == 'e')) return j + len2;
  }
  return i;
}

// The optional contraction that closes both o200k_base word alternatives.
inline size_t with_contraction(const unsigned char* s, size_t n, size_t e) {
  if (e < n && s[e] == '\'') return contraction_ci(s, n, e);
  return e;
}

// End of the run of characters of a class group that starts at i.
template <typename Pred>
inline size_t run_end(const unsigned char* s, size_t n, size_t i, Pred pred) {
  while (i < n) {
    if (s[i] < 0x80) {
      if (!pred(kAscii[s[i]])) break;
      ++i;
    } else {
      const Char c = char_at(s, n, i);
      if (!pred(c.cls)) break;
      i += c.len;
    }
  }
  return i;
}

// Up to three numbers from i (the character at i is one).
size_t numbers_end(const unsigned char* s, size_t n, size_t i) {
  for (int k = 0; k < 3 && i < n; ++k) {
    const Char c = char_at(s, n, i);
    if (c.cls != kNumber) break;
    i += c.len;
  }
  return i;
}

// A run of white space from i (the character at i is one).
struct SpaceRun {
  size_t end;          // end of the run
  size_t last_start;   // start of its last character
  size_t newline_end;  // end of its last \r or \n, or 0 when it has none
  bool several;        // more than one character
};

SpaceRun space_run(const unsigned char* s, size_t n, size_t i) {
  SpaceRun r{i, i, 0, false};
  size_t count = 0;
  while (r.end < n) {
    const Char c = char_at(s, n, r.end);
    if (!is_space(c.cls)) break;
    r.last_start = r.end;
    r.end += c.len;
    if (c.cls == kNewline) r.newline_end = r.end;
    ++count;
  }
  r.several = count > 1;
  return r;
}

// o200k_base's two word alternatives from s (after the optional prefix character):
// upper-run* lower-run+ first, then upper-run+ lower-run*.
struct WordScan {
  size_t first;      // end of the first alternative's word, or 0 when it fails
  size_t upper_end;  // end of the upper run; the second alternative holds when it is > s
};

WordScan scan_word(const unsigned char* s, size_t n, size_t start) {
  // [Lu Lt Lm Lo M]* is greedy; backtracking it, [Ll Lm Lo M]+ first succeeds at the end of the
  // run when a lowercase letter follows it, else just after the run's last Lm, Lo or mark.
  size_t i = start;
  size_t last_shared_end = 0;
  while (i < n) {
    const Char c = char_at(s, n, i);
    if (!is_upper_run(c.cls)) {
      if (c.cls == kLower) {
        return {run_end(s, n, i + c.len, is_lower_run), i};
      }
      break;
    }
    i += c.len;
    if (c.cls != kUpper) last_shared_end = i;
  }
  return {last_shared_end, i};
}

// o200k_base white space from i: \s*[\r\n]+ (ends after the run's last newline), then
// \s+(?!\S) (the whole run at the end of the text, else all but its last character), then \s+.
size_t o200k_space_end(const unsigned char* s, size_t n, size_t i) {
  const SpaceRun r = space_run(s, n, i);
  if (r.newline_end != 0) return r.newline_end;
  if (r.end == n) return n;
  if (r.several) return r.last_start;
  return r.end;
}

// [^\s\p{L}\p{N}]+ from i, then o200k_base's [\r\n/]* or cl100k_base's [\r\n]*.
size_t other_run_end(const unsigned char* s, size_t n, size_t i, bool slash) {
  i = run_end(s, n, i, is_other);
  while (i < n && (s[i] == '\r' || s[i] == '\n' || (slash && s[i] == '/'))) ++i;
  return i;
}

// cl100k_base and p50k_base white space from i: \s++$, [cl100k_base only: \s*[\r\n]],
// \s+(?!\S), \s.
size_t space_end(const unsigned char* s, size_t n, size_t i, bool newline_rule) {
  const SpaceRun r = space_run(s, n, i);
  if (r.end == n) return n;
  if (newline_rule && r.newline_end != 0) return r.newline_end;
  if (r.several) return r.last_start;
  return r.end;
}

// Bytes as the ASCII scans below see them: an ASCII byte by its class, any byte past ASCII as
// kAsciiHigh (the general scan decides). One look-up answers both.
enum AsciiKind : uint8_t {
  kAsciiLower = kLower,
  kAsciiUpper = kUpper,
  kAsciiDigit = kNumber,
  kAsciiNewline = kNewline,
  kAsciiSpace = kSpace,
  kAsciiOther = kOther,
  kAsciiHigh = kOther + 1,
};

constexpr std::array<AsciiKind, 256> make_ascii_kinds() {
  std::array<AsciiKind, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x80 ? static_cast<AsciiKind>(kAscii[c]) : kAsciiHigh;
  return t;
}

constexpr std::array<AsciiKind, 256> kKind = make_ascii_kinds();

// End of the run of a-z from i (with `fold` = 0x20, of A-Z and a-z), eight bytes at a time.
// Little-endian word loads: the first byte outside the run (past-ASCII bytes included) is the
// lowest flagged byte, and a carry out of a past-ASCII byte only disturbs the bytes after it.
template <uint8_t fold>
inline size_t letters_ascii_end(const unsigned char* s, size_t n, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  if constexpr (std::endian::native == std::endian::little) {
    while (n - i >= 8) {
      uint64_t x;
      std::memcpy(&x, s + i, 8);
      const uint64_t y = x | (kOnes * fold);
      const uint64_t at_least_a = y + kOnes * (0x80 - 'a');
      const uint64_t past_z = y + kOnes * (0x80 - 'z' - 1);
      const uint64_t in_run = at_least_a & ~past_z & ~x & kHigh;
      const uint64_t stop = ~in_run & kHigh;
      if (stop != 0) return i + (std::countr_zero(stop) >> 3);
      i += 8;
    }
  }
  while (i < n && static_cast<unsigned char>((s[i] | fold) - 'a') <= 'z' - 'a') ++i;
  return i;
}

inline size_t lower_ascii_end(const unsigned char* s, size_t n, size_t i) {
  return letters_ascii_end<0>(s, n, i);
}

// The rest of a run of letters that reached a byte past ASCII at i: out of line, so that the
// ASCII scans stay small enough to be inlined where each piece is sought.
[[gnu::noinline]] size_t lower_run_past_ascii_end(const unsigned char* s, size_t n, size_t i) {
  return run_end(s, n, i, is_lower_run);
}
[[gnu::noinline]] size_t letters_past_ascii_end(const unsigned char* s, size_t n, size_t i) {
  return run_end(s, n, i, is_letter);
}

// o200k_base's word from i when the characters that decide where its runs part are ASCII:
// [A-Z]*[a-z]+ or [A-Z]+ (ASCII has no letter that both runs take), then the contraction. Once
// a lower-case letter has started the lower run, the word goes on through every character
// that run takes, past ASCII too (accented letters inside words). 0 when a byte past ASCII
// could change where the runs part.
inline size_t o200k_ascii_word(const unsigned char* s, size_t n, size_t i) {
  while (i < n && kKind[s[i]] == kAsciiUpper) ++i;
  if (i < n && kKind[s[i]] == kAsciiLower) {
    i = lower_ascii_end(s, n, i);
    if (i < n && s[i] >= 0x80) i = lower_run_past_ascii_end(s, n, i);
    return with_contraction(s, n, i);
  }
  if (i < n && s[i] >= 0x80) return 0;
  return with_contraction(s, n, i);
}

// [^\s\p{L}\p{N}]+ then [\r\n]* (o200k_base also takes "/") over ASCII from i (the byte at i
// is in the run or ends it); 0 when a byte past ASCII ends the first run.
template <bool kSlash>
inline size_t ascii_other_end(const unsigned char* s, size_t n, size_t i) {
  while (i < n && kKind[s[i]] == kAsciiOther) ++i;
  if (i < n && s[i] >= 0x80) return 0;
  while (i < n && (s[i] == '\r' || s[i] == '\n' || (kSlash && s[i] == '/'))) ++i;
  return i;
}
inline size_t o200k_ascii_other_end(const unsigned char* s, size_t n, size_t i) {
  return ascii_other_end<true>(s, n, i);
}
inline size_t cl100k_ascii_other_end(const unsigned char* s, size_t n, size_t i) {
  return ascii_other_end<false>(s, n, i);
}

// Both encodings' space_end over ASCII white space; 0 when a byte past ASCII (a space, maybe)
// ends it. They differ only at the text's end: o200k_base ends a run that reached it at its
// last line feed, cl100k_base takes the whole run.
template <bool kNewlineBeforeEnd>
inline size_t ascii_space_end(const unsigned char* s, size_t n, size_t i) {
  size_t newline_end = 0;
  const size_t start = i;
  for (; i < n; ++i) {
    const AsciiKind k = kKind[s[i]];
    if (k == kAsciiNewline) {
      newline_end = i + 1;
    } else if (k != kAsciiSpace) {
      if (k == kAsciiHigh) return 0;
      break;
    }
  }
  if (kNewlineBeforeEnd && newline_end != 0) return newline_end;
  if (i == n) return n;
  if (newline_end != 0) return newline_end;
  return i - start > 1 ? i - 1 : i;
}
inline size_t o200k_ascii_space_end(const unsigned char* s, size_t n, size_t i) {
  return ascii_space_end<true>(s, n, i);
}
inline size_t cl100k_ascii_space_end(const unsigned char* s, size_t n, size_t i) {
  return ascii_space_end<false>(s, n, i);
}

// Both encodings' group of up to three digits from i over ASCII; 0 when a byte past ASCII
// (which may be a digit of another script) could lengthen it.
inline size_t ascii_digits_end(const unsigned char* s, size_t n, size_t i) {
  size_t e = i + 1;
  for (int k = 1; k < 3 && e < n && kKind[s[e]] == kAsciiDigit; ++k) ++e;
  return e < n && s[e] >= 0x80 && e - i < 3 ? 0 : e;
}

// The piece from i when the bytes that decide it are ASCII; 0 otherwise.
inline size_t o200k_ascii_piece_end(const unsigned char* s, size_t n, size_t i) {
  switch (kKind[s[i]]) {
    case kAsciiLower:
    case kAsciiUpper:
      return o200k_ascii_word(s, n, i);
    case kAsciiDigit:
      return ascii_digits_end(s, n, i);
    case kAsciiNewline:
      return o200k_ascii_space_end(s, n, i);
    case kAsciiSpace:
    case kAsciiOther: {
      const size_t next = i + 1;
      if (next == n) return n;
      const AsciiKind k1 = kKind[s[next]];
      if (k1 == kAsciiLower || k1 == kAsciiUpper) return o200k_ascii_word(s, n, next);
      if (k1 == kAsciiHigh) return 0;
      if (kKind[s[i]] == kAsciiOther) return o200k_ascii_other_end(s, n, next);
      if (s[i] == ' ' && k1 == kAsciiOther) return o200k_ascii_other_end(s, n, next);
      return o200k_ascii_space_end(s, n, i);
    }
    case kAsciiHigh:
      break;
  }
  return 0;
}

// cl100k_base's letter run from i (after a letter), through letters past ASCII too.
inline size_t cl100k_ascii_letters_end(const unsigned char* s, size_t n, size_t i) {
  i = letters_ascii_end<0x20>(s, n, i);
  return i < n && s[i] >= 0x80 ? letters_past_ascii_end(s, n, i) : i;
}

// The cl100k_base piece from i when the bytes that decide it are ASCII; 0 otherwise. An
// apostrophe is left to the general scan (its contraction folds case).
inline size_t cl100k_ascii_piece_end(const unsigned char* s, size_t n, size_t i) {
  if (s[i] == '\'') return 0;
  switch (kKind[s[i]]) {
    case kAsciiLower:
    case kAsciiUpper:
      return cl100k_ascii_letters_end(s, n, i + 1);
    case kAsciiDigit:
      return ascii_digits_end(s, n, i);
    case kAsciiNewline:
      return cl100k_ascii_space_end(s, n, i);
    case kAsciiSpace:
    case kAsciiOther: {
      const size_t next = i + 1;
      if (next == n) return n;
      const AsciiKind k1 = kKind[s[next]];
      if (k1 == kAsciiLower || k1 == kAsciiUpper) return cl100k_ascii_letters_end(s, n, next + 1);
      if (k1 == kAsciiHigh) return 0;
      if (kKind[s[i]] == kAsciiOther) return cl100k_ascii_other_end(s, n, next);
      if (s[i] == ' ' && k1 == kAsciiOther) return cl100k_ascii_other_end(s, n, next + 1);
      return cl100k_ascii_space_end(s, n, i);
    }
    case kAsciiHigh:
      break;
  }
  return 0;
}

}  // namespace

size_t o200k_piece_end(const unsigned char* s, size_t n, size_t i) {
  const size_t e = o200k_ascii_piece_end(s, n, i);
  return e != 0 ? e : o200k_piece_end_general(s, n, i);
}

size_t o200k_piece_end_general(const unsigned char* s, size_t n, size_t i) {
  const Char c0 = char_at(s, n, i);
  const size_t next = i + c0.len;
  switch (c0.cls) {
    case kUpper:
    case kLower:
    case kOtherLetter: {
      // No prefix: the character itself starts the word.
      const WordScan w = scan_word(s, n, i);
      return with_contraction(s, n, w.first != 0 ? w.first : w.upper_end);
    }
    case kNumber:
      return numbers_end(s, n, i);
    case kNewline:
      return o200k_space_end(s, n, i);
    case kMark: {
      // A mark is a possible prefix and itself a word character. With the prefix taken the
      // first alternative may fail; without it the first alternative then holds the mark alone.
      const WordScan w = scan_word(s, n, next);
      return with_contraction(s, n, w.first != 0 ? w.first : next);
    }
    case kSpace:
    case kOther: {
      const WordScan w = scan_word(s, n, next);
      if (w.first != 0) return with_contraction(s, n, w.first);
      if (w.upper_end > next) return with_contraction(s, n, w.upper_end);
      if (c0.cls == kOther) return other_run_end(s, n, next, true);
      if (s[i] == ' ' && next < n && is_other(char_at(s, n, next).cls)) {
        return other_run_end(s, n, next, true);
      }
      return o200k_space_end(s, n, i);
    }
  }
  return next;
}

size_t cl100k_piece_end(const unsigned char* s, size_t n, size_t i) {
  const size_t e = cl100k_ascii_piece_end(s, n, i);
  return e != 0 ? e : cl100k_piece_end_general(s, n, i);
}

size_t cl100k_piece_end_general(const unsigned char* s, size_t n, size_t i) {
  if (s[i] == '\'') {
    const size_t e = contraction_ci(s, n, i);
    if (e != i) return e;
  }
  const Char c0 = char_at(s, n, i);
  const size_t next = i + c0.len;
  switch (c0.cls) {
    case kUpper:
    case kLower:
    case kOtherLetter:
      return run_end(s, n, next, is_letter);
    case kNumber:
      return numbers_end(s, n, i);
    case kNewline:
      return space_end(s, n, i, true);
    case kMark:
    case kOther:
    case kSpace: {
      // [^\r\n\p{L}\p{N}]?+\p{L}++: the prefix is taken possessively, so it needs a letter next.
      if (next < n) {
        const Char c1 = char_at(s, n, next);
        if (is_letter(c1.cls)) return run_end(s, n, next + c1.len, is_letter);
        if (c0.cls != kSpace) return other_run_end(s, n, next, false);
        if (s[i] == ' ' && is_other(c1.cls)) return other_run_end(s, n, next + c1.len, false);
      } else if (c0.cls != kSpace) {
        return next;
      }
      return space_end(s, n, i, true);
    }
  }
  return next;
}

size_t p50k_piece_end(const unsigned char* s, size_t n, size_t i) {
  if (s[i] == '\'' && i + 1 < n) {
    const unsigned char a = s[i + 1];
    if (a == 's' || a == 'd' || a == 'm' || a == 't') return i + 2;
    if (i + 2 < n) {
      const unsigned char b = s[i + 2];
      if ((a == 'l' && b == 'l') || (a == 'v' && b == 'e') || (a == 'r' && b == 'e')) return i + 3;
    }
  }
  Char c0 = char_at(s, n, i);
  size_t start = i;
  // " ?" before a letter, number or other run.
  if (s[i] == ' ' && i + 1 < n) {
    const Char c1 = char_at(s, n, i + 1);
    if (!is_space(c1.cls)) {
      c0 = c1;
      start = i + 1;
    }
  }
  const size_t next = start + c0.len;
  if (is_letter(c0.cls)) return run_end(s, n, next, is_letter);
  if (c0.cls == kNumber) return run_end(s, n, next, [](Class c) { return c == kNumber; });
  if (is_other(c0.cls)) return run_end(s, n, next, is_other);
  return space_end(s, n, i, false);
}

std::vector<std::string_view> split_pieces(SplitPattern pattern, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < n) {
    size_t e;
    switch (pattern) {
      case SplitPattern::kO200k:
        e = o200k_piece_end(s, n, i);
        break;
      case SplitPattern::kCl100k:
        e = cl100k_piece_end(s, n, i);
        break;
      default:
        e = p50k_piece_end(s, n, i);
        break;
    }
    pieces.push_back(text.substr(i, e - i));
    i = e;
  }
  return pieces;
}

}  // namespace wisp::bpe
