// The scoring step of the search compressor: every parsed match gets a score against the
// caller's context.
//
// Scores are 32-bit sums in a fixed order (context words 0.3 each, the keyword category's
// weight, configured keywords 0.4 each), capped at 1. Matching is ASCII case-insensitive and
// by substring; all context words and keywords are found in one automaton pass per match, and
// since every addend is positive, counting stops once a sum must reach the cap.
//
// A pure function over the engine and the parsed matches; it never fails. Time is linear in
// the matches' text, the context and the keywords.
#ifndef WISP_TRANSFORMS_SEARCH_COMPRESSOR_SCORES_H_
#define WISP_TRANSFORMS_SEARCH_COMPRESSOR_SCORES_H_

#include <string_view>

#include "transforms/search_compressor/search_compressor.h"

namespace wisp::search {

// Sets the score of every match of `parsed`.
void score_matches(const SearchCompressor& engine, SearchFileMap& parsed, std::string_view context);

}  // namespace wisp::search

#endif  // WISP_TRANSFORMS_SEARCH_COMPRESSOR_SCORES_H_
