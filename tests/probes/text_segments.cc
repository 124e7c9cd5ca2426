// Test tool for tests/test_text_segments.py: reads hex-encoded lines from standard input and
// writes, per line, the text crusher's segments as "kind:start:end" (byte offsets) separated
// by spaces, then "|" and 1 or 0 for whether the text looks like a secret.
#include <iostream>
#include <string>

#include "hex_lines.h"
#include "transforms/text_crusher/secret_rail.h"
#include "transforms/text_crusher/segmenter.h"

int main() {
  std::string line;
  std::string text;
  while (std::getline(std::cin, line)) {
    if (!wisp::tools::hex_decode(line, &text)) return 2;
    bool first = true;
    for (const wisp::text::Segment& s : wisp::text::segment_text(text)) {
      std::cout << (first ? "" : " ") << static_cast<int>(s.kind) << ':' << s.start << ':' << s.end;
      first = false;
    }
    std::cout << '|' << (wisp::text::looks_like_secret(text) ? 1 : 0) << '\n';
  }
  return 0;
}
