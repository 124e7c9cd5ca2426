#include "util/lines.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace wisp
