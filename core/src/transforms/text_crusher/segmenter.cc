#include "transforms/text_crusher/segmenter.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/failure.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::text {
namespace {

// Tab, line feed, form feed, carriage return and space; vertical tab is not one of them.
bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_terminator(unsigned char c) { return c == '.' || c == '!' || c == '?'; }

// Position of the first terminator in [i, end), or end. Sixteen bytes at a time where SSE2
// is there, then eight at a time: a word of bytes holds a given byte exactly when its XOR
// with that byte repeated has a zero byte.
size_t next_terminator(const unsigned char* s, size_t i, size_t end) {
#if defined(__SSE2__)
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i bang = _mm_set1_epi8('!');
  const __m128i ask = _mm_set1_epi8('?');
  for (; end - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dot), _mm_cmpeq_epi8(v, bang)),
                                     _mm_cmpeq_epi8(v, ask));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto holds = [](uint64_t v, unsigned char b) {
    const uint64_t x = v ^ (kOnes * b);
    return (x - kOnes) & ~x & kHighs;
  };
  while (end - i >= 8) {
    uint64_t v;
    std::memcpy(&v, s + i, 8);
    if (holds(v, '.') | holds(v, '!') | holds(v, '?')) break;
    i += 8;
  }
  while (i < end && !is_terminator(s[i])) ++i;
  return i;
}

bool is_closer(unsigned char c) { return c == '"' || c == '\'' || c == ')' || c == ']'; }

// Position of the first character in [i, end) that is not Unicode white space (end if none).
size_t skip_white_space(std::string_view text, size_t i, size_t end) {
  return end - unicode::lstrip(text.substr(i, end - i)).size();
}

// End of the last character in [i, end) that is not Unicode white space (i if none).
size_t trim_end(std::string_view text, size_t i, size_t end) {
  return i + unicode::rstrip(text.substr(i, end - i)).size();
}

size_t run_of(std::string_view text, size_t i, size_t end, char c) {
  size_t j = i;
  while (j < end && text[j] == c) ++j;
  return j - i;
}

// Number of characters in the fence opening run at `i` (0 when the trimmed line at `i` does
// not open a fence).
size_t fence_run(std::string_view text, size_t i, size_t end) {
  if (i >= end || (text[i] != '`' && text[i] != '~')) return 0;
  const size_t n = run_of(text, i, end, text[i]);
  return n >= 3 ? n : 0;
}

bool is_heading(std::string_view text, size_t i, size_t end) {
  const size_t n = run_of(text, i, end, '#');
  if (n < 1 || n > 6) return false;
  const size_t j = i + n;
  return j == end || text[j] == ' ' || text[j] == '\t';
}

bool is_list_item(std::string_view text, size_t i, size_t end) {
  if (i >= end) return false;
  const char c = text[i];
  if (c == '*' || c == '+' || c == '-') {
    return i + 1 < end && (text[i + 1] == ' ' || text[i + 1] == '\t');
  }
  size_t j = i;
  while (j < end && j - i < 4 && text[j] >= '0' && text[j] <= '9') ++j;
  const size_t digits = j - i;
  if (digits < 1 || digits > 3) return false;
  if (j >= end || (text[j] != '.' && text[j] != ')')) return false;
  ++j;
  return j < end && (text[j] == ' ' || text[j] == '\t');
}

void push(std::vector<Segment>& out, size_t start, size_t end, SegmentKind kind) {
  out.push_back(Segment{start, end, kind, false});
}

}  // namespace

void split_sentences(std::string_view text, size_t paragraph_start, size_t paragraph_end,
                     std::vector<Segment>& out) {
  const size_t end = std::min(paragraph_end, text.size());
  size_t i = std::min(paragraph_start, end);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (i < end && is_ascii_space(s[i])) ++i;
  if (i == end) return;
  size_t b = i;
  while (i < end) {
    i = next_terminator(s, i, end);
    if (i == end) break;
    while (i < end && is_terminator(s[i])) ++i;
    while (i < end && is_closer(s[i])) ++i;
    if (i == end) {
      push(out, b, end, SegmentKind::kSentence);
      return;
    }
    const size_t p = i;
    if (!is_ascii_space(s[p])) continue;
    size_t q = p;
    while (q < end && is_ascii_space(s[q])) ++q;
    if (q == end || s[q] < 'a' || s[q] > 'z') {
      push(out, b, p, SegmentKind::kSentence);
      b = q;
    }
    i = q;  // white space holds no terminator, so resuming behind it is the same as at p
  }
  const size_t rest_end = trim_end(text, b, end);
  if (rest_end > b) push(out, b, rest_end, SegmentKind::kSentence);
}

std::vector<Segment> segment_text(std::string_view text) {
  std::vector<Segment> out;
  const size_t n = text.size();
  if (n > kMaxSegmentedText) fail("text too long to segment");
  // Room for prose-sized segments up front: growing a large list copies it and touches
  // fresh memory at every doubling; pages reserved but not reached are never touched.
  out.reserve(n / 32 + 16);
  bool open = false;
  size_t para_start = 0;
  size_t para_end = 0;
  auto flush = [&] {
    if (open) split_sentences(text, para_start, para_end, out);
    open = false;
  };
  size_t line = 0;
  while (true) {
    const void* nl = line < n ? std::memchr(text.data() + line, '\n', n - line) : nullptr;
    const size_t line_end =
        nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : n;
    const size_t next = nl ? line_end + 1 : n + 1;  // n + 1: no line follows
    const size_t t = skip_white_space(text, line, line_end);
    if (t == line_end) {
      flush();
    } else if (const size_t run = fence_run(text, t, line_end); run > 0) {
      flush();
      const char fence = text[t];
      size_t last_end = line_end;  // end of the last line the fence takes
      size_t after = next;
      while (after <= n) {
        const void* nl2 = after < n ? std::memchr(text.data() + after, '\n', n - after) : nullptr;
        const size_t e = nl2 ? static_cast<size_t>(static_cast<const char*>(nl2) - text.data()) : n;
        const size_t t2 = skip_white_space(text, after, e);
        last_end = e;
        after = nl2 ? e + 1 : n + 1;
        const size_t close = run_of(text, t2, e, fence);
        if (close >= run && skip_white_space(text, t2 + close, e) == e) break;
      }
      push(out, t, trim_end(text, t, last_end), SegmentKind::kCodeFence);
      if (after > n) break;
      line = after;
      continue;
    } else if (is_heading(text, t, line_end)) {
      flush();
      push(out, t, trim_end(text, t, line_end), SegmentKind::kHeading);
    } else if (is_list_item(text, t, line_end)) {
      flush();
      push(out, t, trim_end(text, t, line_end), SegmentKind::kListItem);
    } else {
      if (!open) para_start = line;
      open = true;
      para_end = line_end;
    }
    if (next > n) break;
    line = next;
  }
  flush();
  return out;
}

}  // namespace wisp::text
