// Log line classification: the severity level, summary flag, stack-trace flag and score of
// every line of a log, and the line normalisation the de-duplication and rarity keys start
// from.
//
// classify_lines makes one pass over the lines with a small stack-trace state machine (a
// trace opens on a frame line, is continued or ended by the rules of its kind, may chain a
// further exception, and stops being flagged at its line cap). All tests are byte tests,
// case-sensitive, except white space, which is Unicode White_Space. One trailing "\r" of a
// line is never looked at.
//
// Thread-safety: a built LevelClassifier is immutable; every function here only reads its
// arguments, so any number of threads may call them at once.
// Failure: build_level_classifier ends with InternalFailure "level-classifier automaton must
// build (static input)" only if the fixed word list could not be compiled, which never
// happens; nothing else fails on any input.
#ifndef WISP_TRANSFORMS_LOG_COMPRESSOR_CLASSIFICATION_H_
#define WISP_TRANSFORMS_LOG_COMPRESSOR_CLASSIFICATION_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signals/multi_matcher.h"

namespace wisp::log {

enum class LogLevel : uint8_t {
  kError = 0,
  kFail = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 5,
  kNone = 6,
};

// Weight of a level in a line's score; none weighs as much as info.
float log_level_weight(LogLevel level);

// The 29 level words ("ERROR", "FAILED", "WARNING", ...), leftmost-longest and case-sensitive,
// with the level of each pattern.
struct LevelClassifier {
  MultiMatcher matcher;
  std::vector<LogLevel> levels;  // one per pattern, in build order
};

LevelClassifier build_level_classifier();

// One classified line. `text` views the caller's content, which must outlive the record.
struct LogLine {
  std::string_view text;
  uint64_t index = 0;  // 0-based position in the input
  float score = 0.0f;  // in [0, 1]
  bool in_stack_trace = false;
  bool is_summary = false;
  LogLevel level = LogLevel::kNone;
};

enum class TraceKind : uint8_t {
  kPython = 0,
  kAtLocation = 1,
  kAtSymbol = 2,
  kArrowLocation = 3,
  kNumberedAddress = 4,
  kNone = 5,
};

enum class TraceStep : uint8_t { kContinues = 0, kEnds = 1, kOutside = 2 };

// The line without one trailing "\r": a CRLF log is classified as the same log with "\n"
// line ends, while its lines keep the "\r" in the output.
// Inline: every step calls it once or more per line.
inline std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The level of the first level word that stands alone between non-word bytes (none when no
// match qualifies; a rejected match is not retried in a shorter form).
LogLevel line_level(const LevelClassifier& classifier, std::string_view line);

// Whether the raw line is a summary or test-result line ("=== 3 passed ===", "Tests: 4 ...").
bool is_summary_line(std::string_view line);

// One record per line, in input order.
std::vector<LogLine> classify_lines(const LevelClassifier& classifier,
                                    uint64_t stack_trace_max_lines,
                                    std::span<const std::string_view> lines);

// The kind of stack trace the line opens, or none.
TraceKind stack_frame_kind(std::string_view line);

// Whether the line continues, ends or leaves a trace of `kind` (never none).
TraceStep classify_trace_line(TraceKind kind, std::string_view line);

// Whether the first non-blank line at or after `from` chains a further exception ("During
// handling ..." or "The above exception ..."). `from` may equal lines.size().
bool next_is_chained_exception(std::span<const std::string_view> lines, size_t from);

// A leading date-time or identifier token replaced by "<TS> " (the rest of the line with its
// leading white space removed); any other line unchanged.
std::string normalize_log_line(std::string_view line);

// normalize_log_line in parts, without a copy: the result is "<TS> " followed by `rest` when
// `stamped`, else `rest` (a view into the line).
struct NormalizedParts {
  bool stamped = false;
  std::string_view rest;
};
NormalizedParts normalize_log_line_parts(std::string_view line);

}  // namespace wisp::log

#endif  // WISP_TRANSFORMS_LOG_COMPRESSOR_CLASSIFICATION_H_
