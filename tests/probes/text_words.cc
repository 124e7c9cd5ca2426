// Test tool for tests/test_text_words.py: reads hex-encoded lines from standard input and
// writes, per line, the text crusher's normalized words and their shapes (each list joined by
// single spaces, hex-encoded), then 1 or 0 for whether the capitals term applies to the line
// as one segment, all separated by "|".
#include <iostream>
#include <span>
#include <string>

#include "hex_lines.h"
#include "transforms/text_crusher/selection.h"

int main() {
  std::string line;
  std::string text;
  wisp::text::SegmentWords words;
  while (std::getline(std::cin, line)) {
    if (!wisp::tools::hex_decode(line, &text)) return 2;
    words.assign(text);
    // The capitals term as the crusher reads it: from the walk over the segment's words.
    bool capitalised = false;
    if (!text.empty()) {
      const wisp::text::Segment whole{0, text.size()};
      capitalised = wisp::text::segment_facts(text, std::span(&whole, 1))[0].capitalised;
    }
    std::cout << wisp::tools::hex_encode(words.words) << '|'
              << wisp::tools::hex_encode(words.shapes) << '|' << (capitalised ? 1 : 0) << '\n';
  }
  return 0;
}
