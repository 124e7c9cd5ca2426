/*
 * Formats unsigned integers as locale-free decimal digits with std::to_chars, either appended to a
 * string or as a new one.
 */
#include "util/decimal_text.h"

#include <charconv>

namespace wisp {

void append_decimal(std::string& out, uint64_t v) {
  char buf[24];  // 20 digits at the most
  // UINT64_MAX has 20 digits, so the buffer always fits, and ptr marks the end of the digits.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string decimal_text(uint64_t v) {
  std::string out;
  append_decimal(out, v);
  return out;
}

}  // namespace wisp
