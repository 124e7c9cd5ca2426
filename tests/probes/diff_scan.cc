// Test tool for tests/test_diff_compressor.py: reads hex-encoded UTF-8 lines from standard
// input and writes, per line, what the diff compressor's line scanners find in it:
// "git|combined|cc|binary old new hunk|start|priority", where git is "g1,g2" (hex) or "-",
// combined, cc and start are hex or "-", the flags are 0 or 1 and priority is the bit mask.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "hex_lines.h"
#include "transforms/diff_compressor/patterns.h"

namespace {

std::string group(const std::optional<std::string_view>& g) {
  return g ? wisp::tools::hex_encode(*g) : "-";
}

}  // namespace

int main() {
  using namespace wisp::diff;
  std::string hex, line;
  while (std::getline(std::cin, hex)) {
    if (!wisp::tools::hex_decode(hex, &line)) return 1;
    const auto git = match_git_header(line);
    std::cout << (git ? wisp::tools::hex_encode(git->old_path) + "," +
                            wisp::tools::hex_encode(git->new_path)
                      : std::string("-"))
              << '|' << group(match_combined_header(line)) << '|' << group(match_cc_header(line))
              << '|' << is_binary_files_line(line) << ' ' << is_old_file_line(line) << ' '
              << is_new_file_line(line) << ' ' << is_hunk_header(line) << '|'
              << group(find_new_start_digits(line)) << '|' << priority_pattern_mask(line) << '\n';
  }
  return 0;
}
