#include "transforms/log_compressor/classification.h"

#include <array>
#include <optional>

#include "util/ascii.h"
#include "util/failure.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::log {
namespace {

// The first character of `text` (which must not be empty) has the Uppercase property.
bool starts_uppercase(std::string_view text) {
  size_t len = 1;
  const char32_t c = utf8::decode(text.data(), text.size(), &len);
  if (utf8::is_invalid(c, len)) return false;
  return unicode::is_uppercase(c);
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// ":" digits ":" digit anywhere in the text (a file location with line and column).
bool has_line_and_column(std::string_view t) {
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    if (t[i] != ':') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n && is_ascii_digit(t[j])) ++j;
    if (j > i + 1 && j + 1 < n && t[j] == ':' && is_ascii_digit(t[j + 1])) return true;
    // Bytes between i and j are digits, so the next colon is at j or later.
    i = j > i + 1 ? j : i + 1;
  }
  return false;
}

bool is_symbol_byte(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '$' || c == '.' ||
         c == '_';
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 29> kLevelWords = {
    "ERROR", "error",   "Error", "FATAL",   "fatal", "Fatal",  "CRITICAL", "critical",
    "FAIL",  "FAILED",  "fail",  "failed",  "Fail",  "Failed", "WARN",     "WARNING",
    "warn",  "warning", "Warn",  "Warning", "INFO",  "info",   "Info",     "DEBUG",
    "debug", "Debug",   "TRACE", "trace",   "Trace"};

constexpr std::array<LogLevel, 29> kLevelCodes = {
    LogLevel::kError, LogLevel::kError, LogLevel::kError, LogLevel::kError, LogLevel::kError,
    LogLevel::kError, LogLevel::kError, LogLevel::kError, LogLevel::kFail,  LogLevel::kFail,
    LogLevel::kFail,  LogLevel::kFail,  LogLevel::kFail,  LogLevel::kFail,  LogLevel::kWarn,
    LogLevel::kWarn,  LogLevel::kWarn,  LogLevel::kWarn,  LogLevel::kWarn,  LogLevel::kWarn,
    LogLevel::kInfo,  LogLevel::kInfo,  LogLevel::kInfo,  LogLevel::kDebug, LogLevel::kDebug,
    LogLevel::kDebug, LogLevel::kTrace, LogLevel::kTrace, LogLevel::kTrace};

}  // namespace

float log_level_weight(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
    case LogLevel::kFail:
      return 1.0f;
    case LogLevel::kWarn:
      return 0.5f;
    case LogLevel::kInfo:
      return 0.1f;
    case LogLevel::kDebug:
      return 0.05f;
    case LogLevel::kTrace:
      return 0.02f;
    case LogLevel::kNone:
      break;
  }
  return 0.1f;
}

LevelClassifier build_level_classifier() {
  return LevelClassifier{
      MultiMatcher::build_static(kLevelWords, MatchKind::kLeftmostLongest, AsciiCase::kExact,
                                 "level-classifier automaton must build"),
      std::vector<LogLevel>(kLevelCodes.begin(), kLevelCodes.end())};
}

LogLevel line_level(const LevelClassifier& classifier, std::string_view line) {
  line = without_line_end(line);
  auto it = classifier.matcher.find_iter(line);
  while (std::optional<PatternMatch> m = it.next()) {
    if (m->start > 0 && is_ascii_word_byte(line[m->start - 1])) continue;
    if (m->end < line.size() && is_ascii_word_byte(line[m->end])) continue;
    return classifier.levels[m->pattern];
  }
  return LogLevel::kNone;
}

bool is_summary_line(std::string_view line) {
  line = without_line_end(line);
  // Every rule below needs one of these first bytes, which most lines do not start with.
  static constexpr auto kFirstBytes = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("=-TSBC0123456789")) table[c] = true;
    return table;
  }();
  if (line.empty() || !kFirstBytes[static_cast<unsigned char>(line[0])]) return false;
  if (line.starts_with("===") || line.starts_with("---")) return true;

  size_t digits = 0;
  while (digits < line.size() && is_ascii_digit(line[digits])) ++digits;
  if (digits > 0) {
    static constexpr std::string_view kOutcomes[] = {"passed", "failed", "skipped", "error",
                                                     "warning"};
    // Every rule below needs a letter first.
    return digits < line.size() && line[digits] == ' ' &&
           starts_with_any(line.substr(digits + 1), kOutcomes);
  }

  // A "Test"/"Suite" heading counts only when a number follows it, whatever else it says.
  static constexpr std::string_view kCountPrefixes[] = {
      "Test ", "Test:", "Tests ", "Tests:", "Suite ", "Suite:", "Suites ", "Suites:"};
  for (std::string_view prefix : kCountPrefixes) {
    if (line.starts_with(prefix)) {
      std::string_view after = unicode::lstrip(line.substr(prefix.size()));
      return !after.empty() && is_ascii_digit(after[0]);
    }
  }

  static constexpr std::string_view kTotals[] = {"TOTAL", "Total", "Summary"};
  if (starts_with_any(line, kTotals)) return true;

  static constexpr std::string_view kSteps[] = {"Build", "Compile", "Test"};
  if (starts_with_any(line, kSteps)) {
    return contains(line, "succeeded") || contains(line, "failed") || contains(line, "complete");
  }
  return false;
}

