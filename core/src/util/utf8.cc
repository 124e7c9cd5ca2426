/*
 * Holds the out-of-line UTF-8 routines. decode_multibyte reads one sequence whose lead byte is
 * 0x80 or above. count_scalars, is_valid and floor_char_boundary walk text through decode, and the
 * first two skip ASCII runs eight bytes at a time with ascii_prefix. append encodes one scalar.
 * Every routine treats an ill-formed byte as a one-byte character decoding to kReplacement, so
 * counting, validating and boundary finding agree on where characters start.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace wisp::utf8 {
namespace internal {

char32_t decode_multibyte(const unsigned char* p, size_t n, size_t* len) {
  // *len is set to 1 before any check, so each failing return consumes just the lead byte.
  const unsigned char b0 = p[0];
  *len = 1;
  // Ranges of the second byte follow the well-formed table of the Unicode standard (3.9),
  // which excludes overlongs, surrogates and values above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // Leads C0 and C1 could only encode overlongs, so they fall through to the final return.
    if (n < 2 || (p[1] & 0xC0) != 0x80) return kReplacement;
    *len = 2;
    return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // A truncated sequence fails before p[1] or p[2] is read. For "\xE2\x82", E2 consumes one byte
    // and 82 is read next as a stray byte.
    if (n < 3) return kReplacement;
    // After E0 the second byte must be at least A0, since lower is overlong. After ED it must be
    // at most 9F, since higher would encode a surrogate.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return kReplacement;
    *len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return kReplacement;
    // After F0 the second byte must be at least 90, since lower is overlong. After F4 it must be
    // at most 8F, since higher exceeds U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
      return kReplacement;
    }
    *len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  // Covers stray continuation bytes 80 to BF, overlong leads C0 and C1, and bytes F5 to FF.
  return kReplacement;
}

}  // namespace internal

namespace {

// Length of the ASCII prefix of [p, p + n), eight bytes at a time.
size_t ascii_prefix(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Any byte with its high bit set stops the word loop, and the byte loop below finds its exact
    // position.
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

size_t count_scalars(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t count = 0;
  size_t i = 0;
  while (i < n) {
    const size_t run = ascii_prefix(p + i, n - i);
    count += run;
    i += run;
    if (i >= n) break;
    size_t len;
    // Only the length matters here; an ill-formed byte has length 1 and counts once.
    decode(p + i, n - i, &len);
    i += len;
    ++count;
  }
  return count;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // Both cases become U+FFFD, which is three bytes.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  char buf[4];
  size_t n;
  if (c < 0x800) {
    // For example, 0xE9 gives 0xC3 then 0xA9.
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

bool is_valid(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    if (i >= n) break;
    size_t len;
    const char32_t c = decode(p + i, n - i, &len);
    if (is_invalid(c, len)) return false;
    i += len;
  }
  return true;
}

size_t floor_char_boundary(std::string_view text, size_t offset) {
  if (offset >= text.size()) return text.size();
  const auto* u = reinterpret_cast<const unsigned char*>(text.data());
  // A byte that is not a continuation byte always starts a character.
  if ((u[offset] & 0xC0) != 0x80) return offset;
  // Inside a character only when a lead byte at most three bytes back decodes across offset.
  const size_t limit = offset >= 3 ? offset - 3 : 0;
  // Counts start down from offset - 1 to limit, looking for the nearest non-continuation byte.
  for (size_t start = offset; start-- > limit;) {
    if ((u[start] & 0xC0) == 0x80) continue;
    size_t len;
    decode(text.data() + start, text.size() - start, &len);
    // The nearest lead decides. If its sequence reaches past offset, offset is inside it. In
    // "\x80\x80\xE2\x82z" at offset 3, E2 decodes with length 1, so 3 stands.
    return start + len > offset ? start : offset;
  }
  // No lead lies within three bytes, so the continuation byte at offset is stray and is a
  // character of its own.
  return offset;
}

}  // namespace wisp::utf8
