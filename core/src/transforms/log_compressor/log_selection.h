// Log line selection and rendering: which classified lines survive, and the output text.
//
// select_lines gathers the lines worth showing by rules (errors and failures under a cap,
// de-duplicated warnings, stack traces, summary lines, rare lower-level lines, and the
// context around all of them), then cuts the gathered set to the adaptive budget of
// compute_optimal_k by score. render_log_output prints the kept lines in input order with one
// closing line that counts the omitted lines by level, and the statistics map.
//
// The de-duplication and rarity keys generalise a normalised line with three fixed scanners,
// applied in this order to every non-overlapping leftmost match: "0x[0-9a-fA-F]+" -> "ADDR",
// "\d+" -> "N" (Unicode decimal digits), "/[\w/]+/" -> "/PATH/" (Unicode word characters).
// Each is one linear pass.
//
// Pure functions; thread-safe. Nothing here fails on any input; every count from the
// configuration may be 2^64-1 and no allocation is sized by one.
#ifndef WISP_TRANSFORMS_LOG_SELECTION_H_
#define WISP_TRANSFORMS_LOG_SELECTION_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/log_compressor/log_compressor_config.h"
#include "transforms/log_compressor/log_lines.h"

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

// The candidates (indices into `lines`, in input order) chosen under the cap `max`: all of
// them when they fit, else the first and last as the flags say, then the best-scored
// (earlier first among equal scores). The order of the returned indices carries no meaning.
std::vector<size_t> top_by_score(std::span<const LogLine> lines, std::span<const size_t> candidates,
                                 uint64_t max, bool keep_first, bool keep_last);

struct RenderedLog {
  std::string text;
  std::map<std::string, uint64_t> stats;  // errors, fails, info, selected, total, warnings
};

// The kept lines joined by "\n", then "[{n} lines omitted: {parts}]" when any line was left
// out, and the statistics over the whole input.
RenderedLog render_log_output(std::span<const LogLine> kept, std::span<const LogLine> lines);

// The three replacements over `text`, in order (hex values, digit runs, paths).
std::string generalize_log_text(std::string_view text);

// Normalised line, then the replacements over everything after its first ':' or '='.
std::string warning_dedup_key(std::string_view line);

// Normalised line, then the replacements over all of it.
std::string rarity_key(std::string_view line);

}  // namespace wisp::log

#endif  // WISP_TRANSFORMS_LOG_SELECTION_H_
