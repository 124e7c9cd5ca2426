#include "transforms/diff_compressor/rendering.h"

#include "util/decimal_text.h"

namespace wisp::diff {
std::string render_diff(const std::vector<std::string_view>& preamble,
                        const std::vector<RenderedFile>& files, const DiffCounters& counters,
                        size_t* line_count) {
  std::string out;
  size_t lines = 0;
  auto emit = [&](std::string_view line) {
    if (lines++) out.push_back('\n');
    out.append(line);
  };
  for (std::string_view line : preamble) emit(line);
  for (const RenderedFile& file : files) {
    const DiffFileSection& s = *file.section;
    emit(s.header);
    for (std::string_view line : s.extra_header_lines) emit(line);
    if (s.is_new_file) {
      emit(s.new_file_mode_line);
    } else if (s.is_deleted_file) {
      emit(s.deleted_file_mode_line);
    }
    if (s.old_mode_line) emit(*s.old_mode_line);
    if (s.new_mode_line) emit(*s.new_mode_line);
    if (s.is_binary) {
      emit("Binary files differ");
      continue;
    }
    if (!s.old_file_line.empty()) emit(s.old_file_line);
    if (!s.new_file_line.empty()) emit(s.new_file_line);
    for (const RenderedHunk& hunk : file.hunks) {
      emit(hunk.hunk->header);
      for (std::string_view line : hunk.lines) emit(line);
    }
    if (s.noise) {
      std::string note = "[noise hunk elided: ";
      note.append(s.noise->path);
      note.append(" (+");
      append_decimal(note, s.noise->added_lines);
      note.append("/-");
      append_decimal(note, s.noise->removed_lines);
      note.append(")]");
      emit(note);
    }
  }
  if (counters.files_affected != 0 || counters.hunks_removed != 0 || counters.files_omitted != 0) {
    std::string summary = "[";
    append_decimal(summary, counters.files_affected);
    summary.append(" files changed, +");
    append_decimal(summary, counters.additions);
    summary.append(" -");
    append_decimal(summary, counters.deletions);
    summary.append(" lines");
    if (counters.hunks_removed != 0) {
      summary.append(", ");
      append_decimal(summary, counters.hunks_removed);
      summary.append(" hunks omitted");
    }
    if (counters.files_omitted != 0) {
      summary.append(", ");
      append_decimal(summary, counters.files_omitted);
      summary.append(" files omitted");
    }
    summary.append("]");
    emit(summary);
  }
  *line_count = std::max<size_t>(lines, 1);
  return out;
}

}  // namespace wisp::diff
