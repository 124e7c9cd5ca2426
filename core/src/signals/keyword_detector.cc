/*
 * Builds the keyword detector's case-folding, leftmost-longest automata from a registry and scores
 * lines with them. Each automaton pairs a MultiMatcher with one category per pattern index, so a
 * match's pattern number picks its category. Scoring calls first_keyword_category, which walks the
 * matches from left to right and keeps only whole-word ones. It tries the groups in a fixed order:
 * error and importance words, then security words (diff only) or warning words, then markdown
 * prefixes (text only). The indicator matcher stands apart and has no word-boundary test.
 */
#include "signals/keyword_detector.h"

#include <utility>

#include "util/ascii.h"
#include "util/failure.h"

namespace wisp {
namespace {

// Every category hit reports this confidence; a line with no hit keeps the LineScore defaults of
// zero priority and zero confidence.
constexpr float kConfidence = 0.7f;

KeywordAutomaton build_automaton(
    std::initializer_list<std::pair<KeywordCategory, const std::vector<std::string>*>> groups) {
  // Patterns and categories grow in step, so categories[i] is the category of pattern i. Groups
  // keep their given order, so in the primary automaton the error words come first and the
  // importance words follow.
  std::vector<std::string_view> patterns;
  std::vector<KeywordCategory> categories;
  for (const auto& [category, words] : groups) {
    for (const std::string& w : *words) {
      patterns.push_back(w);
      categories.push_back(category);
    }
  }
  // An empty word makes MultiMatcher::build return nothing, and build_static then ends in an
  // InternalFailure. Bytes are compared with ASCII case folded, so the lower-case lists also find
  // "ERROR".
  return KeywordAutomaton{
      MultiMatcher::build_static(patterns, MatchKind::kLeftmostLongest, AsciiCase::kFold,
                                 "keyword automaton must build"),
      std::move(categories)};
}

// Whether one leftmost-longest scan over both lists finds the whole-word matches of each: a
// match containing a byte that is no word byte is never whole-word, and a match of words
// alone cannot overlap a whole-word match except where both start, so only a word of one list
// that starts with a word of the other could hide it.
bool mergeable(const std::vector<const std::vector<std::string>*>& a,
               const std::vector<const std::vector<std::string>*>& b) {
  // An empty word, or one holding any byte that is not an ASCII word byte, rules the lists out.
  auto word_only = [](const std::string& w) {
    if (w.empty()) return false;
    for (const char c : w) {
      if (!is_ascii_word_byte(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  // The prefix test folds ASCII case the same way the automaton does, so "Warn" and "warning"
  // still count as prefix-related.
  auto starts_with = [](const std::string& w, const std::string& prefix) {
    if (prefix.size() > w.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (ascii_lower(static_cast<unsigned char>(w[i])) !=
          ascii_lower(static_cast<unsigned char>(prefix[i]))) {
        return false;
      }
    }
    return true;
  };
  // Every pair across the two lists is checked in both directions. With the defaults, no error or
  // importance word is a prefix of "warn" or "warning" or has one of them as a prefix, so the
  // merged automaton is built.
  for (const auto* list_a : a) {
    for (const std::string& x : *list_a) {
      if (!word_only(x)) return false;
      for (const auto* list_b : b) {
        for (const std::string& y : *list_b) {
          if (!word_only(y) || starts_with(x, y) || starts_with(y, x)) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

// The markdown prefixes keep their trailing space where they have one, so "#Title" is not a
// heading.
KeywordRegistry default_keyword_registry() {
  return KeywordRegistry{
      .error = {"error", "exception", "fail", "failed", "failure", "fatal", "critical", "crash",
                "panic", "abort", "timeout", "denied", "rejected"},
      .warning = {"warn", "warning"},
      .importance = {"important", "note", "todo", "fixme", "hack", "xxx", "bug", "fix"},
      .security = {"security", "auth", "password", "secret"},
      .markdown_prefixes = {"# ", "## ", "### ", "#### ", "**", "> "},
      .error_indicators = {"error", "fail", "exception", "traceback", "fatal", "panic", "crash"},
  };
}

// The map sorts its keys by bytes, so "error" comes before "error_indicators". Each list is copied
// in registry order.
std::map<std::string, std::vector<std::string>> registry_snapshot(const KeywordRegistry& registry) {
  return {
      {"error", registry.error},
      {"warning", registry.warning},
      {"importance", registry.importance},
      {"security", registry.security},
      {"markdown_prefixes", registry.markdown_prefixes},
      {"error_indicators", registry.error_indicators},
  };
}

KeywordCategory first_keyword_category(const KeywordAutomaton& automaton, std::string_view text) {
  // The bytes are read as unsigned for is_ascii_word_byte, which, per the header, treats the bytes
  // of non-ASCII characters as separators.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto it = automaton.matcher.find_iter(text);
  // The iterator resumes at each match's end. When the longest word at a position fails the
  // boundary test, the shorter words there are never tried: in "failedx", "failed" is rejected and
  // "fail" is never reported.
  while (auto m = it.next()) {
    // The checks start > 0 and end < size make the text's own ends count as word boundaries.
    bool word_before = m->start > 0 && is_ascii_word_byte(p[m->start - 1]);
    bool word_after = m->end < text.size() && is_ascii_word_byte(p[m->end]);
    if (!word_before && !word_after) return automaton.categories[m->pattern];
  }
  return KeywordCategory::kNone;
}

bool has_markdown_prefix(std::string_view line, const std::vector<std::string>& prefixes) {
  // The first prefix found wins; when no prefix matches, the result is false.
  for (const std::string& prefix : prefixes) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

LineScore KeywordDetector::score_line(std::string_view line, ScoreContext context) const {
  KeywordCategory c = first_keyword_category(primary_, line);
  if (c == KeywordCategory::kError) return {0.95f, kConfidence, c};
  if (c == KeywordCategory::kImportance) return {0.6f, kConfidence, c};
  // Diff lines look only for security words beyond this point, so warnings and markdown never
  // count there, and security words count in no other context. For example, "secret warning" is
  // security in a diff and a warning elsewhere.
  if (context == ScoreContext::kDiff) {
    if (first_keyword_category(security_, line) == KeywordCategory::kSecurity) {
      return {0.85f, kConfidence, KeywordCategory::kSecurity};
    }
    return {};
  }
  if (first_keyword_category(warning_, line) == KeywordCategory::kWarning) {
    return {0.75f, kConfidence, KeywordCategory::kWarning};
  }
  // Markdown counts only in the text context, and only after warning words have been ruled out.
  if (context == ScoreContext::kText && has_markdown_prefix(line, registry_.markdown_prefixes)) {
    return {0.45f, kConfidence, KeywordCategory::kMarkdown};
  }
  return {};
}

KeywordDetector build_keyword_detector(const KeywordRegistry& registry) {
  // Error words go before importance words, which keeps the order stated on primary_.
  KeywordAutomaton primary =
      build_automaton({{KeywordCategory::kError, &registry.error},
                       {KeywordCategory::kImportance, &registry.importance}});
  KeywordAutomaton warning = build_automaton({{KeywordCategory::kWarning, &registry.warning}});
  KeywordAutomaton security = build_automaton({{KeywordCategory::kSecurity, &registry.security}});
  std::vector<std::string_view> indicators(registry.error_indicators.begin(),
                                           registry.error_indicators.end());
  // The indicators get a plain MultiMatcher: has_error_indicators calls is_match with no
  // word-boundary test, so "errorlevel" counts as an error indicator.
  MultiMatcher indicator = MultiMatcher::build_static(
      indicators, MatchKind::kLeftmostLongest, AsciiCase::kFold, "indicator automaton must build");
  std::optional<KeywordAutomaton> primary_and_warning;
  // The merged automaton is an extra. The three separate automata are always built, and they are
  // the ones score_line uses.
  if (mergeable({&registry.error, &registry.importance}, {&registry.warning})) {
    primary_and_warning = build_automaton({{KeywordCategory::kError, &registry.error},
                                           {KeywordCategory::kImportance, &registry.importance},
                                           {KeywordCategory::kWarning, &registry.warning}});
  }
  return KeywordDetector(registry, std::move(primary), std::move(warning), std::move(security),
                         std::move(indicator), std::move(primary_and_warning));
}

}  // namespace wisp
