/*
 * Renders the kept sections as one text. walk_output visits every output piece in order: the
 * preamble, then for each file its header lines, mode lines, file lines, kept hunk runs and noise
 * note, then the summary line. render_diff builds the noise notes and summary first, then walks
 * twice with the same inputs: once to add up bytes and lines, once to write into a single
 * reservation, so both passes must visit the same pieces.
 */
#include "transforms/diff_compressor/rendering.h"

#include <algorithm>

#include "util/decimal_text.h"

namespace wisp::diff {
namespace {

std::string noise_note(const NoiseSummary& noise) {
  std::string note = "[noise hunk elided: ";
  note.append(noise.path);
  note.append(" (+");
  append_decimal(note, noise.added_lines);
  note.append("/-");
  append_decimal(note, noise.removed_lines);
  note.append(")]");
  return note;
}

// For 2 files, +10, -4 and 1 removed hunk it gives "[2 files changed, +10 -4 lines, 1 hunks
// omitted]"; zero omitted hunk or file counts are left out.
std::string summary_line(const DiffCounters& counters) {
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
  return summary;
}

// Calls emit(text, lines) for every piece of the output in order: `lines` consecutive lines
// joined by their line feeds.
template <class Emit>
void walk_output(const LineSpan& preamble, const std::vector<RenderedFile>& files,
                 const std::vector<std::string>& notes, const std::string& summary, Emit&& emit) {
  if (preamble.count != 0) emit(preamble.text, preamble.count);
  auto note = notes.begin();
  for (const RenderedFile& file : files) {
    const DiffFileSection& s = *file.section;
    emit(s.header, 1);
    for (std::string_view line : s.extra_header_lines) emit(line, 1);
    if (s.is_new_file) {
      emit(s.new_file_mode_line, 1);
    } else if (s.is_deleted_file) {
      emit(s.deleted_file_mode_line, 1);
    }
    if (s.old_mode_line) emit(*s.old_mode_line, 1);
    if (s.new_mode_line) emit(*s.new_mode_line, 1);
    // A binary section shows a fixed line and no hunks or note; render_diff builds no note for
    // binary sections, so the note iterator stays in step.
    if (s.is_binary) {
      emit("Binary files differ", 1);
      continue;
    }
    if (!s.old_file_line.empty()) emit(s.old_file_line, 1);
    if (!s.new_file_line.empty()) emit(s.new_file_line, 1);
    for (const RenderedHunk& hunk : file.hunks) {
      emit(hunk.hunk->header, 1);
      for (const LineSpan& run : hunk.runs) emit(run.text, run.count);
    }
    // The notes hold one entry per non-binary section with noise, in file order, so each advance
    // here pairs a note with its own section.
    if (s.noise) emit(*note++, 1);
  }
  if (!summary.empty()) emit(summary, 1);
}

}  // namespace

// *line_count is at least 1, so an empty text counts as one line.
std::string render_diff(const LineSpan& preamble, const std::vector<RenderedFile>& files,
                        const DiffCounters& counters, size_t reserve, size_t* line_count) {
  std::vector<std::string> notes;
  for (const RenderedFile& file : files) {
    if (!file.section->is_binary && file.section->noise) {
      notes.push_back(noise_note(*file.section->noise));
    }
  }
  std::string summary;
  if (counters.files_affected != 0 || counters.hunks_removed != 0 || counters.files_omitted != 0) {
    summary = summary_line(counters);
  }
  // One pass to size the text, one to write it.
  size_t lines = 0;
  size_t bytes = 0;
  walk_output(preamble, files, notes, summary, [&](std::string_view text, size_t count) {
    // After the first piece, lines is already nonzero, so this adds the line feed written before
    // every later piece.
    bytes += text.size() + (lines != 0);
    lines += count;
  });
  std::string out;
  // The extra `reserve` bytes let the caller append without a new allocation.
  out.reserve(bytes + reserve);
  bool first = true;
  walk_output(preamble, files, notes, summary, [&](std::string_view text, size_t) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(text);
  });
  *line_count = std::max<size_t>(lines, 1);
  return out;
}

}  // namespace wisp::diff