TraceKind stack_frame_kind(std::string_view line) {
  const std::string_view t = unicode::lstrip(without_line_end(line));
  // Every kind needs one of these first bytes, which most lines do not start with.
  static constexpr auto kFirstBytes = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("TFa-0123456789")) table[c] = true;
    return table;
  }();
  if (t.empty() || !kFirstBytes[static_cast<unsigned char>(t[0])]) return TraceKind::kNone;
  if (t.starts_with("Traceback (most recent call last)")) return TraceKind::kPython;
  if (t.starts_with("File \"") && contains(t, "\", line ") && is_ascii_digit(t.back())) {
    return TraceKind::kPython;
  }
  if (t.starts_with("at ")) {
    const size_t open = t.find('(');
    if (open == std::string_view::npos) return TraceKind::kNone;
    if (contains(t, ")") && has_line_and_column(t)) return TraceKind::kAtLocation;
    const std::string_view symbol = t.substr(3, open - 3);
    if (symbol.empty()) return TraceKind::kNone;
    for (unsigned char c : symbol) {
      if (!is_symbol_byte(c)) return TraceKind::kNone;
    }
    return TraceKind::kAtSymbol;
  }
  if (t.starts_with("--> ") && has_line_and_column(t)) return TraceKind::kArrowLocation;

  size_t i = 0;
  while (i < t.size() && is_ascii_digit(t[i])) ++i;
  if (i > 0 && i < t.size() && t[i] == ':') {
    ++i;
    while (i < t.size() && t[i] == ' ') ++i;
    if (t.substr(i).starts_with("0x") && i + 2 < t.size() && is_ascii_hex_digit(t[i + 2])) {
      return TraceKind::kNumberedAddress;
    }
  }
  return TraceKind::kNone;
}

TraceStep classify_trace_line(TraceKind kind, std::string_view line) {
  line = without_line_end(line);
  if (line.empty()) return TraceStep::kContinues;
  const std::string_view t = unicode::lstrip(line);
  switch (kind) {
    case TraceKind::kPython: {
      static constexpr std::string_view kFrames[] = {"Traceback", "File ", "During handling",
                                                     "The above exception"};
      if (line[0] == ' ' || line[0] == '\t' || starts_with_any(t, kFrames)) {
        return TraceStep::kContinues;
      }
      return !t.empty() && starts_uppercase(t) ? TraceStep::kEnds : TraceStep::kOutside;
    }
    case TraceKind::kAtLocation:
    case TraceKind::kAtSymbol:
      return t.starts_with("at ") ? TraceStep::kContinues : TraceStep::kOutside;
    case TraceKind::kArrowLocation:
      return t.starts_with("--> ") ? TraceStep::kContinues : TraceStep::kOutside;
    case TraceKind::kNumberedAddress:
      return !t.empty() && is_ascii_digit(t[0]) ? TraceStep::kContinues : TraceStep::kOutside;
    case TraceKind::kNone:
      break;
  }
  return TraceStep::kOutside;
}

namespace {

// line_level for every line in turn, by one search over the bytes the lines span when each
// line starts one byte past the end of the one before (as split_lines leaves them), instead
// of one search per line. No level word holds a "\n" or "\r", so with line feeds between the
// lines a match never crosses a line end, and the matches within a line and their order are
// the line's own; a match that does reach past its line (another byte between the lines) is
// left to line_level.
class LineLevels {
 public:
  LineLevels(const LevelClassifier& classifier, std::span<const std::string_view> lines)
      : classifier_(classifier), lines_(lines) {
    for (size_t i = 1; i < lines.size() && joined_; ++i) {
      joined_ = lines[i].data() == lines[i - 1].data() + lines[i - 1].size() + 1;
    }
    if (joined_ && !lines.empty()) {
      const char* begin = lines.front().data();
      text_ = std::string_view(begin, lines.back().data() + lines.back().size() - begin);
      pending_ = classifier.matcher.find(text_);
    }
  }

  // The level of line i; lines are asked in input order.
  LogLevel level(size_t i) {
    if (!joined_) return line_level(classifier_, lines_[i]);
    const size_t a = static_cast<size_t>(lines_[i].data() - text_.data());
    const size_t b = a + without_line_end(lines_[i]).size();
    // pending_ is the leftmost match at or after where the last search began; one that starts
    // before this line was left by an earlier line that took its level from an earlier match.
    if (pending_ && pending_->start < a) pending_ = classifier_.matcher.find(text_, a);
    while (pending_ && pending_->start < b) {
      const PatternMatch m = *pending_;
      if (m.end > b) {
        pending_ = classifier_.matcher.find(text_, b);
        return line_level(classifier_, lines_[i]);
      }
      const bool alone = !(m.start > a && is_ascii_word_byte(text_[m.start - 1])) &&
                         !(m.end < b && is_ascii_word_byte(text_[m.end]));
      if (alone) return classifier_.levels[m.pattern];
      pending_ = classifier_.matcher.find(text_, m.end);
    }
    return LogLevel::kNone;
  }

