/*
 * Turns a diff's lines into a ParsedDiff in one pass. Lines before the first section header go to
 * the preamble, each section header opens a section, and hunk headers open hunks inside it. The
 * open hunk and section are held aside. Each is moved into its parent only when the next header,
 * or the end of the input, closes it.
 */
#include "transforms/diff_compressor/diff_parse.h"

#include <utility>

#include "transforms/diff_compressor/diff_patterns.h"

namespace wisp::diff {

namespace {

// Header facts a line may carry; only the first that holds applies, and the line is then
// handled further like any other.
void note_metadata(std::string_view line, DiffFileSection& section) {
  if (line.starts_with("new file mode")) {
    section.is_new_file = true;
  } else if (line.starts_with("deleted file mode")) {
    section.is_deleted_file = true;
  } else if (line.starts_with("rename ") || line.starts_with("similarity ") ||
             line.starts_with("copy ") || line.starts_with("dissimilarity ")) {
    section.extra_header_lines.push_back(line);
  } else if (is_binary_files_line(line)) {
    section.is_binary = true;
  } else if (line.starts_with("old mode ")) {
    section.old_mode_line = line;
  } else if (line.starts_with("new mode ")) {
    section.new_mode_line = line;
  }
}

// Counts by first character, and an empty line counts as context. Lines starting "---" or "+++"
// stay in hunk_lines but add to no count.
void count_hunk_line(std::string_view line, DiffHunk& hunk) {
  if (line.empty() || line[0] == ' ') {
    ++hunk.context_lines;
  } else if (line[0] == '-') {
    if (!line.starts_with("---")) ++hunk.removed_lines;
  } else if (line[0] == '+') {
    if (!line.starts_with("+++")) ++hunk.added_lines;
  }
}

}  // namespace

ParsedDiff parse_diff(const std::vector<std::string_view>& lines) {
  ParsedDiff out;
  std::optional<DiffFileSection> section;
  std::optional<DiffHunk> hunk;
  auto close_hunk = [&] {
    if (hunk) {
      if (section) section->hunks.push_back(std::move(*hunk));
      hunk.reset();
    }
  };
  auto close_section = [&] {
    close_hunk();
    if (section) {
      out.sections.push_back(std::move(*section));
      section.reset();
    }
  };
  for (std::string_view line : lines) {
    if (is_section_header(line)) {
      close_section();
      section.emplace();
      section->header = line;
      continue;
    }
    if (!section) {
      out.preamble.push_back(line);
      continue;
    }
    // Runs on every line of a section, hunk lines included, before the tests below. So one line
    // can both set a flag and be stored.
    note_metadata(line, *section);
    // File lines are tested before hunk lines, so a line such as "--- a/x" inside a hunk replaces
    // old_file_line instead of joining hunk_lines.
    if (is_old_file_line(line)) {
      section->old_file_line = line;
    } else if (is_new_file_line(line)) {
      section->new_file_line = line;
    } else if (is_hunk_header(line)) {
      close_hunk();
      hunk.emplace();
      hunk->header = line;
    } else if (hunk) {
      hunk->hunk_lines.push_back(line);
      count_hunk_line(line, *hunk);
    }
    // Otherwise (a section but no hunk yet: the index line and the like) the line is dropped.
  }
  // No header follows the last hunk and section, so they are closed here.
  close_section();
  return out;
}

}  // namespace wisp::diff
