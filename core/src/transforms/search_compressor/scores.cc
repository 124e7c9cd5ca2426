#include "transforms/search_compressor/scores.h"

#include <algorithm>

#include "signals/context_word_matcher.h"
#include "util/ascii.h"

namespace wisp::search {
namespace {

constexpr float kContextWordBonus = 0.3f;
constexpr float kKeywordBonus = 0.4f;
// Enough hits of one kind to reach the cap on their own: 4 x 0.3 and 3 x 0.4 exceed 1.
constexpr size_t kContextWordCap = 4;
constexpr size_t kKeywordCap = 3;
// Context words of at most this many bytes are ignored.
constexpr size_t kShortWordBytes = 2;

float category_bonus(KeywordCategory category) {
  switch (category) {
    case KeywordCategory::kError:
      return 0.5f;
    case KeywordCategory::kWarning:
      return 0.4f;
    case KeywordCategory::kImportance:
      return 0.3f;
    default:
      return 0.0f;
  }
}

}  // namespace

void score_matches(const SearchCompressor& engine, SearchFileMap& parsed,
                   std::string_view context) {
  const SearchCompressorConfig& config = engine.config;
  // A word longer than every match's text occurs in none: leaving it out keeps a long
  // query from building a large automaton for nothing.
  size_t longest = 0;
  for (const auto& [file, matches] : parsed) {
    for (const SearchMatch& match : matches) longest = std::max(longest, match.content.size());
  }
  const auto fits = [longest](std::string_view word) { return word.size() <= longest; };

  std::string lowered_context;
  append_ascii_lower(lowered_context, context);
  std::vector<std::string_view> words = white_space_words(lowered_context);
  std::erase_if(words, [&](std::string_view word) { return !fits(word); });
  ContextWordMatcher context_words = ContextWordMatcher::build_or_empty(words, kShortWordBytes);

  // An empty keyword is contained in every text; the automaton holds the others.
  std::string lowered_keywords;
  size_t empty_keywords = 0;
  std::vector<size_t> keyword_ends;
  for (const std::string& keyword : config.context_keywords) {
    if (keyword.empty()) ++empty_keywords;
    if (!fits(keyword)) continue;
    append_ascii_lower(lowered_keywords, keyword);
    keyword_ends.push_back(lowered_keywords.size());
  }
  std::vector<std::string_view> keywords;
  keywords.reserve(keyword_ends.size());
  size_t begin = 0;
  for (size_t end : keyword_ends) {
    keywords.push_back(std::string_view(lowered_keywords).substr(begin, end - begin));
    begin = end;
  }
  ContextWordMatcher keyword_matcher = ContextWordMatcher::build_or_empty(keywords, 0);

  std::string lowered;
  for (auto& [file, matches] : parsed) {
    for (SearchMatch& match : matches) {
      lowered.clear();
      append_ascii_lower(lowered, match.content);
      float s = 0.0f;
      const size_t word_hits = context_words.count_found(lowered, kContextWordCap);
      for (size_t i = 0; i < word_hits; ++i) s += kContextWordBonus;
      if (config.boost_errors) {
        s += category_bonus(
            engine.scorer->score_line(match.content, ScoreContext::kSearch).category);
      }
      size_t keyword_hits = std::min(empty_keywords, kKeywordCap);
      if (keyword_hits < kKeywordCap) {
        keyword_hits += keyword_matcher.count_found(lowered, kKeywordCap - keyword_hits);
      }
      for (size_t i = 0; i < keyword_hits; ++i) s += kKeywordBonus;
      match.score = std::min(s, 1.0f);
    }
  }
}

}  // namespace wisp::search
