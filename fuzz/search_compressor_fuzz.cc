// The search-result compressor.
//
// Settings byte: bit 0 low thresholds (two matches per file, a total of five, three files,
// a marker from three matches on); bit 1 group_by_file; bit 2 enable_ccr off; bit 3
// boost_errors off; bit 4 the context's words also as context_keywords; bit 7 a context after
// the first NUL.
//
// Invariants: output is valid UTF-8 whenever the input is; input without a match line comes
// back unchanged; match and file counts add up (kept <= parsed, dropped files and omission
// notes <= files); a key exactly when the marker was emitted, the input's own key, named by
// the output's last line; the same input gives the same result twice.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "transforms/search_compressor/search_compressor.h"
#include "transforms/search_compressor/search_compressor_config.h"

namespace {

wisp::SearchCompressorConfig make_config(uint8_t flags, std::string_view context) {
  wisp::SearchCompressorConfig config;
  if (flags & 0x01) {
    config.max_matches_per_file = 2;
    config.max_total_matches = 5;
    config.max_files = 3;
    config.min_matches_for_ccr = 3;
  }
  if (flags & 0x02) config.group_by_file = true;
  if (flags & 0x04) config.enable_ccr = false;
  if (flags & 0x08) config.boost_errors = false;
  if (flags & 0x10) {
    size_t start = 0;
    while (start <= context.size()) {
      size_t end = context.find(' ', start);
      if (end == std::string_view::npos) end = context.size();
      config.context_keywords.emplace_back(context.substr(start, end - start));
      start = end + 1;
    }
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const wisp::fuzz::FlaggedInput in = wisp::fuzz::split_flagged(data, size);
  // Engines without context keywords are built once per setting: building the keyword
  // matchers costs more than a run.
  static std::optional<wisp::SearchCompressor> engines[16];
  std::optional<wisp::SearchCompressor> own;
  std::optional<wisp::SearchCompressor>& slot = (in.flags & 0x10) ? own : engines[in.flags & 0x0f];
  if (!slot) slot.emplace(wisp::make_search_compressor(make_config(in.flags, in.query)));
  const wisp::SearchCompressor& engine = *slot;
  const wisp::SearchCompressorConfig& config = engine.config;
  const wisp::SearchCompressionResult r = wisp::compress(engine, in.content, in.query, 1.0);

  FUZZ_CHECK(r.original == in.content);
  wisp::fuzz::check_utf8_kept(in.content, r.compressed);
  if (r.original_match_count == 0) FUZZ_CHECK(r.compressed == in.content);
  FUZZ_CHECK(r.compressed_match_count <= r.original_match_count);
  FUZZ_CHECK(r.files_dropped <= r.files_affected);
  FUZZ_CHECK(r.summaries.size() <= r.files_affected);
  FUZZ_CHECK(r.ccr_emitted == r.cache_key.has_value());
  if (r.ccr_emitted) {
    FUZZ_CHECK(config.enable_ccr && r.original_match_count >= config.min_matches_for_ccr);
    wisp::fuzz::check_retrieval_line(r.compressed, in.content, r.cache_key);
  }

  const wisp::SearchCompressionResult again = wisp::compress(engine, in.content, in.query, 1.0);
  FUZZ_CHECK(again.compressed == r.compressed);
  FUZZ_CHECK(again.summaries == r.summaries);
  FUZZ_CHECK(again.compressed_match_count == r.compressed_match_count);
  return 0;
}
