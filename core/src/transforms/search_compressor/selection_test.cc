#include "transforms/search_compressor/selection.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "util/siphash.h"

namespace wisp::search {
namespace {

TEST(SearchSelectionTest, ContentHashIsSipHashOfTheTextAndOneFfByte) {
  EXPECT_EQ(match_content_hash("abc"), siphash13(std::string("abc\xff", 4)));
  EXPECT_NE(match_content_hash(""), match_content_hash(std::string_view("\0", 1)));
}

// The rendered output alone, without a retrieval marker.
std::string run(SearchCompressorConfig config, const std::string& text,
                const std::string& context = "") {
  config.enable_ccr = false;
  return compress(make_search_compressor(std::move(config)), text, context, 1.0).compressed;
}

TEST(SearchSelectionTest, EqualScoresKeepFirstLastThenLowestLines) {
  // Identical texts: the budget is five (fewer than four distinct items).
  std::string text;
  for (int line : {40, 7, 12, 3, 99, 5, 61, 20, 8, 30}) {
    text += "f:" + std::to_string(line) + ":same\n";
  }
  EXPECT_EQ(run({}, text),
            "f:3:same\nf:5:same\nf:7:same\nf:30:same\nf:40:same\n"
            "[... and 5 more matches in f]");
}

TEST(SearchSelectionTest, FirstAndLastAdmittedEvenWhenTheyScoreLowest) {
  const std::string text = "f:9:low\nf:1:error\nf:2:error\nf:3:error\nf:4:low";
  SearchCompressorConfig config;
  config.max_matches_per_file = 3;
  EXPECT_EQ(run(config, text), "f:1:error\nf:4:low\nf:9:low\n[... and 2 more matches in f]");
  config.always_keep_first = config.always_keep_last = false;
  EXPECT_EQ(run(config, text), "f:1:error\nf:2:error\nf:3:error\n[... and 2 more matches in f]");
  config.max_matches_per_file = 1;
  config.always_keep_first = true;
  EXPECT_EQ(run(config, text), "f:9:low\n[... and 4 more matches in f]");
}

TEST(SearchSelectionTest, DuplicatesRenderOnceAndCountAsOmitted) {
  const std::string text =
      "f:5:same\n"
      "f:5:same\n"   // duplicate: refused, uses no allowance
      "f:5:other\n"  // same line, other text: its own match
      "f:7:same\n"
      "f:007:same\n"  // 7 and 007 with the same text are one match; the last one is kept
      "g:5:same";     // identities never span files
  SearchCompressorConfig config;
  config.max_matches_per_file = 3;
  EXPECT_EQ(run(config, text),
            "f:5:same\nf:5:other\nf:007:same\n[... and 2 more matches in f]\ng:5:same");
}

TEST(SearchSelectionTest, FilesByScoreForBudgetByNameForOutput) {
  // z scores highest and takes the budget first; a is reached with what is left, m not.
  std::string text;
  for (int i = 1; i <= 4; ++i)
    text += "z:" + std::to_string(i) + ":error " + std::to_string(i) + "\n";
  text += "a:1:warning one\na:2:warning two\n";
  text += "m:1:plain\n";
  SearchCompressorConfig config;
  config.max_total_matches = 5;
  config.max_files = 2;
  const SearchCompressionResult r = compress(make_search_compressor(config), text, "", 1.0);
  EXPECT_EQ(r.files_dropped, 1u);
  EXPECT_EQ(r.files_affected, 3u);
  // Six matches take part: k = min(6, 5) = 5; z keeps 4, a keeps 1.
  EXPECT_EQ(r.compressed,
            "a:1:warning one\n[... and 1 more matches in a]\n"
            "z:1:error 1\nz:2:error 2\nz:3:error 3\nz:4:error 4");
  EXPECT_EQ(r.summaries,
            (std::map<std::string, std::string>{{"a", "[... and 1 more matches in a]"}}));

  // A file the budget does not reach leaves no trace.
  config.max_total_matches = 4;
  config.max_files = 15;
  const SearchCompressionResult s = compress(make_search_compressor(config), text, "", 1.0);
  EXPECT_EQ(s.compressed, "z:1:error 1\nz:2:error 2\nz:3:error 3\nz:4:error 4");
  EXPECT_TRUE(s.summaries.empty());
  EXPECT_EQ(s.files_dropped, 0u);
}

TEST(SearchSelectionTest, ContextRanksWithinAFile) {
  std::string text;
  for (int i = 1; i <= 8; ++i) {
    text += "f:" + std::to_string(i) + ":" + (i == 4 || i == 6 ? "needle here" : "hay") + "\n";
  }
  SearchCompressorConfig config;
  config.max_matches_per_file = 4;
  EXPECT_EQ(run(config, text, "NEEDLE"),
            "f:1:hay\nf:4:needle here\nf:6:needle here\nf:8:hay\n"
            "[... and 4 more matches in f]");
}

}  // namespace
}  // namespace wisp::search
