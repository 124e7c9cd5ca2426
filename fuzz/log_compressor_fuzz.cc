// The log compressor.
//
// Settings byte: bit 0 low thresholds (few lines suffice, small caps); bit 1 enable_ccr off;
// bit 2 dedupe_warnings off; bit 3 keep_summary_lines off; bits 4-6 the bias (0.0 to 3.5 in
// steps of 0.5).
//
// Invariants: output is valid UTF-8 whenever the input is; inputs below min_lines_for_ccr come
// back unchanged; line counts add up (the input's line feeds plus one, and no more kept lines
// than input lines; stack traces kept no more than seen); a key exactly when the marker was
// emitted, the input's own key, named by the output's last line; the same input gives the same
// result twice.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "transforms/log_compressor/log_compressor.h"
#include "transforms/log_compressor/log_compressor_config.h"

namespace {

wisp::LogCompressorConfig make_config(uint8_t flags) {
  wisp::LogCompressorConfig config;
  if (flags & 0x01) {
    config.min_lines_for_ccr = 3;
    config.max_errors = 2;
    config.error_context_lines = 1;
    config.max_stack_traces = 1;
    config.stack_trace_max_lines = 3;
    config.max_warnings = 1;
    config.max_total_lines = 8;
    config.max_unique_logs = 2;
  }
  if (flags & 0x02) config.enable_ccr = false;
  if (flags & 0x04) config.dedupe_warnings = false;
  if (flags & 0x08) config.keep_summary_lines = false;
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const wisp::fuzz::FlaggedInput in = wisp::fuzz::split_flagged(data, size);
  const wisp::LogCompressorConfig config = make_config(in.flags);
  const double bias = 0.5 * ((in.flags >> 4) & 0x07);
  // Engines are built once per setting: building the matchers costs more than a run.
  static std::optional<wisp::LogCompressor> engines[16];
  std::optional<wisp::LogCompressor>& slot = engines[in.flags & 0x0f];
  if (!slot) slot.emplace(wisp::make_log_compressor(config));
  const wisp::LogCompressor& engine = *slot;
  const wisp::LogCompressionResult r = wisp::compress(engine, in.content, bias);

  FUZZ_CHECK(r.original == in.content);
  wisp::fuzz::check_utf8_kept(in.content, r.compressed);
  FUZZ_CHECK(r.original_line_count == wisp::fuzz::line_count(in.content));
  FUZZ_CHECK(r.compressed_line_count <= r.original_line_count);
  FUZZ_CHECK(r.stack_traces_kept <= r.stack_traces_seen);
  FUZZ_CHECK(r.ccr_emitted == r.cache_key.has_value());
  if (r.original_line_count < config.min_lines_for_ccr) {
    FUZZ_CHECK(r.compressed == in.content);
    FUZZ_CHECK(!r.ccr_emitted && !r.ccr_skip_reason);
  } else {
    FUZZ_CHECK(r.ccr_emitted != r.ccr_skip_reason.has_value());
  }
  if (r.ccr_emitted) wisp::fuzz::check_retrieval_line(r.compressed, in.content, r.cache_key);
  if (!config.enable_ccr) FUZZ_CHECK(!r.ccr_emitted);

  const wisp::LogCompressionResult again = wisp::compress(engine, in.content, bias);
  FUZZ_CHECK(again.compressed == r.compressed);
  FUZZ_CHECK(again.compressed_line_count == r.compressed_line_count);
  FUZZ_CHECK(again.format_detected == r.format_detected);
  FUZZ_CHECK(again.stats == r.stats);
  return 0;
}
