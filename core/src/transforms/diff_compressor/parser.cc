#include "transforms/diff_compressor/parser.h"

#include <algorithm>
#include <utility>

#include "transforms/diff_compressor/patterns.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wisp::diff {

uint64_t newline_mask(const char* p, size_t n) {
  uint64_t mask = 0;
#if defined(__SSE2__)
  if (n == 64) {
    const __m128i nl = _mm_set1_epi8('\n');
    for (int k = 0; k < 4; ++k) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, nl)));
      mask |= static_cast<uint64_t>(bits) << (16 * k);
    }
    return mask;
  }
#endif
  for (size_t i = 0; i < n; ++i) mask |= static_cast<uint64_t>(p[i] == '\n') << i;
  return mask;
}

bool is_change_line(std::string_view line, size_t parents) {
  if (line.empty() || line[0] == '\\') return false;
  const size_t columns = std::min(parents, line.size());
  for (size_t i = 0; i < columns; ++i) {
    if (line[i] == '+' || line[i] == '-') return true;
  }
  return false;
}

std::string_view line_content(std::string_view line, size_t parents) {
  return line.substr(std::min(parents, line.size()));
}

namespace {

// Header facts a line may carry; only the first that holds applies, and the line is then
// handled further like any other. `bare` is the line without a trailing "\r".
void note_metadata(std::string_view line, std::string_view bare, DiffFileSection& section) {
  if (line.starts_with("new file mode")) {
    section.is_new_file = true;
    section.new_file_mode_line = line;
  } else if (line.starts_with("deleted file mode")) {
    section.is_deleted_file = true;
    section.deleted_file_mode_line = line;
  } else if (line.starts_with("rename ") || line.starts_with("similarity ") ||
             line.starts_with("copy ") || line.starts_with("dissimilarity ")) {
    section.extra_header_lines.push_back(line);
  } else if (is_binary_files_line(bare)) {
    section.is_binary = true;
  } else if (line.starts_with("old mode ")) {
    section.old_mode_line = line;
  } else if (line.starts_with("new mode ")) {
    section.new_mode_line = line;
  }
}

// An empty line stands for a context line whose leading space was stripped; in a diff saved
// with CRLF line ends that line is a lone "\r".
bool is_blank_body_line(std::string_view line) { return line.empty() || line == "\r"; }

bool is_body_line(std::string_view line) {
  if (is_blank_body_line(line)) return true;
  const char c = line[0];
  return c == ' ' || c == '+' || c == '-' || c == '\\';
}

constexpr size_t kMaxParents = 3;  // "@@@@" hunks

void use_up(uint64_t& left) {
  if (left > 0) --left;
}

// The hunk being read and the lines its header announced that have not come yet.
class HunkReader {
 public:
  HunkReader(std::string_view header, const HunkCounts& counts) {
    hunk_.header = header;
    hunk_.parents = counts.parents;
    for (size_t i = 0; i < std::min(counts.parents, kMaxParents); ++i) {
      old_left_[i] = counts.old_counts[i];
    }
    new_left_ = counts.new_count;
  }

  bool expects_lines() const {
    if (new_left_ > 0) return true;
    for (size_t i = 0; i < std::min(hunk_.parents, kMaxParents); ++i) {
      if (old_left_[i] > 0) return true;
    }
    return false;
  }

  // Takes the line if it belongs to the hunk; false when the hunk has ended before it.
  bool take(std::string_view line) {
    if (expects_lines()) {
      if (!is_body_line(line)) return false;
    } else if (!line.starts_with('\\')) {
      return false;
    }
    hunk_.body.extend(line);
    count(line);
    return true;
  }

  DiffHunk release() { return std::move(hunk_); }

 private:
  // Counts the line and uses up the header's counts. Parent i's lines are the removed lines
  // with a "-" in column i and the kept lines (no "-" anywhere) with a space in column i: in
  // a removed line a space column means the parent did not have the line.
  void count(std::string_view line) {
    const size_t k = std::min(hunk_.parents, kMaxParents);
    if (is_blank_body_line(line)) {
      ++hunk_.context_lines;
      use_up(new_left_);
      for (size_t i = 0; i < k; ++i) use_up(old_left_[i]);
      return;
    }
    if (line[0] == '\\') return;
    char columns[kMaxParents];
    bool plus = false;
    bool minus = false;
    for (size_t i = 0; i < k; ++i) {
      columns[i] = i < line.size() ? line[i] : ' ';
      plus = plus || columns[i] == '+';
      minus = minus || columns[i] == '-';
    }
    if (plus) ++hunk_.added_lines;
    if (minus) ++hunk_.removed_lines;
    if (!plus && !minus) ++hunk_.context_lines;
    if (minus) {
      for (size_t i = 0; i < k; ++i) {
        if (columns[i] == '-') use_up(old_left_[i]);
      }
    } else {
      use_up(new_left_);
      for (size_t i = 0; i < k; ++i) {
        if (columns[i] == ' ') use_up(old_left_[i]);
      }
    }
  }

  DiffHunk hunk_;
  uint64_t old_left_[kMaxParents] = {0, 0, 0};
  uint64_t new_left_ = 0;
};

}  // namespace

size_t count_lines(std::string_view text, size_t limit) {
  size_t lines = 1;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos && lines < limit;
       nl = text.find('\n', nl + 1)) {
    ++lines;
  }
  return std::min(lines, limit);
}

ParsedDiff parse_diff(std::string_view text) {
  ParsedDiff out;
  DiffFileSection* section = nullptr;  // the open section: the last of out.sections
  std::optional<HunkReader> hunk;
  auto close_hunk = [&] {
    if (hunk) {
      section->hunks.push_back(hunk->release());
      hunk.reset();
    }
  };
  std::string_view line;
  for (LineReader lines(text); lines.next(&line);) {
    ++out.line_count;
    if (hunk) {
      if (hunk->take(line)) continue;
      close_hunk();
    }
    // One trailing "\r" does not keep a line from matching; the line keeps it.
    const std::string_view bare = strip_cr(line);
    if (is_section_header(bare)) {
      section = &out.sections.emplace_back();
      section->header = line;
      continue;
    }
    if (!section) {
      out.preamble.extend(line);
      continue;
    }
    note_metadata(line, bare, *section);
    if (is_old_file_line(bare)) {
      section->old_file_line = line;
    } else if (is_new_file_line(bare)) {
      section->new_file_line = line;
    } else if (auto counts = parse_hunk_header(bare)) {
      hunk.emplace(line, *counts);
    }
    // Otherwise (no hunk takes the line: the index line, a commit header between files, a
    // mail signature) the line is dropped.
  }
  close_hunk();
  return out;
}

}  // namespace wisp::diff
