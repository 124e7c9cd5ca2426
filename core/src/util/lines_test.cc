#include "util/lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace wisp {
namespace {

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
    std::vector<std::string_view> want;
    const std::string_view view = text;
    size_t start = 0;
    for (size_t nl; (nl = view.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      want.push_back(view.substr(start, nl - start));
    }
    want.push_back(view.substr(start));
    ASSERT_EQ(split_lines(view), want) << text;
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
    std::vector<std::string_view> want;
    const std::string_view view = text;
    size_t start = 0;
    for (size_t nl; (nl = view.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      want.push_back(view.substr(start, nl - start));
    }
    want.push_back(view.substr(start));
    ASSERT_EQ(split_lines(view), want);
  }
}

}  // namespace
}  // namespace wisp
