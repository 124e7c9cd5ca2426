/*
 * Scores each parsed search match against the caller's context and the configured keywords, keeps
 * a budgeted subset per file, and renders the kept matches as text. score_matches must run first,
 * because select_matches ranks files and matches by the scores it writes into them.
 * format_search_output then reads the selection's kept map next to the full parsed map to count
 * what each file lost. Within one file, a match is identified by its line number plus a hash of
 * its content. A per-file SeenSet refuses repeats, searching a plain list until it holds sixteen
 * identities and a seeded hash set after that.
 */
#include "transforms/search_compressor/search_selection.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "signals/context_word_matcher.h"
#include "sizing/adaptive_sizer.h"
#include "util/ascii.h"
#include "util/seeded_hash.h"
#include "util/siphash.h"

namespace wisp::search {
namespace {

// Added once for each hit that count_found reports, and at most kContextWordCap times per match.
constexpr float kContextWordBonus = 0.3f;
constexpr float kKeywordBonus = 0.4f;
// Enough hits of one kind to reach the cap on their own: 4 x 0.3 and 3 x 0.4 exceed 1.
constexpr size_t kContextWordCap = 4;
constexpr size_t kKeywordCap = 3;
// Context words of at most this many bytes are ignored.
constexpr size_t kShortWordBytes = 2;

// Weight for the category that the engine's scorer gives a line; score_matches adds it only when
// boost_errors is set, and every other category adds nothing.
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

// Two matches of one file are the same only when both fields agree; line_number is numeric, so in
// the tests "7" and "007" with one text collapse into one match.
struct MatchIdentity {
  uint64_t line_number;
  uint64_t content_hash;
  bool operator==(const MatchIdentity&) const = default;
};

// Keyed per process: the content hash itself is an unkeyed fingerprint anyone can aim.
struct MatchIdentityHash {
  // Both 64-bit fields are packed into 16 bytes in native byte order before the seeded hash, so
  // each field affects the bucket.
  size_t operator()(const MatchIdentity& id) const {
    char bytes[16];
    std::memcpy(bytes, &id.line_number, 8);
    std::memcpy(bytes + 8, &id.content_hash, 8);
    return static_cast<size_t>(seeded_hash(std::string_view(bytes, 16)));
  }
};

// The identities admitted for one file. Most files keep a handful of matches, so a short
// list is searched directly and a hash set is only built once it grows.
class SeenSet {
 public:
  // Whether `id` was new (and is now recorded).
  bool insert(const MatchIdentity& id) {
    // While set_ is empty every identity lives in list_. The first identity that finds the list
    // full copies all sixteen into set_, and from then on only set_ is consulted.
    if (set_.empty()) {
      if (std::find(list_.begin(), list_.end(), id) != list_.end()) return false;
      if (list_.size() < kListMax) {
        list_.push_back(id);
        return true;
      }
      set_.insert(list_.begin(), list_.end());
    }
    return set_.insert(id).second;
  }

 private:
  static constexpr size_t kListMax = 16;
  std::vector<MatchIdentity> list_;
  std::unordered_set<MatchIdentity, MatchIdentityHash> set_;
};

// Copies the match only when its identity is new for this file, so a refused duplicate uses none
// of the allowance.
void admit_match(const SearchMatch& match, std::vector<SearchMatch>& kept, SeenSet& seen) {
  if (seen.insert({match.line_number, match_content_hash(match.content)})) kept.push_back(match);
}

// Puts a newline before every line but the first, so the text has no leading or trailing newline.
void append_line(std::string& text, bool& first) {
  if (!first) text.push_back('\n');
  first = false;
}

// Produces e.g. "[... and 5 more matches in f]", indented two spaces when grouped so it lines up
// with the matches under the file header; 24 bytes hold any uint64_t in decimal.
std::string omission_note(uint64_t omitted, std::string_view file, bool grouped) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, omitted).ptr;
  std::string note = grouped ? "  [... and " : "[... and ";
  note.append(digits, end);
  note.append(" more matches in ");
  note.append(file);
  note.push_back(']');
  return note;
}

}  // namespace

uint64_t match_content_hash(std::string_view content) {
  SipHash13 hash;
  hash.update(content);
  hash.update_byte(0xFF);
  return hash.finish();
}

// Must run before select_matches, which ranks by the score written here.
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

  // Context and match text are both ASCII-lowered, so matching ignores ASCII case only; the views
  // in words point into lowered_context, which must outlive them.
  std::string lowered_context;
  append_ascii_lower(lowered_context, context);
  std::vector<std::string_view> words = white_space_words(lowered_context);
  std::erase_if(words, [&](std::string_view word) { return !fits(word); });
  ContextWordMatcher context_words = ContextWordMatcher::build_or_empty(words, kShortWordBytes);

  // An empty keyword is contained in every text; the automaton holds the others.
  std::string lowered_keywords;
  // Empty keywords are tallied here and counted straight into every match's keyword hits in the
  // scoring loop.
  size_t empty_keywords = 0;
  // All lowered keywords share one buffer. Views are cut from the recorded end offsets only after
  // the loop, because each append may reallocate the buffer and leave earlier views dangling.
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
      // Worked example with boost_errors on: two context words, a warning category and one keyword
      // give 0.6 + 0.4 + 0.4 = 1.4, which is capped to 1.
      float s = 0.0f;
      const size_t word_hits = context_words.count_found(lowered, kContextWordCap);
      for (size_t i = 0; i < word_hits; ++i) s += kContextWordBonus;
      if (config.boost_errors) {
        s += category_bonus(
            engine.scorer->score_line(match.content, ScoreContext::kSearch).category);
      }
      // Empty keywords count first, and the automaton is asked only for the hits still missing:
      // two empty keywords leave it room for one.
      size_t keyword_hits = std::min(empty_keywords, kKeywordCap);
      if (keyword_hits < kKeywordCap) {
        keyword_hits += keyword_matcher.count_found(lowered, kKeywordCap - keyword_hits);
      }
      for (size_t i = 0; i < keyword_hits; ++i) s += kKeywordBonus;
      match.score = std::min(s, 1.0f);
    }
  }
}

