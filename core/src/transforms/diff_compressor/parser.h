// The unified-diff compressor's records and parser: a diff's lines become preamble lines and
// file sections, each section with its header lines and hunks.
//
// A hunk is bounded by its header: it takes lines while they have not yet used up the
// counts the header announces, and every such line that starts with " ", "+", "-" or "\"
// (or is empty) belongs to it whatever it reads like, so a removed "-- x" or an added "++x"
// is a change like any other. Once the counts are used up (only "\" lines may still follow,
// git writes "\ No newline at end of file" after the line it marks), or at a line that
// cannot belong to a hunk (a short hunk), the hunk ends and the line is read as a header,
// file or metadata line, or dropped. A combined hunk of k parents has k marker columns.
//
// Records view the input's text (string_view) rather than copy it: the input outlives every
// record of one compress call. Parsing is one pass over the lines, each line tested by the
// scanners of patterns.h, so linear in the input. Pure; thread-safe; never fails.
#ifndef WISP_TRANSFORMS_DIFF_COMPRESSOR_PARSER_H_
#define WISP_TRANSFORMS_DIFF_COMPRESSOR_PARSER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/lines.h"

namespace wisp::diff {

struct DiffHunk {
  std::string_view header;                   // the hunk header line as written
  std::vector<std::string_view> hunk_lines;  // the hunk's lines after the header, as written
  size_t parents = 1;                        // marker columns: 1, or 2 and 3 when combined
  size_t added_lines = 0;                    // a "+" among the marker columns
  size_t removed_lines = 0;                  // a "-" among the marker columns
  size_t context_lines = 0;                  // neither, and no "\" line
  double score = 0.0;                        // set by scoring, in [0, 1]
};

// Whether a hunk line of `parents` marker columns adds or removes a line: a "+" or "-" in
// one of its columns ("\" lines never do). A line shorter than its columns has spaces
// where they are missing.
bool is_change_line(std::string_view line, size_t parents);

// What a line holds after its marker columns.
std::string_view line_content(std::string_view line, size_t parents);

// Hunks a file lost as noise.
struct NoiseSummary {
  std::string path;  // as the note shows it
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
  std::string_view new_file_mode_line;      // last "new file mode" line, as written
  std::string_view deleted_file_mode_line;  // last "deleted file mode" line, as written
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

#endif  // WISP_TRANSFORMS_DIFF_COMPRESSOR_PARSER_H_
