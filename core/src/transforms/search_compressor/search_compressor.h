// Search compressor: shortens grep-style results (one match per line: path, separator, line
// number, separator, text; the separator a colon or a hyphen) to the best matches per file
// under an adaptive total budget, notes every file that lost matches, and names the whole
// input by a CCR key when enough matches came in and the output is small enough.
//
// compress parses the lines into per-file matches (parser.h; inputs without any match pass
// through unchanged), scores (scores.h), selects (selection.h) and renders them
// (rendering.h), then runs the CCR gate.
// It computes the key and the retrieval marker but writes nothing to any store: the caller
// persists `original` under `cache_key`. compress_without_input_copy does the same for a caller
// that holds the input itself and leaves the input's copies out of the result.
//
// Cost: linear in the input and the context (the context's words are found in each match's
// text by one automaton pass), apart from the sorts.
// Thread-safety: a SearchCompressor is immutable after construction; any number of threads
// may run compress on one engine at once.
// Failure: construction ends with InternalFailure only if the keyword detector cannot be
// built, which the built-in word lists never cause. compress never fails.
#ifndef WISP_TRANSFORMS_SEARCH_COMPRESSOR_H_
#define WISP_TRANSFORMS_SEARCH_COMPRESSOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/keyword_detector.h"
#include "transforms/search_compressor/search_compressor_config.h"

namespace wisp {

struct SearchCompressor {
  SearchCompressorConfig config;
  std::unique_ptr<const LineScorer> scorer;  // a keyword detector of this engine alone
};

// One parsed match line. The texts view the input of the call that parsed it.
struct SearchMatch {
  std::string_view file;       // before the separator that opens the line-number field
  std::string_view line_text;  // the digits as written, leading zeros kept
  std::string_view content;    // after the second separator; may be empty
  uint64_t line_number = 0;
  char separator = ':';  // ':' or '-'
  float score = 0.0f;
};

// File name -> its matches; std::map orders the names byte by byte.
using SearchFileMap = std::map<std::string_view, std::vector<SearchMatch>>;

struct ParsedSearch {
  SearchFileMap files;
  uint64_t lines_unparsed = 0;  // non-blank lines that gave no match
};

struct SearchCompressionResult {
  std::string compressed;
  std::string original;
  uint64_t original_match_count = 0;
  uint64_t compressed_match_count = 0;
  uint64_t files_affected = 0;
  double compression_ratio = 1.0;  // without the marker's bytes
  std::optional<std::string> cache_key;
  std::map<std::string, std::string> summaries;  // file -> its omission note
  uint64_t lines_unparsed = 0;
  uint64_t files_dropped = 0;
  bool ccr_emitted = false;
  std::optional<std::string> ccr_skip_reason;
  bool passed_through = false;  // `compressed` is the input, unchanged

  bool operator==(const SearchCompressionResult&) const = default;
};

SearchCompressor make_search_compressor(SearchCompressorConfig config);

SearchCompressionResult compress(const SearchCompressor& engine, std::string_view content,
                                 std::string_view context, double bias);

// The same result with the input copied nowhere: `original` stays empty, and so does
// `compressed` when `passed_through`. For a caller that already holds the input and puts it in
// their place.
SearchCompressionResult compress_without_input_copy(const SearchCompressor& engine,
                                                    std::string_view content,
                                                    std::string_view context, double bias);

}  // namespace wisp

#endif  // WISP_TRANSFORMS_SEARCH_COMPRESSOR_H_
