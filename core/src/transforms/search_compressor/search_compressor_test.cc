/*
 * Exercises compress end to end through its results: passthrough, the result without input copies,
 * flat and grouped rendering, each step of the CCR gate, extreme settings and inputs, and
 * concurrent calls on one engine. Expected texts are written out in full, so they pin the line
 * format, the note wording, where newlines go and the marker text.
 */
#include "transforms/search_compressor/search_compressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ccr/persist.h"
#include "testing/test_text.h"

namespace wisp {
namespace {

using testing::join_lines;

TEST(SearchCompressorTest, PassthroughWithoutMatches) {
  const SearchCompressor engine = make_search_compressor({});
  const struct {
    std::string text;
    uint64_t unparsed;
  } cases[] = {{"", 0}, {"\n \n\t\r\n", 0}, {"no match here\n\nnor here\n:1:x", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const SearchCompressionResult r = compress(engine, c.text, "error", 1.0);
    EXPECT_EQ(r.compressed, c.text);
    EXPECT_EQ(r.original, c.text);
    EXPECT_EQ(r.lines_unparsed, c.unparsed);
    EXPECT_EQ(r.compression_ratio, 1.0);
    EXPECT_EQ(r.original_match_count, 0u);
    EXPECT_EQ(r.files_affected, 0u);
    EXPECT_FALSE(r.ccr_emitted);
    EXPECT_FALSE(r.cache_key);
    EXPECT_FALSE(r.ccr_skip_reason);
    EXPECT_TRUE(r.summaries.empty());
  }
}

// Without the input's copies the result differs from compress's in those copies alone.
TEST(SearchCompressorTest, WithoutInputCopyLeavesOnlyTheCopiesOut) {
  const SearchCompressor engine = make_search_compressor({});
  const struct {
    std::string text;
    bool passed_through;
  } cases[] = {{"", true}, {"no match here\n:1:x", true}, {"f.py:1:x\nnot a match", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const SearchCompressionResult full = compress(engine, c.text, "error", 1.0);
    SearchCompressionResult bare = compress_without_input_copy(engine, c.text, "error", 1.0);
    EXPECT_EQ(full.passed_through, c.passed_through);
    EXPECT_EQ(bare.original, "");
    // compressed is empty exactly on passthrough here; once the two copies are patched back, the
    // defaulted == must hold over every field.
    EXPECT_EQ(bare.compressed.empty(), c.passed_through);
    bare.original = c.text;
    if (bare.passed_through) bare.compressed = c.text;
    EXPECT_EQ(bare, full);
  }
}

// Four matches of one file, of which lines 3 and 9 (the errors) survive.
TEST(SearchCompressorTest, WorkedExampleFlatAndGrouped) {
  const std::string text =
      "f.py:1:plain\n"
      "f.py:3:an error here\n"
      "f.py:5:plain too\n"
      "f.py:9:error again\n"
      "not a match\n";
  SearchCompressorConfig config;
  config.max_matches_per_file = 2;
  config.always_keep_first = config.always_keep_last = false;
  const SearchCompressionResult flat = compress(make_search_compressor(config), text, "", 1.0);
  EXPECT_EQ(flat.compressed,
            "f.py:3:an error here\n"
            "f.py:9:error again\n"
            "[... and 2 more matches in f.py]");
  EXPECT_EQ(flat.original_match_count, 4u);
  EXPECT_EQ(flat.compressed_match_count, 2u);
  EXPECT_EQ(flat.files_affected, 1u);
  // Counts the "not a match" line; the note counts 4 parsed less 2 kept.
  EXPECT_EQ(flat.lines_unparsed, 1u);
  EXPECT_EQ(flat.files_dropped, 0u);
  EXPECT_EQ(flat.summaries,
            (std::map<std::string, std::string>{{"f.py", "[... and 2 more matches in f.py]"}}));
  EXPECT_EQ(flat.compression_ratio,
            static_cast<double>(flat.compressed.size()) / static_cast<double>(text.size()));
  // Four parsed matches fall short of the default minimum of 10.
  EXPECT_EQ(flat.ccr_skip_reason, "below min_matches_for_ccr");

  config.group_by_file = true;
  const SearchCompressionResult grouped = compress(make_search_compressor(config), text, "", 1.0);
  // Grouped, the header carries the file and a colon, each match keeps its own separator after the
  // digits, and the note shares the two-space indent.
  EXPECT_EQ(grouped.compressed,
            "f.py:\n"
            "  3:an error here\n"
            "  9:error again\n"
            "  [... and 2 more matches in f.py]");
  EXPECT_EQ(grouped.summaries.at("f.py"), "  [... and 2 more matches in f.py]");
}

TEST(SearchCompressorTest, GroupedHeaderEndsWithAColonForHyphenMatches) {
  SearchCompressorConfig config;
  config.group_by_file = true;
  const SearchCompressionResult r =
      compress(make_search_compressor(config), "b.txt-4-ctx\nb.txt:5:hit\na-1-x", "", 1.0);
  // Files come out in byte order, so a comes before b.txt. The header ends in a colon even over
  // hyphen matches, and b.txt keeps both of its matches, so it gets no note.
  EXPECT_EQ(r.compressed, "a:\n  1-x\nb.txt:\n  4-ctx\n  5:hit");
  EXPECT_TRUE(r.summaries.empty());
}

TEST(SearchCompressorTest, CcrGate) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 40; ++i) {
    // i % 4 spreads the 40 matches over four files, ten each, all above the default per-file limit
    // of 5.
    lines.push_back("src/file" + std::to_string(i % 4) + ".py:" + std::to_string(i) +
                    ":value = compute(" + std::to_string(i * 7) + ")");
  }
  const std::string text = join_lines(lines);
  const SearchCompressionResult base = compress(make_search_compressor({}), text, "", 1.0);
  ASSERT_LT(base.compression_ratio, 0.8);
  const double ratio = base.compression_ratio;

  // The count step refuses only below the minimum, so 40 passes and 41 fails; the ratio step
  // refuses at or above the threshold, so the ratio itself fails and the next double up passes.
  const struct {
    bool enable;
    uint64_t min_matches;
    double min_ratio;
    const char* reason;  // nullptr: marker emitted
  } cases[] = {
      {true, 10, 0.8, nullptr},
      {false, 10, 0.8, "ccr disabled in config"},
      {false, 1000, 0.8, "ccr disabled in config"},  // step order
      {true, 41, 0.8, "below min_matches_for_ccr"},
      {true, 40, 0.8, nullptr},                        // exactly the minimum passes
      {true, 0, ratio, "compression ratio too high"},  // equal is refused
      {true, 0, std::nextafter(ratio, 1.0), nullptr},
      {true, 0, 0.0, "compression ratio too high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "enable_ccr " << c.enable << ", min_matches_for_ccr " << c.min_matches
                 << ", min_compression_ratio_for_ccr " << c.min_ratio);
    SearchCompressorConfig config;
    config.enable_ccr = c.enable;
    config.min_matches_for_ccr = c.min_matches;
    config.min_compression_ratio_for_ccr = c.min_ratio;
    const SearchCompressionResult r = compress(make_search_compressor(config), text, "", 1.0);
    // The ratio leaves out the marker, so it is the same whether or not a marker is emitted.
    EXPECT_EQ(r.compression_ratio, ratio);
    EXPECT_EQ(r.original_match_count, 40u);
    if (c.reason) {
      EXPECT_EQ(r.ccr_skip_reason, c.reason);
      EXPECT_FALSE(r.ccr_emitted);
      EXPECT_FALSE(r.cache_key);
      // Refused results are the base text cut where its marker, the only "\n[40 " in it, begins.
      EXPECT_EQ(r.compressed, base.compressed.substr(0, base.compressed.find("\n[40 ")));
    } else {
      EXPECT_FALSE(r.ccr_skip_reason);
      EXPECT_TRUE(r.ccr_emitted);
      ASSERT_TRUE(r.cache_key);
      EXPECT_EQ(*r.cache_key, ccr_key(text));
      const std::string marker = "\n[40 matches compressed to " +
                                 std::to_string(r.compressed_match_count) +
                                 ". Retrieve more: hash=" + ccr_key(text) + "]";
      ASSERT_GE(r.compressed.size(), marker.size());
      EXPECT_EQ(r.compressed.substr(r.compressed.size() - marker.size()), marker);
      // The ratio leaves the marker out.
      EXPECT_EQ(r.compression_ratio,
                static_cast<double>(r.compressed.size() - marker.size()) / text.size());
    }
  }
}

TEST(SearchCompressorTest, MarkerWhenNothingWasDropped) {
  // Long lines with short contents would not shrink; short file names and a low threshold
  // do not matter: the gate never asks whether anything was dropped.
  SearchCompressorConfig config;
  config.min_matches_for_ccr = 2;
  // A threshold above 1 admits any ratio, and 2 matches meet the minimum of 2.
  config.min_compression_ratio_for_ccr = 2.0;
  const std::string text = "a:1:x\na:2:y";
  const SearchCompressionResult r = compress(make_search_compressor(config), text, "", 1.0);
  EXPECT_EQ(r.compressed_match_count, 2u);
  EXPECT_EQ(r.compressed,
            "a:1:x\na:2:y\n[2 matches compressed to 2. Retrieve more: hash=" + ccr_key(text) + "]");
  // Both matches are kept and there is no note, so the rendering equals the 11-byte input: 11 /
  // 11.
  EXPECT_EQ(r.compression_ratio, 1.0);
}

TEST(SearchCompressorTest, HostileSettingsAndInput) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  SearchCompressorConfig config;
  // Maximal limits never bind; the NaN threshold is never reached, because no count meets a
  // minimum of max.
  config.max_matches_per_file = config.max_total_matches = config.max_files = max;
  config.min_matches_for_ccr = max;
  config.min_compression_ratio_for_ccr = std::nan("");
  // The 1000-byte keyword and the 100000-byte context word are longer than any content, so they
  // are left out before the automata are built; the empty keyword still counts as a hit for every
  // match.
  config.context_keywords = {"", "error", std::string(1000, 'e')};
  const SearchCompressor engine = make_search_compressor(config);

