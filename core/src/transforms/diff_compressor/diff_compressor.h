// The unified-diff compressor: shortens a git-style unified diff (combined diffs and binary
// entries too) for a language model, and returns the key under which the caller may keep the
// whole input for retrieval.
//
// `compress` splits the diff into files and hunks, may summarise lock-file and blank-change
// hunks as noise, scores hunks against the caller's context words, keeps the largest files
// and per file its first, last and best-scored hunks, trims unchanged lines around every
// change, appends a summary line and, when the output has shrunk enough in lines or whole
// files were left out, a retrieval line with the input's key. Inputs below
// `min_lines_for_ccr` lines, and inputs without any file header, come back unchanged.
//
// Thread-safety: a DiffCompressor is immutable; any number of threads may call `compress` on
// one at once. Failure: `compress` reports no error for any input; it writes to no store.
// Cost: linear in the input and the context, apart from sorting files and hunks.
#ifndef WISP_TRANSFORMS_DIFF_COMPRESSOR_H_
#define WISP_TRANSFORMS_DIFF_COMPRESSOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transforms/diff_compressor/diff_compressor_config.h"

namespace wisp {

struct DiffCompressionResult {
  std::string compressed;                // output, plus "\n" and the retrieval line if emitted
  uint64_t original_line_count = 0;      // line feeds of the input plus one
  uint64_t compressed_line_count = 0;    // lines of the output before the retrieval line
  uint64_t files_affected = 0;           // files rendered
  uint64_t additions = 0;                // added lines of the rendered files (before trimming)
  uint64_t deletions = 0;                // removed lines of the rendered files
  uint64_t hunks_kept = 0;               // hunks rendered (a binary file renders none)
  uint64_t hunks_removed = 0;            // the other hunks of the rendered files
  std::optional<std::string> cache_key;  // the input's key when the retrieval line is there
};

DiffCompressionResult compress(const DiffCompressorConfig& config, std::string_view content,
                               std::string_view context);

// compressed_line_count / original_line_count; 1.0 for an empty input.
double compression_ratio(const DiffCompressionResult& result);
// The lines saved (never below 0) at forty characters a line and four characters a token.
uint64_t tokens_saved_estimate(const DiffCompressionResult& result);

class DiffCompressor {
 public:
  explicit DiffCompressor(const DiffCompressorConfig& config = {}) : config_(config) {}

  const DiffCompressorConfig& config() const { return config_; }

  DiffCompressionResult compress(std::string_view content, std::string_view context) const {
    return wisp::compress(config_, content, context);
  }

 private:
  DiffCompressorConfig config_;
};

}  // namespace wisp

#endif  // WISP_TRANSFORMS_DIFF_COMPRESSOR_H_
