// The rendering step of the search compressor: the kept matches as text, grouped by file or
// one per line, with a note for every file that lost some.
//
// A pure function; it never fails. Time is linear in the kept text.
#ifndef WISP_TRANSFORMS_SEARCH_COMPRESSOR_RENDERING_H_
#define WISP_TRANSFORMS_SEARCH_COMPRESSOR_RENDERING_H_

#include <map>
#include <string>

#include "transforms/search_compressor/search_compressor.h"

namespace wisp::search {

struct RenderedSearch {
  std::string text;
  std::map<std::string, std::string> summaries;
};

RenderedSearch format_search_output(const SearchCompressor& engine, const SearchFileMap& kept,
                                    const SearchFileMap& parsed);

}  // namespace wisp::search

#endif  // WISP_TRANSFORMS_SEARCH_COMPRESSOR_RENDERING_H_
