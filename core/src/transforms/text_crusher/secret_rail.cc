#include "transforms/text_crusher/secret_rail.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/ascii.h"

namespace wisp::text {
namespace {

constexpr bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(unsigned char c) { return is_upper(c) || is_lower(c) || is_digit(c); }
constexpr bool is_token_char(unsigned char c) { return is_alnum(c) || c == '_'; }
constexpr bool is_key_char(unsigned char c) { return is_token_char(c) || c == '-'; }
constexpr bool is_base64_char(unsigned char c) {
  return is_key_char(c) || c == '+' || c == '/' || c == '=';
}
unsigned char at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// A credential prefix may follow anything but an ASCII letter or digit.
bool free_start(std::string_view text, size_t i) { return i == 0 || !is_alnum(at(text, i - 1)); }

// Whether at least `min` characters of the class start at `i`.
template <typename Pred>
bool has_run(std::string_view text, size_t i, size_t min, Pred pred) {
  if (text.size() - i < min) return false;
  for (size_t k = 0; k < min; ++k) {
    if (!pred(at(text, i + k))) return false;
  }
  return true;
}

// The first occurrence of `needle` at or after `from` (npos if none), found through the
// needle's byte at `rare`: prose has an "e" or an "A" every few bytes, but few "J" or "K",
// so looking for the rarer byte first makes far fewer candidate checks.
size_t find_by(std::string_view text, std::string_view needle, size_t rare, size_t from) {
  const size_t n = text.size();
  if (needle.size() > n || from > n - needle.size()) return std::string_view::npos;
  const char* base = text.data();
  const char key = needle[rare];
  // A candidate's rare byte lies in [from + rare, n - needle.size() + rare].
  const char* p = base + from + rare;
  const char* const last = base + (n - needle.size()) + rare;
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, key, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) break;
    const size_t i = static_cast<size_t>(p - base) - rare;
    if (std::memcmp(base + i, needle.data(), needle.size()) == 0) return i;
    ++p;
  }
  return std::string_view::npos;
}

// Calls `test(i)` for each occurrence of `prefix` not preceded by a letter or digit, left to
// right without overlap; true as soon as one test passes. `rare` as for find_by.
template <typename Test>
bool any_occurrence(std::string_view text, std::string_view prefix, size_t rare, Test test) {
  size_t i = find_by(text, prefix, rare, 0);
  while (i != std::string_view::npos) {
    if (free_start(text, i) && test(i + prefix.size())) return true;
    i = find_by(text, prefix, rare, i + prefix.size());
  }
  return false;
}

bool has_pem_block(std::string_view text) {
  return find_by(text, "-----BEGIN ", 5, 0) != std::string_view::npos;
}

bool has_cloud_key_id(std::string_view text) {
  return any_occurrence(text, "AKIA", 1, [&](size_t i) {
    return has_run(text, i, 16, [](unsigned char c) { return is_upper(c) || is_digit(c); });
  });
}

// The letter of a "gh" token prefix: "ghp_", "gho_", "ghu_", "ghs_" or "ghr_".
bool is_code_hosting_kind(char c) {
  return c == 'p' || c == 'o' || c == 'u' || c == 's' || c == 'r';
}

// The short prefixes are "gh", a letter and "_": every occurrence of each is met through the
// "_" three bytes after a "gh" (underscores are rarer than "g" in prose).
bool has_code_hosting_token(std::string_view text) {
  for (size_t j = text.find('_', 3); j != std::string_view::npos; j = text.find('_', j + 1)) {
    const size_t i = j - 3;
    if (text[i] != 'g' || text[i + 1] != 'h' || !free_start(text, i)) continue;
    if (is_code_hosting_kind(text[i + 2]) && has_run(text, i + 4, 20, is_token_char)) {
      return true;
    }
  }
  return any_occurrence(text, "github_pat_", 6,
                        [&](size_t i) { return has_run(text, i, 20, is_token_char); });
}

// "sk-" overlaps no occurrence of itself; its rarer tail "k-" is looked for (a text of prose
// has an "s" every few bytes).
bool has_api_key(std::string_view text) {
  for (size_t i = text.find("k-", 1); i != std::string_view::npos; i = text.find("k-", i + 2)) {
    if (text[i - 1] == 's' && free_start(text, i - 1) && has_run(text, i + 2, 20, is_key_char)) {
      return true;
    }
  }
  return false;
}

