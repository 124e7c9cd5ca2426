// ASCII byte classes and case, for scanners that look at bytes rather than characters: a
// byte of a multi-byte UTF-8 sequence (0x80 and above) is never a digit, letter or word
// byte, and lower-casing leaves it alone. Pure functions, thread-safe, never fail.
#ifndef WISP_UTIL_ASCII_H_
#define WISP_UTIL_ASCII_H_

#include <string>
#include <string_view>

namespace wisp {

constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// [0-9a-fA-F]
constexpr bool is_ascii_hex_digit(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// [A-Za-z0-9_]: the word bytes of an ASCII-only word boundary.
constexpr bool is_ascii_word_byte(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

constexpr unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Appends `text` to `out` with A-Z lower-cased and every other byte as it is.
inline void append_ascii_lower(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.append(text);
  for (size_t i = at; i < out.size(); ++i) {
    out[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(out[i])));
  }
}

// Whether every byte of `s` is below 0x80.
inline bool is_ascii_text(std::string_view s) {
  unsigned char any = 0;
  for (unsigned char c : s) any |= c;
  return any < 0x80;
}

}  // namespace wisp

#endif  // WISP_UTIL_ASCII_H_
