// Settings of the search-result compressor.
//
// Plain values in the order of the Python keywords; copied into a compressor when it is
// built and never changed afterwards, so they are safe to read from any number of threads.
// No value is validated or clamped; `context_keywords` keeps every item as given, in order,
// duplicates and empty texts included. Building them fails only when memory runs out.
#ifndef WISP_TRANSFORMS_SEARCH_COMPRESSOR_CONFIG_H_
#define WISP_TRANSFORMS_SEARCH_COMPRESSOR_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

namespace wisp {

// The fewest matches the adaptive sizer keeps of a search result.
inline constexpr uint64_t kMinKeptMatches = 5;

struct SearchCompressorConfig {
  uint64_t max_matches_per_file = 5;           // most matches kept from one file
  bool always_keep_first = true;               // a file's first match is admitted first
  bool always_keep_last = true;                // then its last one
  uint64_t max_total_matches = 30;             // upper bound of the adaptive total budget
  uint64_t max_files = 15;                     // most files taking part in selection
  std::vector<std::string> context_keywords;   // each one contained adds to a match's score
  bool boost_errors = true;                    // add the keyword category's weight
  bool enable_ccr = true;                      // false: never a retrieval marker
  uint64_t min_matches_for_ccr = 10;           // fewest parsed matches for a marker
  double min_compression_ratio_for_ccr = 0.8;  // a ratio at or above this emits no marker
  bool group_by_file = false;                  // one header line per file in the output
};

}  // namespace wisp

#endif  // WISP_TRANSFORMS_SEARCH_COMPRESSOR_CONFIG_H_
