// The selection step of the search compressor: files ranked by their total score share the
// adaptive budget, and each keeps its best-scoring matches (first and last admitted first,
// duplicates refused), in line order.
//
// A pure function over the engine and the scored matches; it never fails. Time is linear in
// the matches' text plus the sorts.
#ifndef WISP_TRANSFORMS_SEARCH_COMPRESSOR_SELECTION_H_
#define WISP_TRANSFORMS_SEARCH_COMPRESSOR_SELECTION_H_

#include <cstdint>
#include <string_view>

#include "transforms/search_compressor/search_compressor.h"

namespace wisp::search {

struct Selection {
  SearchFileMap kept;  // every file the budget reached, its kept matches by line number
  uint64_t files_dropped = 0;
};

Selection select_matches(const SearchCompressor& engine, const SearchFileMap& parsed, double bias);

// SipHash-1-3 (zero key) of the text followed by one 0xFF byte: with the line number, the
// identity under which a file's matches count as duplicates.
uint64_t match_content_hash(std::string_view content);

}  // namespace wisp::search

#endif  // WISP_TRANSFORMS_SEARCH_COMPRESSOR_SELECTION_H_
