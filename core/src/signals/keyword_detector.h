// Keyword registry and detector: classifies a line by the error, warning, importance and
// security words it holds as whole words, by markdown structure at its start, and tests a text
// for error indicators anywhere.
//
// The search compressor and the text crusher keep lines that score high; the binding layer
// scores single lines, tests texts for error indicators and lists the word lists.
//
// Thread-safety: a built detector is immutable and may be used by any number of threads at once.
// Failure: building a detector ends with an InternalFailure ("keyword automaton must build
// (static input)" or "indicator automaton must build (static input)") only if a matcher cannot
// be built, which the built-in lists never cause; scoring and testing never fail.
#ifndef WISP_SIGNALS_KEYWORD_DETECTOR_H_
#define WISP_SIGNALS_KEYWORD_DETECTOR_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/multi_matcher.h"

namespace wisp {

// Six named word lists, all lower-case ASCII, each in its fixed word order.
struct KeywordRegistry {
  std::vector<std::string> error;
  std::vector<std::string> warning;
  std::vector<std::string> importance;
  std::vector<std::string> security;
  std::vector<std::string> markdown_prefixes;
  std::vector<std::string> error_indicators;
};

// A fresh copy of the built-in lists.
KeywordRegistry default_keyword_registry();

// Group name -> copy of its words in registry order; the map orders the names by bytes.
std::map<std::string, std::vector<std::string>> registry_snapshot(const KeywordRegistry& registry);

enum class KeywordCategory : uint8_t {
  kError = 0,
  kWarning = 1,
  kImportance = 2,
  kSecurity = 3,
  kMarkdown = 4,
  kNone = 5,
};

enum class ScoreContext : uint8_t { kText = 0, kSearch = 1, kDiff = 2, kLog = 3 };

struct LineScore {
  float priority = 0.0f;
  float confidence = 0.0f;
  KeywordCategory category = KeywordCategory::kNone;
};

class LineScorer {
 public:
  virtual ~LineScorer() = default;
  virtual LineScore score_line(std::string_view line, ScoreContext context) const = 0;
};

// A leftmost-longest, ASCII case-insensitive matcher with the category of each pattern.
struct KeywordAutomaton {
  MultiMatcher matcher;
  std::vector<KeywordCategory> categories;
};

// Category of the first whole-word match (neither neighbouring byte an ASCII letter, digit or
// "_"; bytes of non-ASCII characters separate), or kNone.
KeywordCategory first_keyword_category(const KeywordAutomaton& automaton, std::string_view text);

// Whether the line starts, byte for byte and untrimmed, with one of the prefixes.
bool has_markdown_prefix(std::string_view line, const std::vector<std::string>& prefixes);

class KeywordDetector final : public LineScorer {
 public:
  KeywordDetector(KeywordRegistry registry, KeywordAutomaton primary, KeywordAutomaton warning,
                  KeywordAutomaton security, MultiMatcher indicator,
                  std::optional<KeywordAutomaton> primary_and_warning = std::nullopt)
      : registry_(std::move(registry)),
        primary_(std::move(primary)),
        warning_(std::move(warning)),
        security_(std::move(security)),
        indicator_(std::move(indicator)),
        primary_and_warning_(std::move(primary_and_warning)) {}

  LineScore score_line(std::string_view line, ScoreContext context) const override;

  // Any error indicator anywhere in the text, inside longer words too.
  bool has_error_indicators(std::string_view text) const { return indicator_.is_match(text); }

  const KeywordRegistry& registry() const { return registry_; }
  const KeywordAutomaton& primary_automaton() const { return primary_; }
  const KeywordAutomaton& warning_automaton() const { return warning_; }
  const KeywordAutomaton& security_automaton() const { return security_; }
  const MultiMatcher& indicator_automaton() const { return indicator_; }
  // The primary and the warning words in one automaton (warning words have the category
  // kWarning, no primary word has), or null. Built only when one scan of it finds every
  // whole-word match that the two scans find: every word is ASCII letters, digits and "_", and
  // no word of one list starts with a word of the other, so no match of one list can hide a
  // whole-word match of the other.
  const KeywordAutomaton* primary_and_warning_automaton() const {
    return primary_and_warning_ ? &*primary_and_warning_ : nullptr;
  }

 private:
  KeywordRegistry registry_;
  KeywordAutomaton primary_;  // error words, then importance words
  KeywordAutomaton warning_;
  KeywordAutomaton security_;
  MultiMatcher indicator_;
  std::optional<KeywordAutomaton> primary_and_warning_;
};

KeywordDetector build_keyword_detector(const KeywordRegistry& registry);

}  // namespace wisp

#endif  // WISP_SIGNALS_KEYWORD_DETECTOR_H_
