// Test tool for tests/test_log_reference.py: runs the log compressor's steps on logs read from
// standard input, one per line: twelve settings (max_errors, error_context_lines,
// keep_first_error, keep_last_error, max_stack_traces, stack_trace_max_lines, max_warnings,
// dedupe_warnings, keep_summary_lines, max_total_lines, max_unique_logs,
// unique_log_threshold) and the hex-encoded log, separated by spaces. Writes two lines per
// log: the classification (levels, summary flags, trace flags as digit strings, then the
// score bits in hex, comma-separated), and the selection (budget k, kept indices, the four
// counters, the rendered text in hex, the six statistics in key order).
#include <bit>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hex_lines.h"
#include "sizing/adaptive_sizer.h"
#include "transforms/log_compressor/classification.h"
#include "transforms/log_compressor/log_compressor.h"
#include "transforms/log_compressor/rendering.h"
#include "transforms/log_compressor/selection.h"
#include "util/lines.h"

namespace {

template <class T>
void join(std::ostream& out, const std::vector<T>& values) {
  for (size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
  if (values.empty()) out << '-';
}

}  // namespace

int main() {
  const wisp::log::LevelClassifier classifier = wisp::log::build_level_classifier();
  std::string row;
  while (std::getline(std::cin, row)) {
    std::istringstream in(row);
    wisp::LogCompressorConfig c;
    int b[4];
    std::string hex, text;
    in >> c.max_errors >> c.error_context_lines >> b[0] >> b[1] >> c.max_stack_traces >>
        c.stack_trace_max_lines >> c.max_warnings >> b[2] >> b[3] >> c.max_total_lines >>
        c.max_unique_logs >> c.unique_log_threshold >> hex;
    if (!in || !wisp::tools::hex_decode(hex == "-" ? "" : hex, &text)) return 2;
    c.keep_first_error = b[0];
    c.keep_last_error = b[1];
    c.dedupe_warnings = b[2];
    c.keep_summary_lines = b[3];

    const std::vector<std::string_view> lines = wisp::split_lines(text);
    const std::vector<wisp::log::LogLine> records =
        wisp::log::classify_lines(classifier, c.stack_trace_max_lines, lines);
    std::string levels, summary, trace;
    std::vector<std::string> scores;
    for (const wisp::log::LogLine& r : records) {
      levels += static_cast<char>('0' + static_cast<int>(r.level));
      summary += r.is_summary ? '1' : '0';
      trace += r.in_stack_trace ? '1' : '0';
      std::ostringstream bits;
      bits << std::hex << std::bit_cast<uint32_t>(r.score);
      scores.push_back(bits.str());
    }
    std::cout << levels << ' ' << summary << ' ' << trace << ' ';
    join(std::cout, scores);
    std::cout << '\n';

    // The budget of select_lines: over the lines without their "\r" line ends.
    std::vector<std::string_view> bodies;
    for (std::string_view line : lines) bodies.push_back(wisp::log::without_line_end(line));
    const uint64_t k =
        wisp::compute_optimal_k(bodies, wisp::kMinKeptLogLines, c.max_total_lines, 1.0);
    wisp::log::LogSelectionCounters counters;
    const std::vector<wisp::log::LogLine> kept = wisp::log::select_lines(c, records, 1.0, counters);
    std::vector<uint64_t> indices;
    for (const wisp::log::LogLine& r : kept) indices.push_back(r.index);
    const wisp::log::RenderedLog rendered = wisp::log::render_log_output(kept, records);
    std::cout << k << ' ';
    join(std::cout, indices);
    std::cout << ' ' << counters.stack_traces_seen << ' ' << counters.stack_traces_kept << ' '
              << counters.warnings_dropped_by_dedupe << ' ' << counters.unique_logs_kept << ' '
              << (rendered.text.empty() ? "-" : wisp::tools::hex_encode(rendered.text));
    for (const auto& [key, count] : rendered.stats) std::cout << ' ' << count;
    std::cout << '\n';
  }
  return 0;
}
