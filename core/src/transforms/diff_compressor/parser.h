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
// record of one compress call. A hunk's lines and the preamble are runs of consecutive input
// lines, so each is kept as one view of the input with its line count, never as a list of
// lines. Parsing splits the input into lines once, in one pass, each line tested by the
// scanners of patterns.h, so it is linear in the input. Pure; thread-safe; never fails.
#ifndef WISP_TRANSFORMS_DIFF_COMPRESSOR_PARSER_H_
#define WISP_TRANSFORMS_DIFF_COMPRESSOR_PARSER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wisp::diff {

// Consecutive lines of the input: their text with the line feeds between them (none after
// the last), and their number. The count tells no lines from one empty line.
struct LineSpan {
  std::string_view text;
  size_t count = 0;

  // Takes in the next line, which directly follows the span's last line in the same text.
  void extend(std::string_view line) {
    text = count++ == 0
               ? line
               : std::string_view(text.data(),
                                  static_cast<size_t>(line.data() + line.size() - text.data()));
  }
};

// Bit i set when p[i] is a line feed, for i < n (n <= 64).
uint64_t newline_mask(const char* p, size_t n);

// Reads lines one at a time: those of a span, or every piece of a text split at "\n" (the
// line feeds plus one). Line feeds are found 64 bytes at a time, which most lines of a diff
// are shorter than.
class LineReader {
 public:
  explicit LineReader(const LineSpan& span) : LineReader(span.text, span.count != 0) {}
  explicit LineReader(std::string_view text) : LineReader(text, true) {}

  // The next line into *line; false when there is none left.
  bool next(std::string_view* line) {
    if (!more_) return false;
    while (mask_ == 0) {
      if (block_end_ >= text_.size()) {
        *line = text_.substr(start_);
        more_ = false;
        return true;
      }
      const size_t n = std::min<size_t>(64, text_.size() - block_end_);
      mask_ = newline_mask(text_.data() + block_end_, n);
      block_end_ += 64;
    }
    const size_t nl = block_end_ - 64 + static_cast<size_t>(__builtin_ctzll(mask_));
    mask_ &= mask_ - 1;
    *line = text_.substr(start_, nl - start_);
    start_ = nl + 1;
    return true;
  }

 private:
  LineReader(std::string_view text, bool more) : text_(text), more_(more) {}

  std::string_view text_;
  size_t start_ = 0;      // where the next line starts
  size_t block_end_ = 0;  // end of the 64-byte block that mask_ covers
  uint64_t mask_ = 0;     // line feeds of that block not yet read
  bool more_;
};

struct DiffHunk {
  std::string_view header;   // the hunk header line as written
  LineSpan body;             // the hunk's lines after the header, as written
  size_t parents = 1;        // marker columns: 1, or 2 and 3 when combined
  size_t added_lines = 0;    // a "+" among the marker columns
  size_t removed_lines = 0;  // a "-" among the marker columns
  size_t context_lines = 0;  // neither, and no "\" line
  double score = 0.0;        // in [0, 1]; set only where the hunk limit ranks it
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
  LineSpan preamble;  // lines before the first section header
  std::vector<DiffFileSection> sections;
  size_t line_count = 0;  // lines of the whole text
};

// The number of lines of a text split at every "\n" (a "\r" stays in its line): the line
// feeds plus one; counting stops at `limit`, which is returned when there are more.
size_t count_lines(std::string_view text, size_t limit = SIZE_MAX);

ParsedDiff parse_diff(std::string_view text);

}  // namespace wisp::diff

#endif  // WISP_TRANSFORMS_DIFF_COMPRESSOR_PARSER_H_
