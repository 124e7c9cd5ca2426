// The rendering step of the unified-diff compressor: the kept files and hunks as text, with
// the noise notes and the summary line.
//
// Linear in the rendered text, which is written into one allocation. Pure; never fails.
#ifndef WISP_TRANSFORMS_DIFF_COMPRESSOR_RENDERING_H_
#define WISP_TRANSFORMS_DIFF_COMPRESSOR_RENDERING_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/diff_compressor/parser.h"

namespace wisp::diff {

// A section as it is rendered: its record and its kept hunks with their trimmed lines.
struct RenderedHunk {
  const DiffHunk* hunk = nullptr;
  std::vector<LineSpan> runs;  // the kept lines, in order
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
// line. Sets *line_count to the number of lines of the text. `reserve` more bytes are
// reserved after the text, for what a caller appends.
std::string render_diff(const LineSpan& preamble, const std::vector<RenderedFile>& files,
                        const DiffCounters& counters, size_t reserve, size_t* line_count);

}  // namespace wisp::diff

#endif  // WISP_TRANSFORMS_DIFF_COMPRESSOR_RENDERING_H_
