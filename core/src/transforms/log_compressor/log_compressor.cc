/*
 * Builds the log compressor engine and runs one compression. make_log_compressor pairs each of
 * five formats with a matcher over that format's fixed marker list, adds the level classifier and
 * copies the config. compress_without_input_copy splits the input. Short inputs return at once.
 * Otherwise it detects the format, classifies, selects and renders the lines, computes the ratio
 * and runs the CCR gate. compress calls it and then adds the input copies. A call only reads the
 * engine.
 */
#include "transforms/log_compressor/log_compressor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ccr/persist.h"
#include "transforms/log_compressor/rendering.h"
#include "transforms/log_compressor/selection.h"
#include "util/failure.h"
#include "util/lines.h"

namespace wisp {
namespace {

// A line counts for a format when any of its markers occurs anywhere in it with the same case. For
// example, "foo.c:1: warning: unused" contains "warning: " and so counts for cargo.
constexpr std::string_view kPytestMarkers[] = {
    "=== FAILURES", "=== ERRORS", "=== test session", "=== short test summary",
    "PASSED [",     "FAILED [",   "ERROR [",          "SKIPPED [",
    "collected "};
constexpr std::string_view kNpmMarkers[] = {"npm ERR!", "npm WARN", "npm info", "npm http"};
constexpr std::string_view kCargoMarkers[] = {"Compiling ", "Finished ", "Running ",
                                              "warning: ", "error[E"};
constexpr std::string_view kJestMarkers[] = {"PASS ", "FAIL ", "Test Suites:"};
constexpr std::string_view kMakeMarkers[] = {"make[", "make:", "gcc ", "g++ ", "clang "};

// The string is the failure text used if the automaton cannot be built. The marker lists are
// fixed, so building the same lists gives the same matcher.
FormatDetector build_detector(LogFormat format, std::span<const std::string_view> markers) {
  return FormatDetector{
      format, MultiMatcher::build_static(markers, MatchKind::kLeftmostFirst, AsciiCase::kExact,
                                         "format-detector automaton must build")};
}

// Only the first 100 lines vote on the format; lines after them never change it.
constexpr size_t kFormatWindow = 100;

}  // namespace

std::string_view log_format_name(LogFormat format) {
  switch (format) {
    case LogFormat::kPytest:
      return "pytest";
    case LogFormat::kNpm:
      return "npm";
    case LogFormat::kCargo:
      return "cargo";
    case LogFormat::kJest:
      return "jest";
    case LogFormat::kMake:
      return "make";
    case LogFormat::kGeneric:
      break;
  }
  return "generic";
}

// The detectors go in table order, and detect_log_format breaks ties by this order.
LogCompressor make_log_compressor(const LogCompressorConfig& config) {
  return LogCompressor{
      {build_detector(LogFormat::kPytest, kPytestMarkers),
       build_detector(LogFormat::kNpm, kNpmMarkers),
       build_detector(LogFormat::kCargo, kCargoMarkers),
       build_detector(LogFormat::kJest, kJestMarkers),
       build_detector(LogFormat::kMake, kMakeMarkers)},
      log::build_level_classifier(),
      config,
  };
}

LogFormat detect_log_format(const LogCompressor& engine, std::span<const std::string_view> lines) {
  const size_t window = std::min(lines.size(), kFormatWindow);
  // best_count starts at 0, so a format wins only when at least one line in the window matches it.
  // Otherwise the result is generic.
  LogFormat best = LogFormat::kGeneric;
  size_t best_count = 0;
  for (const FormatDetector& detector : engine.detectors) {
    size_t count = 0;
    // A line adds at most 1, however many markers it holds. One line with three pytest markers
    // loses to two lines that match make.
    for (size_t i = 0; i < window; ++i) count += detector.matcher.is_match(lines[i]);
    if (count > best_count) {  // strictly more: the earlier row wins a tie
      best = detector.format;
      best_count = count;
    }
  }
  return best;
}

LogCompressionResult compress_without_input_copy(const LogCompressor& engine,
                                                 std::string_view content, double bias) {
  const LogCompressorConfig& config = engine.config;
  LogCompressionResult result;
  const std::vector<std::string_view> lines = split_lines(content);
  const uint64_t n = lines.size();
  result.original_line_count = n;

  // This returns before any analysis. The format stays generic, the ratio stays 1.0, no gate field
  // is set and `compressed` is left empty for the caller to fill. Splitting at "\n" counts a final
  // newline as one more, empty, line.
  if (n < config.min_lines_for_ccr) {
    result.passed_through = true;
    result.compressed_line_count = n;
    return result;
  }

  result.format_detected = detect_log_format(engine, lines);
  const std::vector<log::LogLine> classified =
      log::classify_lines(engine.classifier, config.stack_trace_max_lines, lines);
  log::LogSelectionCounters counters;
  const std::vector<log::LogLine> kept =
      log::select_lines(config, classified, lines, bias, counters);
  log::RenderedLog rendered = log::render_log_output(kept, classified);

  result.compressed_line_count = kept.size();
  // Only the rendered body is measured, before the marker is added. max(…, 1) avoids dividing by
  // zero: empty input gives 0 / 1 = 0.0. Nineteen newlines rendered as a 28-byte omission line
  // give 28 / 19, which is above 1.
  result.compression_ratio = static_cast<double>(rendered.text.size()) /
                             static_cast<double>(std::max<size_t>(content.size(), 1));
  result.stats = std::move(rendered.stats);
  result.stack_traces_seen = counters.stack_traces_seen;
  result.stack_traces_kept = counters.stack_traces_kept;
  result.warnings_dropped_by_dedupe = counters.warnings_dropped_by_dedupe;
  result.unique_logs_kept = counters.unique_logs_kept;

  const bool dropped = kept.size() < n;
  if (!config.enable_ccr) {
    result.ccr_skip_reason = "ccr disabled in config";
  } else if (!dropped && !(result.compression_ratio < config.min_compression_ratio_for_ccr)) {
    result.ccr_skip_reason = "compression ratio too high";
  } else {
    // The key names the whole input, not the kept lines.
    std::string key = ccr_key(content);
    rendered.text += ccr_retrieval_marker(n, kept.size(), key, CcrMarkerUnit::kLines);
    result.cache_key = std::move(key);
    result.ccr_emitted = true;
  }
  result.compressed = std::move(rendered.text);
  return result;
}

LogCompressionResult compress(const LogCompressor& engine, std::string_view content, double bias) {
  LogCompressionResult result = compress_without_input_copy(engine, content, bias);
  // Copied after the steps, so that the copy is not held through them: the sizer's working
  // memory and this copy are never alive at once.
  result.original = std::string(content);
  // A passed-through input gets its text back as the output.
  if (result.passed_through) result.compressed = result.original;
  return result;
}

}  // namespace wisp
