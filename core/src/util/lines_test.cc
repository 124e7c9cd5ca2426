#include "util/lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace wisp {
namespace {

// The reference: one search for each line feed.
std::vector<std::string_view> split_by_search(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(LinesTest, SplitLines) {
  using Lines = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    Lines lines;
  } kCases[] = {
      {"", {""}},
      {"\n", {"", ""}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b", ""}},
      {"a\r\nb\r", {"a\r", "b\r"}},
      {"\n\nx", {"", "", "x"}},
      {"\n\n", {"", "", ""}},
      {"a\r\nb\r\n", {"a\r", "b\r", ""}},
      {"x\ry", {"x\ry"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(split_lines(c.text), c.lines);
  }
}

// Long texts, line feeds at every offset of the blocks the splitter reads at once, against
// a plain search for each line feed.
TEST(LinesTest, SplitLinesMatchesAPlainSearch) {
  std::mt19937 rng(11);
  for (int round = 0; round < 500; ++round) {
    std::string text(rng() % 300, 'a');
    for (char& c : text) c = "ab\r\n\n"[rng() % (round % 2 ? 5 : 3)];
    const std::vector<std::string_view> want = split_by_search(text);
    ASSERT_EQ(split_lines(text), want) << text;
  }
}

// Texts over many of the slices the splitter sizes its list by, sparse at first and dense
// later (and the other way round), so the list must grow past its first guess.
TEST(LinesTest, SplitLinesOfUnevenDensity) {
  std::mt19937 rng(12);
  for (int round = 0; round < 4; ++round) {
    std::string text;
    for (int part = 0; part < 6; ++part) {
      const unsigned every = (round % 2 ? part + 1 : 6 - part) * 40;
      for (int i = 0; i < 70000; ++i) text.push_back(rng() % every == 0 ? '\n' : 'x');
    }
    const std::vector<std::string_view> want = split_by_search(text);
    ASSERT_EQ(split_lines(text), want);
  }
}

}  // namespace
}  // namespace wisp