  std::string many;
  for (int i = 0; i < 200000; ++i) {
    // The carriage return sits inside the line, so trimming leaves it in the content.
    many += "dir/f" + std::to_string(i % 5000) + ".c:" + std::to_string(i) + ":x\r" +
            std::to_string(i % 13) + "\n";
  }
  const SearchCompressionResult r =
      compress(engine, many, std::string(100000, 'e') + " err err", std::nan(""));
  EXPECT_EQ(r.original_match_count, 200000u);
  EXPECT_EQ(r.files_affected, 5000u);
  EXPECT_EQ(r.ccr_skip_reason, "below min_matches_for_ccr");

  // One megabyte in one line: a long run of separators and digits, then a match.
  std::string wide = "x";
  // Each colon or hyphen in the repeat is followed by digits and the other separator, is followed
  // by a non-digit, or follows a colon. So only the final "f:3:x" opens a field, and the whole
  // prefix becomes its file name.
  for (int i = 0; i < 100000; ++i) wide += ":1-2::";
  wide += "f:3:x";
  const SearchCompressionResult w = compress(engine, wide, wide, 1.0);
  EXPECT_EQ(w.original_match_count, 1u);

  // A million lines, most of them blank or carriage returns.
  std::string lines;
  // The "\r\n" lines trim to blank and count neither as matches nor as unparsed lines; the rest
  // are 500000 matches in file a.
  for (int i = 0; i < 1000000; ++i) lines += (i % 2 ? "\r\n" : "a:1:b\n");
  EXPECT_EQ(compress(engine, lines, "", 1.0).original_match_count, 500000u);

