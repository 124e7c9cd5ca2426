// Test tool: prints the Unicode tables of the engine so tests can compare them with
// Python's unicodedata and the regex module.
//
//   unicode_dump            one line per code point 0..10FFFF:
//                           "CP CATEGORY FLAGS LOWER FOLD" (hex; LOWER is the full lower-case
//                           mapping as code points joined by "+"; FLAGS bits: 1 White_Space,
//                           2 Alphabetic, 4 Uppercase, 8 Cased, 10 Case_Ignorable,
//                           20 Join_Control, 40 word character)
//   unicode_dump lower      reads lines of hex-encoded UTF-8 bytes from standard input and
//                           writes the hex of each one lower-cased
//   unicode_dump utf8       same input; writes "SCALARS VALID" per line
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "hex_lines.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace {

using namespace wisp;
using tools::hex_decode;
using tools::hex_encode;

void dump_table() {
  std::string line, lower, encoded;
  char buf[16];
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    unsigned flags = 0;
    flags |= unicode::is_white_space(c) ? 0x01 : 0;
    flags |= unicode::is_alphabetic(c) ? 0x02 : 0;
    flags |= unicode::is_uppercase(c) ? 0x04 : 0;
    flags |= unicode::is_cased(c) ? 0x08 : 0;
    flags |= unicode::is_case_ignorable(c) ? 0x10 : 0;
    flags |= unicode::is_join_control(c) ? 0x20 : 0;
    flags |= unicode::is_word_char(c) ? 0x40 : 0;
    line.clear();
    std::snprintf(buf, sizeof buf, "%X ", static_cast<unsigned>(c));
    line += buf;
    line += unicode::category_name(unicode::general_category(c));
    std::snprintf(buf, sizeof buf, " %X ", flags);
    line += buf;
    if (c >= 0xD800 && c <= 0xDFFF) {
      std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(unicode::simple_lower(c)));
      line += buf;
    } else {
      encoded.clear();
      utf8::append(encoded, c);
      lower = unicode::to_lower(encoded);
      bool first = true;
      for (size_t i = 0; i < lower.size();) {
        size_t len;
        const char32_t m = utf8::decode(lower.data() + i, lower.size() - i, &len);
        std::snprintf(buf, sizeof buf, "%s%X", first ? "" : "+", static_cast<unsigned>(m));
        line += buf;
        first = false;
        i += len;
      }
    }
    std::snprintf(buf, sizeof buf, " %X\n", static_cast<unsigned>(unicode::simple_case_fold(c)));
    line += buf;
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
}

int filter(bool lower) {
  std::string line, bytes;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!hex_decode(line, &bytes)) {
      std::cerr << "unicode_dump: bad hex input line\n";
      return 2;
    }
    if (lower) {
      std::cout << hex_encode(unicode::to_lower(bytes)) << '\n';
    } else {
      std::cout << utf8::count_scalars(bytes) << ' ' << (utf8::is_valid(bytes) ? 1 : 0) << '\n';
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) {
    dump_table();
    return 0;
  }
  if (mode == "lower" || mode == "utf8") return filter(mode == "lower");
  std::cerr << "usage: unicode_dump [lower|utf8]\n";
  return 2;
}