// Three dot-separated runs of base64url characters, 8 or more each, the first starting with
// the token header prefix. An occurrence inside the first run of an earlier one has the same
// runs after it and a shorter first run, so it cannot pass where that one failed: it is
// skipped, which keeps the scan linear on inputs such as "eyJeyJeyJ...".
bool has_json_web_token(std::string_view text) {
  const size_t n = text.size();
  size_t covered = 0;  // end of the first run of the last occurrence tested
  auto run_end = [&](size_t i) {
    while (i < n && is_key_char(at(text, i))) ++i;
    return i;
  };
  size_t i = find_by(text, "eyJ", 2, 0);
  while (i != std::string_view::npos) {
    if (i >= covered && free_start(text, i)) {
      const size_t e1 = run_end(i);
      covered = e1;
      if (e1 - i >= 8 && e1 < n && text[e1] == '.') {
        const size_t e2 = run_end(e1 + 1);
        if (e2 - (e1 + 1) >= 8 && e2 < n && text[e2] == '.') {
          if (has_run(text, e2 + 1, 8, is_key_char)) return true;
        }
      }
    }
    i = find_by(text, "eyJ", 2, i + 3);
  }
  return false;
}

bool high_entropy_hex(std::string_view run) {
  const size_t n = run.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && !is_ascii_hex_digit(at(run, i))) ++i;
    const size_t start = i;
    bool digit = false;
    bool letter = false;
    while (i < n && is_ascii_hex_digit(at(run, i))) {
      if (is_digit(at(run, i))) {
        digit = true;
      } else {
        letter = true;
      }
      ++i;
    }
    if (i - start >= 32 && digit && letter &&
        internal::byte_entropy(run.substr(start, i - start)) >= 3.0) {
      return true;
    }
  }
  return false;
}

constexpr auto kBase64 = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = is_base64_char(static_cast<unsigned char>(c));
  return table;
}();

// High bit of each byte of the eight at `p` set where the byte is a base64 character. The
// ranges are tested on each byte's low seven bits, which cannot carry into the next byte, so
// every flag is exact; bytes past ASCII are never flagged.
uint64_t base64_bytes(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto in_range = [](uint64_t x, unsigned char lo, unsigned char hi) {
    return (x + kOnes * (0x80 - lo)) & ~(x + kOnes * (0x80 - hi - 1)) & kHighs;
  };
  uint64_t v;
  std::memcpy(&v, p, 8);
  const uint64_t high = v & kHighs;
  const uint64_t low = v & ~kHighs;
  const uint64_t hits = in_range(low | (kOnes * 0x20), 'a', 'z') | in_range(low, '0', '9') |
                        in_range(low, '+', '+') | in_range(low, '-', '-') |
                        in_range(low, '/', '/') | in_range(low, '=', '=') | in_range(low, '_', '_');
  return hits & ~high;
}

// The first position in [i, n) that is not a base64 character, or n; eight bytes at a time.
size_t base64_run_end(std::string_view text, size_t i) {
  const size_t n = text.size();
  while (std::endian::native == std::endian::little && n - i >= 8) {
    const uint64_t other = ~base64_bytes(text.data() + i) & 0x8080808080808080ull;
    // Little-endian: the first byte in memory is the lowest.
    if (other != 0) return i + static_cast<size_t>(std::countr_zero(other)) / 8;
    i += 8;
  }
  while (i < n && kBase64[at(text, i)]) ++i;
  return i;
}

#if !defined(__SSE2__)
// The first position of the run of base64 characters that ends at `end`, looking no further
// back than `floor`; eight bytes at a time.
size_t base64_run_start(std::string_view text, size_t floor, size_t end) {
  while (std::endian::native == std::endian::little && end - floor >= 8) {
    const uint64_t other = ~base64_bytes(text.data() + end - 8) & 0x8080808080808080ull;
    // The last byte in memory is the highest.
    if (other != 0) return end - static_cast<size_t>(std::countl_zero(other)) / 8;
    end -= 8;
  }
  while (end > floor && kBase64[at(text, end - 1)]) --end;
  return end;
}
#endif

// The bytes that the credential prefix tests need one of inside a segment: "-" ("-----BEGIN ",
// "sk-"), "K" ("AKIA"), "_" (the code-hosting prefixes), "J" ("eyJ").
bool is_prefix_byte(unsigned char c) { return c == '-' || c == 'K' || c == '_' || c == 'J'; }

