// Helpers for the compressors' tests: building input texts.
#ifndef WISP_TESTING_TEST_TEXT_H_
#define WISP_TESTING_TEST_TEXT_H_

#include <string>
#include <vector>

namespace wisp::testing {

// The lines joined with "\n" between them (no newline after the last).
inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace wisp::testing

#endif  // WISP_TESTING_TEST_TEXT_H_
