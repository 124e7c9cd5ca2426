/*
 * Runs one compression: it parses the input into per-file matches, scores them, selects the kept
 * ones and renders them, then decides whether to append a CCR retrieval marker. The matches view
 * `content`, and every step borrows them only for the length of the call; the result holds owned
 * strings. compress adds only the input's copies to what compress_without_input_copy returns.
 */
#include "transforms/search_compressor/search_compressor.h"

#include <algorithm>
#include <utility>

#include "ccr/persist.h"
#include "transforms/search_compressor/parser.h"
#include "transforms/search_compressor/rendering.h"
#include "transforms/search_compressor/scores.h"
#include "transforms/search_compressor/selection.h"

namespace wisp {

SearchCompressor make_search_compressor(SearchCompressorConfig config) {
  return SearchCompressor{
      std::move(config),
      std::make_unique<const KeywordDetector>(build_keyword_detector(default_keyword_registry())),
  };
}

SearchCompressionResult compress_without_input_copy(const SearchCompressor& engine,
                                                    std::string_view content,
                                                    std::string_view context, double bias) {
  const SearchCompressorConfig& config = engine.config;
  SearchCompressionResult result;
  ParsedSearch parsed = parse_search_lines(content);
  result.lines_unparsed = parsed.lines_unparsed;
  // Without a match the gate never runs: compressed stays empty, the ratio keeps its default of
  // 1.0, and no skip reason is set.
  if (parsed.files.empty()) {
    result.passed_through = true;
    return result;
  }

  for (const auto& [file, matches] : parsed.files) result.original_match_count += matches.size();
  result.files_affected = parsed.files.size();

  search::score_matches(engine, parsed.files, context);
  search::Selection selection = search::select_matches(engine, parsed.files, bias);
  search::RenderedSearch rendered =
      search::format_search_output(engine, selection.kept, parsed.files);
  for (const auto& [file, kept] : selection.kept) result.compressed_match_count += kept.size();
  result.files_dropped = selection.files_dropped;
  result.summaries = std::move(rendered.summaries);
  // Taken before any marker is appended, so it measures only the rendered matches and notes; the
  // max keeps the divisor nonzero.
  result.compression_ratio = static_cast<double>(rendered.text.size()) /
                             static_cast<double>(std::max<size_t>(content.size(), 1));

  // The first failing step names the reason, so with CCR disabled that reason wins even when the
  // count also falls short.
  if (!config.enable_ccr) {
    result.ccr_skip_reason = "ccr disabled in config";
  } else if (result.original_match_count < config.min_matches_for_ccr) {
    result.ccr_skip_reason = "below min_matches_for_ccr";
  } else if (result.compression_ratio >= config.min_compression_ratio_for_ccr) {
    result.ccr_skip_reason = "compression ratio too high";
  } else {
    std::string key = ccr_key(content);
    rendered.text += ccr_retrieval_marker(
        result.original_match_count, result.compressed_match_count, key, CcrMarkerUnit::kMatches);
    result.cache_key = std::move(key);
    result.ccr_emitted = true;
  }
  result.compressed = std::move(rendered.text);
  return result;
}

SearchCompressionResult compress(const SearchCompressor& engine, std::string_view content,
                                 std::string_view context, double bias) {
  SearchCompressionResult result = compress_without_input_copy(engine, content, context, bias);
  result.original = std::string(content);
  // Passed-through input was never rendered, so the input itself becomes the output.
  if (result.passed_through) result.compressed = result.original;
  return result;
}

}  // namespace wisp
