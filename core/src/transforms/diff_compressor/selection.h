// The selection steps of the unified-diff compressor: noise hunks and lock files elided, the
// file and hunk limits, and context trimming.
//
// Each step reads or rewrites the records of parser.h; all are linear in their input apart
// from ordering the kept files and hunks, which is k log k in the number kept. Counts from the
// configuration may be as large as 2^64-1: they bound loops and comparisons only, never an
// allocation. Pure; never fails.
#ifndef WISP_TRANSFORMS_DIFF_COMPRESSOR_SELECTION_H_
#define WISP_TRANSFORMS_DIFF_COMPRESSOR_SELECTION_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "transforms/diff_compressor/parser.h"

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

// Added plus removed lines over the section's hunks.
size_t changed_lines(const DiffFileSection& section);

// Indices of the sections to render, in render order: all, or the `max_files` with the most
// changed lines (stable, descending) when there are more.
std::vector<size_t> limit_files(const std::vector<DiffFileSection>& sections, size_t max_files);

// Indices of the section's hunks to render, in render order.
std::vector<size_t> select_hunks(const DiffFileSection& section, size_t max_hunks_per_file);

// The hunk's lines left after cutting unchanged lines down to `max_context_lines` around
// every change line (is_change_line; backslash lines always stay), in order, as runs of
// consecutive lines.
std::vector<LineSpan> trim_hunk(const DiffHunk& hunk, size_t max_context_lines);

}  // namespace wisp::diff

#endif  // WISP_TRANSFORMS_DIFF_COMPRESSOR_SELECTION_H_
