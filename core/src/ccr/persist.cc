/*
 * Builds the hex keys that name dropped material and the two text markers that point at it. Both
 * key functions hash the bytes and hex-encode only the first 12 digest bytes. The markers write
 * counts with append_decimal and sizes with std::to_chars.
 */
#include "ccr/persist.h"

#include <charconv>
#include <cmath>

#include "util/decimal_text.h"
#include "util/digest.h"

namespace wisp {

namespace {

// to_chars with a precision rounds the exact binary value (ties to even) and ignores the locale.
void append_one_decimal(std::string& out, double v) {
  char buf[64];
  // to_chars returns the end of what it wrote. The longest text here, 17592186044416.0 for the
  // largest uint64_t size, fits well within 64 bytes.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1).ptr);
}

std::string_view unit_word(CcrMarkerUnit unit) {
  switch (unit) {
    case CcrMarkerUnit::kLines:
      return "lines";
    case CcrMarkerUnit::kMatches:
      return "matches";
    case CcrMarkerUnit::kSegments:
      return "segments";
  }
  // Reached only when the enum holds a value outside its three enumerators, which then reads as
  // "lines".
  return "lines";
}

}  // namespace

std::string ccr_key(std::string_view text) {
  const auto d = md5_digest(text);
  std::string key;
  // Twelve digest bytes give 24 hex digits; MD5's 16 bytes leave enough.
  append_hex(key, d.data(), 12);
  return key;
}

std::string sha256_hex24(std::string_view bytes) {
  const auto d = sha256_digest(bytes);
  std::string key;
  append_hex(key, d.data(), 12);
  return key;
}

std::string ccr_retrieval_marker(uint64_t original_count, uint64_t kept_count, std::string_view key,
                                 CcrMarkerUnit unit) {
  std::string out = "\n[";
  append_decimal(out, original_count);
  out.push_back(' ');
  out.append(unit_word(unit));
  out.append(" compressed to ");
  append_decimal(out, kept_count);
  out.append(". Retrieve more: hash=");
  out.append(key);
  out.push_back(']');
  return out;
}

std::string opaque_ccr_marker(std::string_view key, std::string_view kind, uint64_t size_bytes) {
  std::string out = "<<ccr:";
  out.append(key);
  out.push_back(',');
  // Swapping '>' keeps the kind from closing the marker early with ">>".
  for (char c : kind) out.push_back(c == '>' ? '_' : c);
  out.push_back(',');
  if (size_bytes < 1024) {
    append_decimal(out, size_bytes);
    out.push_back('B');
  } else {
    // ldexp by -10 divides by 1024 exactly, so the only rounding is to_chars' own: 1280 becomes
    // 1.25, written "1.2".
    const double kb = std::ldexp(static_cast<double>(size_bytes), -10);
    // The test uses the unrounded value, so 1048575 bytes (1023.999...) is written "1024.0KB", not
    // "1.0MB".
    if (kb < 1024.0) {
      append_one_decimal(out, kb);
      out.append("KB");
    } else {
      append_one_decimal(out, std::ldexp(kb, -10));
      out.append("MB");
    }
  }
  out.append(">>");
  return out;
}

}  // namespace wisp
