// Settings of the log compressor.
//
// Plain values in the order of the Python keywords; copied into a compressor when it is
// built and never changed afterwards, so they are safe to read from any number of threads.
// No value is validated or clamped. Building them cannot fail.
#ifndef WISP_TRANSFORMS_LOG_COMPRESSOR_CONFIG_H_
#define WISP_TRANSFORMS_LOG_COMPRESSOR_CONFIG_H_

#include <cstdint>

namespace wisp {

// The fewest lines the adaptive sizer keeps of a log.
inline constexpr uint64_t kMinKeptLogLines = 10;

struct LogCompressorConfig {
  uint64_t max_errors = 10;                    // cap per level list chosen by the error rule
  uint64_t error_context_lines = 3;            // context lines around every selected line
  bool keep_first_error = true;                // keep a capped list's first line anyway
  bool keep_last_error = true;                 // keep a capped list's last line anyway
  uint64_t max_stack_traces = 3;               // most stack traces selected
  uint64_t stack_trace_max_lines = 20;         // most lines taken per stack trace
  uint64_t max_warnings = 5;                   // most warnings selected, after de-duplication
  bool dedupe_warnings = true;                 // drop warnings with an earlier warning's key
  bool keep_summary_lines = true;              // every summary line is selected
  uint64_t max_total_lines = 100;              // upper bound of the adaptive line budget
  bool enable_ccr = true;                      // allows the retrieval marker and the key
  uint64_t min_lines_for_ccr = 50;             // shorter inputs pass through unanalysed
  double min_compression_ratio_for_ccr = 0.5;  // marker threshold when nothing was dropped
  uint64_t max_unique_logs = 10;               // most rare lower-level lines selected
  uint64_t unique_log_threshold = 3;           // a key this rare or rarer counts as rare
};

}  // namespace wisp

#endif  // WISP_TRANSFORMS_LOG_COMPRESSOR_CONFIG_H_
