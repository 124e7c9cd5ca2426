// Log compressor: shrinks build and test output to the lines a reader of a failed run needs
// (errors, failures, stack traces, warnings, summary lines, rare lines and the lines around
// them) under an adaptive line budget, and names the whole input by a CCR key when it dropped
// something.
//
// compress splits the text at "\n" only, passes inputs of fewer than `min_lines_for_ccr`
// lines through untouched, detects the log format from the first 100 lines, classifies every
// line (classification.h), selects (selection.h) and renders (rendering.h), then runs the CCR
// gate. It computes the key and the retrieval marker but writes nothing to any store: the caller
// persists `original` under `cache_key`. compress_without_input_copy does the same for a caller
// that holds the input itself and leaves the input's copies out of the result.
//
// Thread-safety: a LogCompressor is immutable after construction; any number of threads may
// run compress on one engine at once.
// Failure: construction ends with InternalFailure only if a fixed matcher could not be built
// ("format-detector automaton must build (static input)", "level-classifier automaton must
// build (static input)"), which the fixed word lists never cause. compress never fails.
#ifndef WISP_TRANSFORMS_LOG_COMPRESSOR_H_
#define WISP_TRANSFORMS_LOG_COMPRESSOR_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "signals/multi_matcher.h"
#include "transforms/log_compressor/classification.h"
#include "transforms/log_compressor/log_compressor_config.h"

namespace wisp {

enum class LogFormat : uint8_t {
  kPytest = 0,
  kNpm = 1,
  kCargo = 2,
  kJest = 3,
  kMake = 4,
  kGeneric = 5,
};

// "pytest", "npm", "cargo", "jest", "make" or "generic".
std::string_view log_format_name(LogFormat format);

// A format and a matcher over its marker texts (leftmost-first, case-sensitive).
struct FormatDetector {
  LogFormat format;
  MultiMatcher matcher;
};

struct LogCompressor {
  std::array<FormatDetector, 5> detectors;  // pytest, npm, cargo, jest, make
  log::LevelClassifier classifier;
  LogCompressorConfig config;
};

struct LogCompressionResult {
  std::string compressed;
  std::string original;
  uint64_t original_line_count = 0;
  uint64_t compressed_line_count = 0;
  LogFormat format_detected = LogFormat::kGeneric;
  double compression_ratio = 1.0;  // without the marker's bytes
  std::optional<std::string> cache_key;
  std::map<std::string, uint64_t> stats;
  uint64_t stack_traces_seen = 0;
  uint64_t stack_traces_kept = 0;
  uint64_t warnings_dropped_by_dedupe = 0;
  bool ccr_emitted = false;
  std::optional<std::string> ccr_skip_reason;
  uint64_t unique_logs_kept = 0;
  bool passed_through = false;  // `compressed` is the input, unchanged

  bool operator==(const LogCompressionResult&) const = default;
};

LogCompressor make_log_compressor(const LogCompressorConfig& config);

// The format whose markers occur on the most of the first 100 lines (earlier table row on a
// tie), or generic when none occurs.
LogFormat detect_log_format(const LogCompressor& engine, std::span<const std::string_view> lines);

LogCompressionResult compress(const LogCompressor& engine, std::string_view content, double bias);

// The same result with the input copied nowhere: `original` stays empty, and so does
// `compressed` when `passed_through`. For a caller that already holds the input (on a large
// input the copies are a good part of the call's time) and puts it in their place.
LogCompressionResult compress_without_input_copy(const LogCompressor& engine,
                                                 std::string_view content, double bias);

}  // namespace wisp

#endif  // WISP_TRANSFORMS_LOG_COMPRESSOR_H_