// Calls `on_run(start, end)` for each maximal run of 32 or more base64 characters, in order,
// until it returns true; returns whether it did. Words of prose are far shorter than 32. Any
// such run starting in [i, i + 31] covers byte i + 31, so only that byte is looked at first,
// and the run around it only when it is a base64 character. No run crosses i: the byte before
// it is not one.
//
// With SSE2 and kPrefixes, the same reads also give the prefix bytes: `on_prefixes(at, mask)`
// is called for each stretch of up to 64 bytes from `at` that holds some (bit j: byte at + j),
// each byte once and in order, as long as `on_run` never stops the scan; bytes inside a run
// that reaches past the stretch are not given again.
template <bool kPrefixes = false, class OnRun, class OnPrefixes = void (*)(size_t, uint64_t)>
bool find_base64_runs(
    std::string_view text, OnRun on_run, OnPrefixes on_prefixes = [](size_t, uint64_t) {}) {
  constexpr size_t kMinRun = 32;
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Where SSE2 is there, windows of 64 bytes become one mask of their base64 characters, and
  // runs of 32 are found in it by bit operations: `carry` is the run that reaches the window
  // from the bytes before it. Only a window with such a run is looked at byte by byte.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto prefix_block = [](__m128i v) {
    auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(is('-'), is('K')), _mm_or_si128(is('_'), is('J')));
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)));
  };
  auto block = [](__m128i v) {
    auto in_range = [&](char lo, char hi) {
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // Bytes past ASCII are negative as signed values and fall in no range. Setting bit 5 takes
    // exactly the letters of both cases into a-z; '/' is the byte before '0'.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(letter, in_range('/', '9')),
                     _mm_or_si128(_mm_or_si128(is('+'), is('=')), _mm_or_si128(is('-'), is('_'))));
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)));
  };
  size_t carry = 0;
  size_t prefixes_from = 0;  // the prefix bytes before this are given
  while (i < n) {
    uint64_t w = 0;
    uint64_t prefixes = 0;
    const size_t len = std::min<size_t>(64, n - i);
    if (len == 64) {
      for (size_t b = 0; b < 64; b += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + b));
        w |= block(v) << b;
        if constexpr (kPrefixes) prefixes |= prefix_block(v) << b;
      }
    } else {
      for (size_t j = 0; j < len; ++j) {
        w |= uint64_t{kBase64[p[i + j]]} << j;
        if constexpr (kPrefixes) prefixes |= uint64_t{is_prefix_byte(p[i + j])} << j;
      }
    }
    if constexpr (kPrefixes) {
      // A window after a run starts at the run's end, inside the window before it.
      if (prefixes_from > i)
        prefixes &= prefixes_from - i >= 64 ? 0 : ~uint64_t{0} << (prefixes_from - i);
      if (prefixes != 0) on_prefixes(i, prefixes);
      prefixes_from = i + len;
    }
    if (w == ~uint64_t{0}) {
      carry += 64;
      i += 64;
      continue;
    }
    // The run that reaches in from before ends at the first byte of the window that is not
    // one; the first run of 32 inside the window starts at the lowest bit of r.
    const size_t lead = static_cast<size_t>(std::countr_one(w));
    size_t start = SIZE_MAX;
    if (carry + lead >= kMinRun) {
      start = i - carry;
    } else {
      uint64_t r = w & ~((uint64_t{1} << lead) - 1);  // bit `lead` is clear, so lead < 64
      r &= r >> 1;
      r &= r >> 2;
      r &= r >> 4;
      r &= r >> 8;
      r &= r >> 16;
      if (r != 0) start = i + static_cast<size_t>(std::countr_zero(r));
    }
    if (start == SIZE_MAX) {
      carry = len == 64 ? static_cast<size_t>(std::countl_one(w)) : 0;
      i += len;
      continue;
    }
    const size_t end = base64_run_end(text, std::max(start, i));
    if (on_run(start, end)) return true;
    carry = 0;
    i = end;
  }
  // A run that reaches the end of the text.
  return carry >= kMinRun && on_run(n - carry, n);
#else
  while (n - i >= kMinRun) {
    const size_t probe = i + kMinRun - 1;
    if (!kBase64[at(text, probe)]) {
      i = probe + 1;
      continue;
    }
    const size_t start = base64_run_start(text, i, probe);
    const size_t end = base64_run_end(text, probe + 1);
    i = end == n ? n : end + 1;
    if (end - start >= kMinRun && on_run(start, end)) return true;
  }
  return false;
#endif
}

bool has_high_entropy_run(std::string_view text) {
  return find_base64_runs(text, [&](size_t start, size_t end) {
    const std::string_view run = text.substr(start, end - start);
    bool upper = false;
    bool lower = false;
    bool digit = false;
    for (const char ch : run) {
      const auto c = static_cast<unsigned char>(ch);
      upper |= is_upper(c);
      lower |= is_lower(c);
      digit |= is_digit(c);
    }
    if (run.size() >= 40 && upper && lower && digit && internal::byte_entropy(run) >= 4.0) {
      return true;
    }
    return high_entropy_hex(run);
  });
}

