// Helpers for tests of fast paths that skip lower-casing: the characters whose lower case
// holds ASCII, found by scanning every code point.
#ifndef WISP_TESTING_UNICODE_CASES_H_
#define WISP_TESTING_UNICODE_CASES_H_

#include <algorithm>
#include <string>
#include <vector>

#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::testing {

// The UTF-8 of every character past ASCII whose lower-case form holds an ASCII byte, in code
// point order.
inline std::vector<std::string> chars_lowering_into_ascii() {
  std::vector<std::string> out;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    utf8::append(one, c);
    const std::string lowered = unicode::to_lower(one);
    if (std::any_of(lowered.begin(), lowered.end(),
                    [](char b) { return static_cast<unsigned char>(b) < 0x80; })) {
      out.push_back(one);
    }
  }
  return out;
}

}  // namespace wisp::testing

#endif  // WISP_TESTING_UNICODE_CASES_H_
