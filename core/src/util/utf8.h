// UTF-8 decoding, encoding and measuring.
//
// Text in the engine is UTF-8 bytes. These helpers decode one scalar value at a time, count
// scalar values, append a scalar as UTF-8, validate, and find character boundaries so a cut
// never lands inside a character. Pure functions; thread-safe.
//
// Invalid input never fails: an ill-formed byte (a stray continuation byte, a truncated or
// overlong sequence, an encoded surrogate, a value above U+10FFFF, bytes F5-FF) decodes as
// U+FFFD consuming exactly one byte, and counts as one scalar. A genuine U+FFFD in the text
// always consumes three bytes, so callers can tell the two apart.
#ifndef WISP_UTIL_UTF8_H_
#define WISP_UTIL_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace wisp::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

namespace internal {
char32_t decode_multibyte(const unsigned char* p, size_t n, size_t* len);
}  // namespace internal

// The length (2 to 4) of the well-formed sequence at p, whose first byte is 0x80 or above,
// with its scalar in *cp; 0 when the sequence is ill-formed. `avail` (>= 1) bytes may be read.
// The ranges of the second byte follow the well-formed table of the Unicode standard (3.9),
// which excludes overlongs, surrogates and values above U+10FFFF. Inline: the JSON reader and
// writer ask it for every non-ASCII character. (decode_multibyte keeps a body of its own:
// built on this one it measured ~3% more instructions.)
[[gnu::always_inline]] inline size_t decode_sequence(const unsigned char* p, size_t avail,
                                                     char32_t* cp) {
  const unsigned char b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
    *cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    *cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    *cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
          (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Decodes the scalar at p (n >= 1 bytes available) and sets *len to the bytes consumed
// (1 to 4). Ill-formed input gives kReplacement with *len == 1.
inline char32_t decode(const char* p, size_t n, size_t* len) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] < 0x80) {
    *len = 1;
    return u[0];
  }
  return internal::decode_multibyte(u, n, len);
}

// True when decode consumed an ill-formed byte rather than a real character.
inline bool is_invalid(char32_t c, size_t len) { return c == kReplacement && len == 1; }

// Number of scalar values; each ill-formed byte counts as one.
size_t count_scalars(std::string_view text);

// Appends c as UTF-8. Surrogates and values above U+10FFFF append U+FFFD.
void append(std::string& out, char32_t c);

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

// The largest offset <= min(offset, text.size()) that does not fall inside a character
// (as decode reads the text): cutting there keeps every character whole.
size_t floor_char_boundary(std::string_view text, size_t offset);

}  // namespace wisp::utf8

#endif  // WISP_UTIL_UTF8_H_