  // No allowance: every reached file renders only its note. No budget, no file: nothing.
  SearchCompressorConfig zero;
  zero.max_matches_per_file = zero.min_matches_for_ccr = 0;
  zero.min_compression_ratio_for_ccr = 0.0;
  const SearchCompressionResult z = compress(make_search_compressor(zero), "a:1:x\nb:2:y", "", 1.0);
  EXPECT_EQ(z.compressed, "[... and 1 more matches in a]\n[... and 1 more matches in b]");
  EXPECT_EQ(z.compressed_match_count, 0u);
  zero.max_total_matches = 0;
  EXPECT_EQ(compress(make_search_compressor(zero), "a:1:x\nb:2:y", "", 1.0).compressed, "");
  zero.max_files = 0;
  const SearchCompressionResult none =
      compress(make_search_compressor(zero), "a:1:x\nb:2:y\nb:3:z", "", 1.0);
  EXPECT_EQ(none.compressed, "");
  EXPECT_EQ(none.files_dropped, 2u);
  EXPECT_EQ(none.files_affected, 2u);
  // Nothing rendered gives a ratio of 0, and 0 >= 0 still refuses the marker.
  EXPECT_EQ(none.compression_ratio, 0.0);
  EXPECT_EQ(none.ccr_skip_reason, "compression ratio too high");
}

TEST(SearchCompressorTest, ConcurrentCallsOnOneEngine) {
  const SearchCompressor engine = make_search_compressor({});
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += "pkg/m" + std::to_string(i % 9) + ".go:" + std::to_string(i) + ":" +
            (i % 17 ? "call()" : "return error") + "\n";
  }
  const SearchCompressionResult want = compress(engine, text, "call error", 1.0);
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(4);
  for (size_t t = 0; t < outputs.size(); ++t) {
    threads.emplace_back(
        [&, t] { outputs[t] = compress(engine, text, "call error", 1.0).compressed; });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& out : outputs) EXPECT_EQ(out, want.compressed);
}

}  // namespace
}  // namespace wisp
