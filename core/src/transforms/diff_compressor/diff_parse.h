// The unified-diff compressor's records and parser: a diff's lines become preamble lines and
// file sections, each section with its header lines and hunks.
//
// Records view the input's text (string_view) rather than copy it: the input outlives every
// record of one compress call. Parsing is one pass over the lines, each line tested by the
// scanners of diff_patterns.h, so linear in the input. Pure; thread-safe; never fails.
#ifndef WISP_TRANSFORMS_DIFF_PARSE_H_
#define WISP_TRANSFORMS_DIFF_PARSE_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "util/lines.h"

namespace wisp::diff {

struct DiffHunk {
  std::string_view header;                   // the hunk header line as written
  std::vector<std::string_view> hunk_lines;  // every line after the header, as written
  size_t added_lines = 0;                    // "+" but not "+++"
  size_t removed_lines = 0;                  // "-" but not "---"
  size_t context_lines = 0;                  // " " or empty
  double score = 0.0;                        // set by scoring, in [0, 1]
};

// Hunks a file lost as noise.
struct NoiseSummary {
  std::string_view path;
  size_t hunk_count = 0;
  size_t added_lines = 0;
  size_t removed_lines = 0;
};

struct DiffFileSection {
  std::string_view header;         // the file header line that opened the section
  std::string_view old_file_line;  // last old-file line; empty when none
  std::string_view new_file_line;  // last new-file line; empty when none
  std::vector<DiffHunk> hunks;
  std::vector<std::string_view> extra_header_lines;  // rename, similarity, copy, dissimilarity
  std::optional<std::string_view> old_mode_line;
  std::optional<std::string_view> new_mode_line;
  std::optional<NoiseSummary> noise;
  bool is_binary = false;
  bool is_new_file = false;
  bool is_deleted_file = false;
};

struct ParsedDiff {
  std::vector<std::string_view> preamble;  // lines before the first section header
  std::vector<DiffFileSection> sections;
};

using wisp::split_lines;

ParsedDiff parse_diff(const std::vector<std::string_view>& lines);

}  // namespace wisp::diff

#endif  // WISP_TRANSFORMS_DIFF_PARSE_H_