#if !defined(__SSE2__)
// Calls `on_byte(pos)` for each position of a prefix byte in the text, in order.
template <class OnByte>
void for_each_prefix_byte(std::string_view text, OnByte on_byte) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_prefix_byte(static_cast<unsigned char>(text[i]))) on_byte(i);
  }
}
#endif

}  // namespace

namespace internal {
double byte_entropy(std::string_view run) {
  std::array<uint64_t, 256> counts{};
  for (const char c : run) ++counts[static_cast<unsigned char>(c)];
  const double total = static_cast<double>(run.size());
  double entropy = 0.0;
  for (const uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / total;
    entropy += -p * std::log2(p);
  }
  return entropy;
}
}  // namespace internal

namespace {

// Whether the prefix byte at `pos` of `text` is the one that the scan marks in an occurrence of a
// credential prefix: the '-' of "sk-" or the first of "-----BEGIN ", the 'K' of "AKIA", the
// 'J' of "eyJ", the '_' of a "gh" prefix or the first of "github_pat_". Prose and code hold
// these bytes alone often (list dashes, snake_case names), the prefixes hardly ever.
bool marks_prefix(std::string_view text, size_t pos) {
  auto holds = [&](size_t from, std::string_view s) {
    return from <= pos && text.substr(from).starts_with(s);
  };
  switch (text[pos]) {
    case '-':
      return holds(pos - 2, "sk-") || holds(pos, "-----BEGIN ");
    case 'K':
      return holds(pos - 1, "AKIA");
    case 'J':
      return holds(pos - 2, "eyJ");
    case '_': {
      if (holds(pos - 6, "github_pat_")) return true;
      if (!holds(pos - 3, "gh")) return false;
      return is_code_hosting_kind(text[pos - 1]);
    }
    default:
      return false;
  }
}

// may_hold_secret reading text[scan_from, scan_to) alone (and the few bytes around a prefix
// byte that tell whether a credential prefix is there).
std::vector<bool> may_hold_secret_in(std::string_view text, std::span<const Segment> segments,
                                     size_t scan_from, size_t scan_to) {
  const size_t n = segments.size();
  for (size_t k = 0; k < n; ++k) {
    if (segments[k].start >= segments[k].end || segments[k].end > text.size() ||
        (k > 0 && segments[k - 1].end > segments[k].start)) {
      return std::vector<bool>(n, true);
    }
  }
  std::vector<bool> out(n, false);
  // Flags the segments that meet [from, to); calls come in ascending order of `from`.
  auto flag = [&](size_t from, size_t to, size_t& k) {
    while (k < n && segments[k].end <= from) ++k;
    for (size_t j = k; j < n && segments[j].start < to; ++j) out[j] = true;
  };
  // The prefix tests each need one prefix byte inside the segment; the long-run tests need 32
  // base64 characters in a row inside it, so a run of the whole text at least that long meets
  // it. Both are looked for in one pass where SSE2 is there: on large texts each pass reads
  // the whole text from memory.
  const std::string_view scanned = text.substr(scan_from, scan_to - scan_from);
  size_t prefix_k = 0;
  size_t run_k = 0;
  auto on_run = [&](size_t start, size_t end) {
    flag(scan_from + start, scan_from + end, run_k);
    return false;
  };
#if defined(__SSE2__)
  find_base64_runs<true>(scanned, on_run, [&](size_t at, uint64_t mask) {
    for (; mask != 0; mask &= mask - 1) {
      const size_t pos = scan_from + at + static_cast<size_t>(std::countr_zero(mask));
      if (marks_prefix(text, pos)) flag(pos, pos + 1, prefix_k);
    }
  });
#else
  for_each_prefix_byte(scanned, [&](size_t pos) {
    if (marks_prefix(text, scan_from + pos)) flag(scan_from + pos, scan_from + pos + 1, prefix_k);
  });
  find_base64_runs(scanned, on_run);
#endif
  return out;
}

}  // namespace

std::vector<bool> may_hold_secret(std::string_view text, std::span<const Segment> segments) {
  return may_hold_secret_in(text, segments, 0, text.size());
}

std::vector<bool> may_hold_secret_within(std::string_view text, std::span<const Segment> segments) {
  if (segments.empty()) return {};
  const size_t from = std::min<size_t>(segments.front().start, text.size());
  const size_t to = std::min<size_t>(std::max<size_t>(segments.back().end, from), text.size());
  return may_hold_secret_in(text, segments, from, to);
}

bool looks_like_secret(std::string_view text) {
  return has_pem_block(text) || has_cloud_key_id(text) || has_code_hosting_token(text) ||
         has_api_key(text) || has_json_web_token(text) || has_high_entropy_run(text);
}

}  // namespace wisp::text