// Ranks files by the float sum of their match scores and drops those past max_files. It then asks
// the adaptive sizer for a total budget k over the remaining files' texts. Files are walked best
// first, and each gets min(max_matches_per_file, what is left of k).
Selection select_matches(const SearchCompressor& engine, const SearchFileMap& parsed, double bias) {
  const SearchCompressorConfig& config = engine.config;
  struct RankedFile {
    std::string_view name;
    // Points into parsed; a match is copied only when it is admitted.
    const std::vector<SearchMatch>* matches;
    float total;
  };
  std::vector<RankedFile> files;
  files.reserve(parsed.size());
  for (const auto& [name, matches] : parsed) {
    float total = 0.0f;
    for (const SearchMatch& match : matches) total += match.score;
    files.push_back({name, &matches, total});
  }
  // The map gives ascending names; the stable sort keeps them on equal totals.
  std::stable_sort(files.begin(), files.end(),
                   [](const RankedFile& a, const RankedFile& b) { return a.total > b.total; });

  Selection selection;
  // Dropped files are counted but never appear in kept, so they get no omission note.
  if (files.size() > config.max_files) {
    selection.files_dropped = files.size() - config.max_files;
    files.resize(config.max_files);
  }

  std::vector<std::string_view> texts;
  for (const RankedFile& file : files) {
    for (const SearchMatch& match : *file.matches) texts.push_back(match.content);
  }
  // Only the texts of files that survived the max_files cut take part in sizing k.
  const uint64_t k = compute_optimal_k(texts, kMinKeptMatches, config.max_total_matches, bias);
  // Frees the views' storage before the per-file work.
  texts = {};

  uint64_t total = 0;
  std::vector<size_t> ranked;
  for (const RankedFile& file : files) {
    // A file reached after k is spent is left out of kept, so format_search_output neither renders
    // it nor notes it.
    if (total >= k) break;
    const std::vector<SearchMatch>& matches = *file.matches;
    // Example: with k = 5 and a first file that kept 4, the next file may keep at most 1.
    const uint64_t allowance = std::min(config.max_matches_per_file, k - total);
    ranked.resize(matches.size());
    for (size_t i = 0; i < ranked.size(); ++i) ranked[i] = i;
    // Best score first, with ties going to the lower line number; ranked is reused across files.
    std::stable_sort(ranked.begin(), ranked.end(), [&](size_t a, size_t b) {
      if (matches[a].score != matches[b].score) return matches[a].score > matches[b].score;
      return matches[a].line_number < matches[b].line_number;
    });

    std::vector<SearchMatch> kept;
    SeenSet seen;
    // The first and last matches in input order are admitted before ranking, so they survive even
    // with the lowest scores. The last one needs two or more matches and a free slot left by the
    // first.
    if (config.always_keep_first && allowance > 0) admit_match(matches.front(), kept, seen);
    if (config.always_keep_last && matches.size() >= 2 && kept.size() < allowance) {
      admit_match(matches.back(), kept, seen);
    }
    // Refused duplicates don't consume allowance, so kept falls short only when too few distinct
    // identities exist.
    for (size_t i = 0; i < ranked.size() && kept.size() < allowance; ++i) {
      admit_match(matches[ranked[i]], kept, seen);
    }
    // Matches are stored in line order, whatever order admitted them.
    std::stable_sort(kept.begin(), kept.end(), [](const SearchMatch& a, const SearchMatch& b) {
      return a.line_number < b.line_number;
    });
    total += kept.size();
    selection.kept.emplace(file.name, std::move(kept));
  }
  return selection;
}

// Writes kept files in map order, each match as file, separator, line text, separator, content, or
// under a "file:" header with a two-space indent when group_by_file is set. A file with more
// parsed than kept matches gets an omission note, also stored in summaries. That count includes
// duplicates refused during selection.
RenderedSearch format_search_output(const SearchCompressor& engine, const SearchFileMap& kept,
                                    const SearchFileMap& parsed) {
  const bool grouped = engine.config.group_by_file;
  RenderedSearch rendered;
  std::string& text = rendered.text;
  bool first = true;
  for (const auto& [file, matches] : kept) {
    if (grouped) {
      append_line(text, first);
      text.append(file);
      text.push_back(':');
    }
    for (const SearchMatch& match : matches) {
      append_line(text, first);
      if (grouped) {
        text.append("  ");
      } else {
        text.append(match.file);
        text.push_back(match.separator);
      }
      text.append(match.line_text);
      text.push_back(match.separator);
      text.append(match.content);
    }
    const auto it = parsed.find(file);
    // A kept file absent from parsed counts as zero seen and gets no note.
    const size_t seen = it == parsed.end() ? 0 : it->second.size();
    if (seen > matches.size()) {
      std::string note = omission_note(seen - matches.size(), file, grouped);
      append_line(text, first);
      text.append(note);
      rendered.summaries.emplace(std::string(file), std::move(note));
    }
  }
  return rendered;
}

}  // namespace wisp::search
