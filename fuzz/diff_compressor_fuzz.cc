// The unified-diff compressor.
//
// Settings byte: bit 0 low thresholds (few lines suffice, one context line, two hunks per
// file, two files); bit 1 drop_noise_hunks; bit 2 enable_ccr off; bit 7 a context after the
// first NUL.
//
// Invariants: output is valid UTF-8 whenever the input is; inputs below min_lines_for_ccr
// come back unchanged; the line count is the input's line feeds plus one and no more files
// are rendered than max_files; a key only with the retrieval line, the input's own key, named
// by the output's last line; the same input gives the same result twice.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "transforms/diff_compressor/diff_compressor.h"
#include "transforms/diff_compressor/diff_compressor_config.h"

namespace {

wisp::DiffCompressorConfig make_config(uint8_t flags) {
  wisp::DiffCompressorConfig config;
  if (flags & 0x01) {
    config.min_lines_for_ccr = 3;
    config.max_context_lines = 1;
    config.max_hunks_per_file = 2;
    config.max_files = 2;
  }
  if (flags & 0x02) config.drop_noise_hunks = true;
  if (flags & 0x04) config.enable_ccr = false;
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const wisp::fuzz::FlaggedInput in = wisp::fuzz::split_flagged(data, size);
  const wisp::DiffCompressor engine(make_config(in.flags));
  const wisp::DiffCompressorConfig& config = engine.config();
  const wisp::DiffCompressionResult r = engine.compress(in.content, in.query);

  wisp::fuzz::check_utf8_kept(in.content, r.compressed);
  FUZZ_CHECK(r.original_line_count == wisp::fuzz::line_count(in.content));
  FUZZ_CHECK(r.files_affected <= config.max_files);
  if (r.original_line_count < config.min_lines_for_ccr) FUZZ_CHECK(r.compressed == in.content);
  if (r.cache_key) {
    FUZZ_CHECK(config.enable_ccr);
    FUZZ_CHECK(*r.cache_key == wisp::ccr_key(in.content));
    FUZZ_CHECK(r.compressed.ends_with("Retrieve full diff: hash=" + *r.cache_key + "]"));
  }

  const wisp::DiffCompressionResult again = engine.compress(in.content, in.query);
  FUZZ_CHECK(again.compressed == r.compressed);
  FUZZ_CHECK(again.hunks_kept == r.hunks_kept);
  FUZZ_CHECK(again.hunks_removed == r.hunks_removed);
  FUZZ_CHECK(again.cache_key == r.cache_key);
  return 0;
}
