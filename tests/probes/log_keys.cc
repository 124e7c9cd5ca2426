// Test tool for tests/test_log_keys.py: reads hex-encoded lines from standard input and
// writes, per line, the normalised line, the rarity key and the warning de-duplication key
// of the log compressor, each hex-encoded, separated by spaces.
#include <iostream>
#include <string>

#include "hex_lines.h"
#include "transforms/log_compressor/classification.h"
#include "transforms/log_compressor/selection.h"

int main() {
  std::string line;
  std::string text;
  while (std::getline(std::cin, line)) {
    if (!wisp::tools::hex_decode(line, &text)) return 2;
    std::cout << wisp::tools::hex_encode(wisp::log::normalize_log_line(text)) << ' '
              << wisp::tools::hex_encode(wisp::log::rarity_key(text)) << ' '
              << wisp::tools::hex_encode(wisp::log::warning_dedup_key(text)) << '\n';
  }
  return 0;
}
