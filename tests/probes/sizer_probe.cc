// Test tool: runs the adaptive sizer on item lists read from standard input so the Python
// tests can compare its budgets with an independent model.
//
// Each list is a header line "<n> <min_k> <max_k or -> <bias>" followed by n lines, each one
// item as hex-encoded bytes. For each list one line is written: "<k> <distinct>", where
// distinct is the near-duplicate count at the sizer's threshold of 3 bits.
#include <charconv>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hex_lines.h"
#include "sizing/adaptive_sizer.h"

namespace {

bool fail(const char* what) {
  std::cerr << "sizer_probe: " << what << '\n';
  return false;
}

template <typename T>
bool parse(std::string_view text, T* out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool run_one(const std::string& header) {
  std::istringstream fields(header);
  std::string n_text, min_text, max_text, bias_text;
  if (!(fields >> n_text >> min_text >> max_text >> bias_text)) return fail("bad header");
  uint64_t n = 0, min_k = 0;
  double bias = 0;
  std::optional<uint64_t> max_k;
  if (!parse(n_text, &n) || !parse(min_text, &min_k) || !parse(bias_text, &bias)) {
    return fail("bad header field");
  }
  if (max_text != "-") {
    uint64_t m = 0;
    if (!parse(max_text, &m)) return fail("bad max_k");
    max_k = m;
  }
  std::vector<std::string> items(n);
  std::string line;
  for (std::string& item : items) {
    if (!std::getline(std::cin, line) || !wisp::tools::hex_decode(line, &item)) {
      return fail("bad item line");
    }
  }
  const std::vector<std::string_view> views(items.begin(), items.end());
  std::cout << wisp::compute_optimal_k(views, min_k, max_k, bias) << ' '
            << wisp::count_unique_simhash(views, 3) << '\n';
  return true;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string header;
  while (std::getline(std::cin, header)) {
    if (!run_one(header)) return 2;
  }
  return 0;
}
