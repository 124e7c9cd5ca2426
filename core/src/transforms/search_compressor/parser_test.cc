#include "transforms/search_compressor/parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace wisp {
namespace {

TEST(SearchParserTest, ParsesOneLine) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const struct {
    std::string line;
    bool parses;
    std::string file, line_text, content;
    uint64_t number;
    char separator;
  } cases[] = {
      {"src/a.py:12:def f():", true, "src/a.py", "12", "def f():", 12, ':'},
      {"C:\\x\\a.py:3:text", true, "C:\\x\\a.py", "3", "text", 3, ':'},
      {"C:/x/a.py:3:text", true, "C:/x/a.py", "3", "text", 3, ':'},
      {"a.py-7-context line", true, "a.py", "7", "context line", 7, '-'},
      // Hyphen form: the first hyphen followed by digits and a hyphen splits the name.
      {"my-file-2-x.py-5-text", true, "my-file", "2", "x.py-5-text", 2, '-'},
      // The colon form wins whenever it yields a field.
      {"a-1-b:2:c", true, "a-1-b", "2", "c", 2, ':'},
      {"a-b:c-1-x", true, "a-b:c", "1", "x", 1, '-'},
      {"a:1:b:2:c", true, "a", "1", "b:2:c", 1, ':'},
      // A separator right after a colon or hyphen never opens the field.
      {"a::5:x", false, "", "", "", 0, 0},
      {"a::b:5:x", true, "a::b", "5", "x", 5, ':'},
      {"a-:5:x", false, "", "", "", 0, 0},
      // No file name, whichever separators.
      {":12:x", false, "", "", "", 0, 0},
      {"-12-x", false, "", "", "", 0, 0},
      {":12-x", false, "", "", "", 0, 0},
      {"-3:x", false, "", "", "", 0, 0},
      {"f:007:x", true, "f", "007", "x", 7, ':'},
      {"f:000000000000000000000018446744073709551615:x", true, "f",
       "000000000000000000000018446744073709551615", "x", max, ':'},
      // Too large: that separator yields nothing, and no later field is tried.
      {"f:18446744073709551616:x", false, "", "", "", 0, 0},
      {"f:99999999999999999999:x:5:y", false, "", "", "", 0, 0},
      {"f:99999999999999999999:x-5-y", true, "f:99999999999999999999:x", "5", "y", 5, '-'},
      {"f:5:", true, "f", "5", "", 5, ':'},
      {"f:5", false, "", "", "", 0, 0},
      {"f:5x:y", false, "", "", "", 0, 0},
      {"  \tf:5:x y \r", true, "f", "5", "x y", 5, ':'},
      {"\u00a0f:1:x\u3000", true, "f", "1", "x", 1, ':'},
      {"f:1:x\ry", true, "f", "1", "x\ry", 1, ':'},
      // Ill-formed bytes are no white space; a white-space character after them still goes.
      {"f:1:x\xC2\x85", true, "f", "1", "x", 1, ':'},
      {"f:1:x\x85", true, "f", "1", "x\x85", 1, ':'},
      {"f:1:x\xE2\x80", true, "f", "1", "x\xE2\x80", 1, ':'},
      {"f:1:x\xE2\xC2\x85", true, "f", "1", "x\xE2", 1, ':'},
      {"f:1:x\x80\x80\x80\x80\x85 ", true, "f", "1", "x\x80\x80\x80\x80\x85", 1, ':'},
      {"\xC2\x85 \x85"
       "f:1:x",
       true,
       "\x85"
       "f",
       "1", "x", 1, ':'},
      {"plain text", false, "", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ParsedSearch parsed = parse_search_lines(c.line);
    if (!c.parses) {
      EXPECT_TRUE(parsed.files.empty()) << c.line;
      EXPECT_EQ(parsed.lines_unparsed, 1u) << c.line;
      continue;
    }
    ASSERT_EQ(parsed.files.size(), 1u) << c.line;
    const auto& [file, matches] = *parsed.files.begin();
    ASSERT_EQ(matches.size(), 1u) << c.line;
    const SearchMatch& m = matches[0];
    EXPECT_EQ(file, c.file) << c.line;
    EXPECT_EQ(m.file, c.file) << c.line;
    EXPECT_EQ(m.line_text, c.line_text) << c.line;
    EXPECT_EQ(m.content, c.content) << c.line;
    EXPECT_EQ(m.line_number, c.number) << c.line;
    EXPECT_EQ(m.separator, c.separator) << c.line;
    EXPECT_EQ(m.score, 0.0f);
    EXPECT_EQ(parsed.lines_unparsed, 0u) << c.line;
  }
}

TEST(SearchParserTest, FieldSearchStopsAtTheFirstQualifyingPosition) {
  EXPECT_FALSE(find_separator_field(":1:x", 0, ':'));  // position 0: no file name
  const auto drive = find_separator_field("C:1:x:2:y", 2, ':');
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->file, "C:1:x");
  EXPECT_EQ(drive->line_number, 2u);
}

}  // namespace
}  // namespace wisp
