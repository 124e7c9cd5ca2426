// Test tool: runs text services of the engine on lines of standard input so the Python
// tests can compare them with reference libraries. Every input line is hex-encoded bytes.
//
//   text_probe siphash      writes the SipHash-1-3 (zero key) of each line, in decimal
//   text_probe bm25_tokens  writes the BM25 tokens of each line, hex-encoded, space-separated
//   text_probe bm25_batch   the first line is the context, the others the items; writes one
//                           line per item: score (shortest round-trip), the reason (hex) and
//                           the matched terms (hex), separated by spaces
//   text_probe bm25_single  lines alternate context, item; writes one line per pair as above
#include <charconv>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "hex_lines.h"
#include "relevance/bm25.h"
#include "util/siphash.h"

namespace {

using wisp::tools::hex_decode;
using wisp::tools::hex_encode;

void print_score(const wisp::RelevanceScore& r) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, r.score);
  std::cout << std::string_view(buf, res.ptr - buf) << ' ' << hex_encode(r.reason);
  for (const std::string& t : r.matched_terms) std::cout << ' ' << hex_encode(t);
  std::cout << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "siphash" && mode != "bm25_tokens" && mode != "bm25_batch" && mode != "bm25_single") {
    std::cerr << "usage: text_probe siphash|bm25_tokens|bm25_batch|bm25_single < hex-lines\n";
    return 2;
  }
  std::vector<std::string> lines;
  std::string line, bytes;
  while (std::getline(std::cin, line)) {
    if (!hex_decode(line, &bytes)) {
      std::cerr << "text_probe: bad hex input line\n";
      return 2;
    }
    lines.push_back(bytes);
  }
  const wisp::Bm25Scorer bm25;
  if (mode == "siphash") {
    for (const auto& l : lines) std::cout << wisp::siphash13(l) << '\n';
  } else if (mode == "bm25_tokens") {
    for (const auto& l : lines) {
      bool first = true;
      for (const std::string& t : wisp::bm25_tokenize(l)) {
        std::cout << (first ? "" : " ") << hex_encode(t);
        first = false;
      }
      std::cout << '\n';
    }
  } else if (mode == "bm25_batch") {
    if (lines.empty()) return 2;
    std::vector<std::string_view> items(lines.begin() + 1, lines.end());
    for (const auto& r : bm25.score_batch(items, lines[0])) print_score(r);
  } else {
    for (size_t i = 0; i + 1 < lines.size(); i += 2)
      print_score(bm25.score(lines[i + 1], lines[i]));
  }
  return 0;
}
