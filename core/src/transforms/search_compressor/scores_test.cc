/*
 * Checks score_matches one match at a time. score_of wraps the content in a match line, parses and
 * scores it, and reads back the single score. Expected values are float sums compared exactly.
 */
#include "transforms/search_compressor/scores.h"

#include <gtest/gtest.h>

#include <string>

#include "transforms/search_compressor/parser.h"

namespace wisp::search {
namespace {

float score_of(const SearchCompressorConfig& config, std::string_view context,
               std::string_view content) {
  const SearchCompressor engine = make_search_compressor(config);
  // The "f:1:" prefix always opens the field, so the content is the trimmed rest, even when it is
  // empty or holds separators.
  const std::string line = "f:1:" + std::string(content);
  ParsedSearch parsed = parse_search_lines(line);
  score_matches(engine, parsed.files, context);
  // begin and at(0) rely on the one match that the prefix guarantees.
  return parsed.files.begin()->second.at(0).score;
}

TEST(SearchScoresTest, Scores) {
  SearchCompressorConfig plain;
  SearchCompressorConfig no_boost;
  no_boost.boost_errors = false;
  SearchCompressorConfig keywords;
  // XyZ and xyz both lower to xyz, so a text holding it gets two keyword hits: 0.8.
  keywords.context_keywords = {"XyZ", "xyz", "Ünï"};
  SearchCompressorConfig whole_keyword;
  whole_keyword.context_keywords = {"WHOLE", "wholes"};
  SearchCompressorConfig empty_keyword;
  empty_keyword.context_keywords = {""};
  const struct {
    const SearchCompressorConfig* config;
    std::string context;
    std::string content;
    float score;
  } cases[] = {
      {&plain, "", "plain text", 0.0f},
      {&plain, "foo", "a FOO b", 0.3f},
      {&plain, "Foo foo", "foo", 0.3f + 0.3f},        // repeats count
      {&plain, "ab x foo", "ab x foo", 0.3f},         // words under 3 bytes add nothing
      {&plain, "err", "an error here", 0.3f + 0.5f},  // inside a longer word
      {&plain, "", "WARNING: disk", 0.4f},
      {&plain, "", "todo: later", 0.3f},
      {&plain, "", "password=1", 0.0f},  // security adds nothing
      {&plain, "", "# heading", 0.0f},   // nor markdown
      {&plain, "", "errors", 0.0f},      // categories need whole words
      {&no_boost, "", "fatal error", 0.0f},
      {&keywords, "", "has xYz in it", 0.4f + 0.4f},
      {&keywords, "", "ünï", 0.0f},  // only ASCII letters fold
      {&keywords, "", "Ünï", 0.4f},
      {&plain, "ÉTÉ", "été", 0.0f},
      {&plain, "ÉTÉ", "ÉtÉ", 0.3f},
      {&empty_keyword, "", "anything", 0.4f},
      {&empty_keyword, "", "", 0.4f},
      {&plain, "whole", "WHOLE", 0.3f},  // a word as long as the whole text
      {&plain, "wholes", "whole", 0.0f},
      {&whole_keyword, "", "Whole", 0.4f},
      {&plain, "one two three four", "one two three four", 1.0f},
      {&keywords, "abc", "abc xyz error", 1.0f},  // 0.3 + 0.5 + 0.8 caps at exactly 1
  };
  for (const auto& c : cases) {
    // Exact equality holds because each expected value adds the same float constants, in the same
    // order, as score_matches does, for example 0.3f + 0.5f.
    EXPECT_EQ(score_of(*c.config, c.context, c.content), c.score)
        << c.context << " | " << c.content;
  }
}

}  // namespace
}  // namespace wisp::search
