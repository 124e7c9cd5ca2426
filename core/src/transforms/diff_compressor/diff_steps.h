// The unified-diff compressor's steps after parsing: noise hunks, hunk scores, the file and
// hunk limits, context trimming and rendering with the summary line.
//
// Each step reads or rewrites the records of diff_parse.h; all are linear in their input
// apart from the two stable sorts (files, hunks), which are n log n. Counts from the
// configuration may be as large as 2^64-1: they bound loops and comparisons only, never an
// allocation. Pure apart from the context matcher a caller passes in; never fails.
#ifndef WISP_TRANSFORMS_DIFF_STEPS_H_
#define WISP_TRANSFORMS_DIFF_STEPS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "signals/context_word_matcher.h"
#include "transforms/diff_compressor/diff_parse.h"

namespace wisp::diff {

// "uv.lock", "yarn.lock", "Cargo.lock" or "package-lock.json", bytes compared exactly.
bool is_lock_file(std::string_view base_name);

// The part of a path after its last "/" or "\" (the whole path when it has neither).
std::string_view base_name(std::string_view path);

// Some change line, and every change line is blank after its marker columns (Unicode white
// space).
bool is_noise_hunk(const DiffHunk& hunk);

// Removes noise hunks (all hunks of a lock file, by the path of section_path) and notes them
// in the section's `noise`.
void elide_noise_hunks(std::vector<DiffFileSection>& sections);

// Context words of this many bytes or fewer never count.
inline constexpr size_t kShortWordBytes = 2;

// The hunk's score in [0, 1] from its change count, the context words it contains and the
// priority keywords.
double score_hunk(const DiffHunk& hunk, ContextWordMatcher& context);

// Added plus removed lines over the section's hunks.
size_t changed_lines(const DiffFileSection& section);

// Indices of the sections to render, in render order: all, or the `max_files` with the most
// changed lines (stable, descending) when there are more.
std::vector<size_t> limit_files(const std::vector<DiffFileSection>& sections, size_t max_files);

// Indices of the section's hunks to render, in render order.
std::vector<size_t> select_hunks(const DiffFileSection& section, size_t max_hunks_per_file);

// The hunk's lines left after cutting unchanged lines down to `max_context_lines` around
// every change line (is_change_line; backslash lines always stay).
std::vector<std::string_view> trim_hunk(const DiffHunk& hunk, size_t max_context_lines);

// A section as it is rendered: its record and its kept hunks with their trimmed lines.
struct RenderedHunk {
  const DiffHunk* hunk = nullptr;
  std::vector<std::string_view> lines;
};
struct RenderedFile {
  const DiffFileSection* section = nullptr;
  std::vector<RenderedHunk> hunks;
};

struct DiffCounters {
  size_t files_affected = 0;
  size_t additions = 0;
  size_t deletions = 0;
  size_t hunks_kept = 0;
  size_t hunks_removed = 0;
  size_t files_omitted = 0;  // sections the file limit dropped
};

// The output without the retrieval line: preamble, files, and the summary line when a file
// was rendered, a hunk removed or a file omitted. A new or deleted file shows its own mode
// line. Sets *line_count to the number of lines of the text.
std::string render_diff(const std::vector<std::string_view>& preamble,
                        const std::vector<RenderedFile>& files, const DiffCounters& counters,
                        size_t* line_count);

}  // namespace wisp::diff

#endif  // WISP_TRANSFORMS_DIFF_STEPS_H_
