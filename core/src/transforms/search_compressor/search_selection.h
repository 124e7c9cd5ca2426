// The middle steps of the search compressor: score every parsed match against the caller's
// context, keep a budgeted selection per file, and render the kept matches with a note for
// every file that lost some.
//
// Scores are 32-bit sums in a fixed order (context words 0.3 each, the keyword category's
// weight, configured keywords 0.4 each), capped at 1. Matching is ASCII case-insensitive and
// by substring; all context words and keywords are found in one automaton pass per match, and
// since every addend is positive, counting stops once a sum must reach the cap.
//
// Pure functions over the engine and the parsed matches; nothing here fails. Time is linear
// in the matches' text, the context and the keywords, plus the sorts.
#ifndef WISP_TRANSFORMS_SEARCH_SELECTION_H_
#define WISP_TRANSFORMS_SEARCH_SELECTION_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/search_compressor/search_compressor.h"

namespace wisp::search {

// Sets the score of every match of `parsed`.
void score_matches(const SearchCompressor& engine, SearchFileMap& parsed, std::string_view context);

struct Selection {
  SearchFileMap kept;  // every file the budget reached, its kept matches by line number
  uint64_t files_dropped = 0;
};

Selection select_matches(const SearchCompressor& engine, const SearchFileMap& parsed, double bias);

struct RenderedSearch {
  std::string text;
  std::map<std::string, std::string> summaries;
};

RenderedSearch format_search_output(const SearchCompressor& engine, const SearchFileMap& kept,
                                    const SearchFileMap& parsed);

// SipHash-1-3 (zero key) of the text followed by one 0xFF byte: with the line number, the
// identity under which a file's matches count as duplicates.
uint64_t match_content_hash(std::string_view content);

}  // namespace wisp::search

#endif  // WISP_TRANSFORMS_SEARCH_SELECTION_H_