 private:
  const LevelClassifier& classifier_;
  std::span<const std::string_view> lines_;
  bool joined_ = true;
  std::string_view text_;
  std::optional<PatternMatch> pending_;
};

}  // namespace

bool next_is_chained_exception(std::span<const std::string_view> lines, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string_view t = unicode::lstrip(lines[i]);
    if (t.empty()) continue;
    return t.starts_with("During handling") || t.starts_with("The above exception");
  }
  return false;
}

std::vector<LogLine> classify_lines(const LevelClassifier& classifier,
                                    uint64_t stack_trace_max_lines,
                                    std::span<const std::string_view> lines) {
  std::vector<LogLine> out;
  out.reserve(lines.size());

  // Trace state: the trace whose lines are flagged, the one still running past its cap,
  // and how many lines of the open one are flagged so far.
  TraceKind open = TraceKind::kNone;
  TraceKind passed_over = TraceKind::kNone;
  uint64_t count = 0;

  LineLevels levels(classifier, lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    LogLine record;
    record.text = line;
    record.index = i;
    record.level = levels.level(i);
    record.is_summary = is_summary_line(line);

    bool flagged = false;
    auto maybe_open = [&] {
      open = stack_frame_kind(line);
      if (open != TraceKind::kNone) {
        count = 1;
        flagged = true;
      } else {
        count = 0;
      }
    };
    if (open == TraceKind::kNone) {
      if (passed_over == TraceKind::kNone) {
        maybe_open();
      } else {
        switch (classify_trace_line(passed_over, line)) {
          case TraceStep::kContinues:
            break;
          case TraceStep::kEnds:
            if (!next_is_chained_exception(lines, i + 1)) passed_over = TraceKind::kNone;
            break;
          case TraceStep::kOutside:
            passed_over = TraceKind::kNone;
            maybe_open();
            break;
        }
      }
    } else if (count < stack_trace_max_lines) {
      switch (classify_trace_line(open, line)) {
        case TraceStep::kContinues:
          ++count;
          flagged = true;
          break;
        case TraceStep::kEnds:
          flagged = true;
          if (next_is_chained_exception(lines, i + 1)) {
            ++count;
          } else {
            open = TraceKind::kNone;
            count = 0;
          }
          break;
        case TraceStep::kOutside:
          maybe_open();
          break;
      }
    } else {
      switch (classify_trace_line(open, line)) {
        case TraceStep::kContinues:
          passed_over = open;
          open = TraceKind::kNone;
          count = 0;
          break;
        case TraceStep::kEnds:
          passed_over = next_is_chained_exception(lines, i + 1) ? open : TraceKind::kNone;
          open = TraceKind::kNone;
          count = 0;
          break;
        case TraceStep::kOutside:
          maybe_open();
          break;
      }
    }
    record.in_stack_trace = flagged;

    float score = flagged ? 0.3f : 0.0f;
    score = score + log_level_weight(record.level);
    score = score + (record.is_summary ? 0.4f : 0.0f);
    record.score = score < 1.0f ? score : 1.0f;
    out.push_back(record);
  }
  return out;
}

std::string normalize_log_line(std::string_view line) {
  const NormalizedParts parts = normalize_log_line_parts(line);
  if (!parts.stamped) return std::string(parts.rest);
  std::string out = "<TS> ";
  out += parts.rest;
  return out;
}

NormalizedParts normalize_log_line_parts(std::string_view line) {
  size_t prefix = 0;
  auto digits_at = [&](std::initializer_list<size_t> positions) {
    for (size_t p : positions) {
      if (!is_ascii_digit(line[p])) return false;
    }
    return true;
  };
  if (line.size() >= 19 && digits_at({0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) &&
      line[4] == '-' && line[7] == '-' && (line[10] == 'T' || line[10] == ' ') && line[13] == ':' &&
      line[16] == ':') {
    prefix = 19;
    while (prefix < line.size()) {
      const unsigned char c = line[prefix];
      if (!is_ascii_digit(c) && c != '+' && c != '-' && c != '.' && c != ':' && c != 'Z') break;
      ++prefix;
    }
  } else {
    // The first token (up to a space, tab, line feed, form feed or carriage return), walked
    // only as long as it can still be a run of hex digits or an identifier: most lines give
    // up at their first letter past "f".
    bool all_hex = true;
    bool uuid = true;  // the bytes so far fit an identifier's places
    size_t i = 0;
    for (; i < line.size(); ++i) {
      const unsigned char c = line[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') break;
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      const bool hex = is_ascii_hex_digit(c);
      all_hex = all_hex && hex;
      uuid = uuid && i < 36 && (dash_place ? c == '-' : hex);
      if (!all_hex && !uuid) return {false, line};
    }
    if ((uuid && i == 36) || (i >= 12 && all_hex)) prefix = i;
  }
  if (prefix == 0) return {false, line};
  return {true, unicode::lstrip(line.substr(prefix))};
}

}  // namespace wisp::log
