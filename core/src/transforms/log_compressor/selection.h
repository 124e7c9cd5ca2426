// Log line selection: which classified lines survive.
//
// select_lines gathers the lines worth showing by rules (errors and failures under a cap,
// de-duplicated warnings, stack traces, summary lines, rare lower-level lines, and the
// context around all of them), then cuts the gathered set to the adaptive budget of
// compute_optimal_k by score.
//
// The de-duplication and rarity keys generalise a normalised line with three fixed scanners,
// applied in this order to every non-overlapping leftmost match: "0x[0-9a-fA-F]+" -> "ADDR",
// "\d+" -> "N" (Unicode decimal digits), "/[\w/]+/" -> "/PATH/" (Unicode word characters).
// Each is one linear pass.
//
// Pure functions; thread-safe. Nothing here fails on any input; every count from the
// configuration may be 2^64-1 and no allocation is sized by one.
#ifndef WISP_TRANSFORMS_LOG_COMPRESSOR_SELECTION_H_
#define WISP_TRANSFORMS_LOG_COMPRESSOR_SELECTION_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/log_compressor/classification.h"
#include "transforms/log_compressor/log_compressor_config.h"

namespace wisp::log {

struct LogSelectionCounters {
  uint64_t stack_traces_seen = 0;
  uint64_t stack_traces_kept = 0;
  uint64_t warnings_dropped_by_dedupe = 0;
  uint64_t unique_logs_kept = 0;
};

// The kept lines (copies of the records) in ascending index order; sets the counters.
// `lines` must be the whole classified input, record i at position i.
std::vector<LogLine> select_lines(const LogCompressorConfig& config, std::span<const LogLine> lines,
                                  double bias, LogSelectionCounters& counters);

// The same with `texts`, the lines the records view (text i is record i's text): the caller's
// split, which the budget reads as it is unless a line ends in "\r".
std::vector<LogLine> select_lines(const LogCompressorConfig& config, std::span<const LogLine> lines,
                                  std::span<const std::string_view> texts, double bias,
                                  LogSelectionCounters& counters);

// The candidates (indices into `lines`, in input order) chosen under the cap `max`: all of
// them when they fit, else the first and last as the flags say, then the best-scored
// (earlier first among equal scores). The order of the returned indices carries no meaning.
std::vector<size_t> top_by_score(std::span<const LogLine> lines, std::span<const size_t> candidates,
                                 uint64_t max, bool keep_first, bool keep_last);

// The three replacements over `text`, in order (hex values, digit runs, paths).
std::string generalize_log_text(std::string_view text);

// Normalised line, then the replacements over everything after its first ':' or '='.
std::string warning_dedup_key(std::string_view line);

// Normalised line, then the replacements over all of it.
std::string rarity_key(std::string_view line);

}  // namespace wisp::log

#endif  // WISP_TRANSFORMS_LOG_COMPRESSOR_SELECTION_H_
