// Test tool for tests/test_query_anchors.py: reads hex-encoded UTF-8 lines from standard
// input and writes, per line, the matches of the five query-anchor scanners as
// "U o:l ...|N ...|H ...|Q ...|E ...|" (byte offset and length; for Q the quoted content),
// then the sorted anchor set, hex-encoded and space-separated, on a second line.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "hex_lines.h"
#include "transforms/smart_crusher/query_anchors.h"

namespace {

std::string unhex(const std::string& line) {
  std::string out;
  for (size_t i = 0; i + 1 < line.size(); i += 2) {
    out += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
  }
  return out;
}

void dump(const char* name, const std::vector<wisp::crusher::internal::Span>& spans) {
  std::cout << name;
  for (const auto& s : spans) std::cout << ' ' << s.offset << ':' << s.length;
  std::cout << '|';
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string text = unhex(line);
    dump("U", wisp::crusher::internal::scan_uuids(text));
    dump("N", wisp::crusher::internal::scan_numeric_ids(text));
    dump("H", wisp::crusher::internal::scan_hostnames(text));
    dump("Q", wisp::crusher::internal::scan_quoted(text));
    dump("E", wisp::crusher::internal::scan_emails(text));
    std::cout << '\n';
    const wisp::crusher::QueryAnchorSet set = wisp::crusher::extract_query_anchors(text);
    std::vector<std::string> anchors(set.begin(), set.end());
    std::sort(anchors.begin(), anchors.end());
    for (size_t i = 0; i < anchors.size(); ++i)
      std::cout << (i ? " " : "") << wisp::tools::hex_encode(anchors[i]);
    std::cout << '\n';
  }
  return 0;
}
