// Hex text for the test tools: their input lines and output fields are hex-encoded bytes, so
// any byte string passes through standard input and output unchanged. Header-only, pure,
// thread-safe; hex_decode reports malformed hex by returning false.
#ifndef WISP_TOOLS_HEX_LINES_H_
#define WISP_TOOLS_HEX_LINES_H_

#include <string>
#include <string_view>

namespace wisp::tools {

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `hex` (either case) into `out`; false on an odd length or a non-hex digit.
inline bool hex_decode(std::string_view hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Lower-case hex of `bytes`.
inline std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace wisp::tools

#endif  // WISP_TOOLS_HEX_LINES_H_
