// Test tool: runs text services of the engine on lines of standard input so the Python
// tests can compare them with reference libraries. Every input line is hex-encoded bytes.
//
//   text_probe siphash      writes the SipHash-1-3 (zero key) of each line, in decimal
#include <iostream>
#include <string>
#include <string_view>

#include "util/siphash.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_decode(std::string_view hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "siphash") {
    std::cerr << "usage: text_probe siphash < hex-lines\n";
    return 2;
  }
  std::string line, bytes;
  while (std::getline(std::cin, line)) {
    if (!hex_decode(line, &bytes)) {
      std::cerr << "text_probe: bad hex input line\n";
      return 2;
    }
    std::cout << wisp::siphash13(bytes) << '\n';
  }
  return 0;
}
