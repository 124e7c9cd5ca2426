#include "transforms/diff_compressor/selection.h"

#include <algorithm>
#include <utility>

#include "transforms/diff_compressor/patterns.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::diff {
namespace {

bool is_blank(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    size_t len = 0;
    const char32_t c = utf8::decode(line.data() + i, line.size() - i, &len);
    if (utf8::is_invalid(c, len) || !unicode::is_white_space(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool is_lock_file(std::string_view name) {
  return name == "uv.lock" || name == "yarn.lock" || name == "Cargo.lock" ||
         name == "package-lock.json";
}

std::string_view base_name(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool is_noise_hunk(const DiffHunk& hunk) {
  if (hunk.added_lines + hunk.removed_lines == 0) return false;
  std::string_view line;
  for (LineReader lines(hunk.body); lines.next(&line);) {
    if (is_change_line(line, hunk.parents) && !is_blank(line_content(line, hunk.parents))) {
      return false;
    }
  }
  return true;
}

void elide_noise_hunks(std::vector<DiffFileSection>& sections) {
  for (DiffFileSection& section : sections) {
    SectionPath path = section_path(section.header);
    const bool lock_file = is_lock_file(base_name(path.path));
    NoiseSummary noise{std::move(path.shown), 0, 0, 0};
    std::vector<DiffHunk> kept;
    for (DiffHunk& hunk : section.hunks) {
      if (lock_file || is_noise_hunk(hunk)) {
        ++noise.hunk_count;
        noise.added_lines += hunk.added_lines;
        noise.removed_lines += hunk.removed_lines;
      } else {
        kept.push_back(std::move(hunk));
      }
    }
    section.hunks = std::move(kept);
    if (noise.hunk_count > 0) section.noise = std::move(noise);
  }
}

size_t changed_lines(const DiffFileSection& section) {
  size_t n = 0;
  for (const DiffHunk& hunk : section.hunks) n += hunk.added_lines + hunk.removed_lines;
  return n;
}

std::vector<size_t> limit_files(const std::vector<DiffFileSection>& sections, size_t max_files) {
  std::vector<size_t> order(sections.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (sections.size() <= max_files) return order;
  std::vector<size_t> sizes(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) sizes[i] = changed_lines(sections[i]);
  // Most changed lines first, equal counts in input order (a stable sort's order), and only
  // the kept ones put in order.
  const auto before = [&](size_t a, size_t b) {
    return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : a < b;
  };
  const auto kept_end = order.begin() + static_cast<ptrdiff_t>(max_files);
  std::nth_element(order.begin(), kept_end, order.end(), before);
  order.resize(max_files);
  std::sort(order.begin(), order.end(), before);
  return order;
}

std::vector<size_t> select_hunks(const DiffFileSection& section, size_t max_hunks_per_file) {
  const size_t n = section.hunks.size();
  std::vector<size_t> kept;
  if (n <= max_hunks_per_file) {
    kept.resize(n);
    for (size_t i = 0; i < n; ++i) kept[i] = i;
    return kept;
  }
  // Here n >= 1; the first hunk always stays, and the last one too when there are two.
  std::vector<size_t> middle;
  if (n > 2) {
    middle.reserve(n - 2);
    for (size_t i = 1; i + 1 < n; ++i) middle.push_back(i);
  }
  // Best score first, equal scores in input order (a stable sort's order); only the chosen
  // ones are put in order.
  const auto before = [&](size_t a, size_t b) {
    const double sa = section.hunks[a].score;
    const double sb = section.hunks[b].score;
    return sa != sb ? sa > sb : a < b;
  };
  const size_t budget = max_hunks_per_file >= 2 ? max_hunks_per_file - 2 : 0;
  const size_t chosen = std::min(budget, middle.size());
  const auto chosen_end = middle.begin() + static_cast<ptrdiff_t>(chosen);
  std::nth_element(middle.begin(), chosen_end, middle.end(), before);
  std::sort(middle.begin(), chosen_end, before);
  kept.push_back(0);
  kept.insert(kept.end(), middle.begin(), chosen_end);
  if (n >= 2) kept.push_back(n - 1);
  if (kept.size() >= 2) {
    std::vector<std::pair<uint64_t, size_t>> keyed;
    keyed.reserve(kept.size());
    for (size_t i : kept) keyed.emplace_back(hunk_new_start_line(section.hunks[i].header), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) kept[i] = keyed[i].second;
  }
  return kept;
}

std::vector<LineSpan> trim_hunk(const DiffHunk& hunk, size_t max_context_lines) {
  const LineSpan& body = hunk.body;
  const size_t c = max_context_lines;
  std::vector<LineSpan> runs;
  if (body.count == 0) return runs;
  // A parsed hunk counts each of its lines: without context lines every line is a change or
  // a "\" line (a new or deleted file, say), and all of them stay.
  if (hunk.context_lines == 0 && hunk.added_lines + hunk.removed_lines > 0) {
    runs.push_back(body);
    return runs;
  }
  std::vector<std::string_view> lines;
  std::vector<size_t> changes;
  lines.reserve(body.count);
  std::string_view line;
  for (LineReader reader(body); reader.next(&line);) {
    if (is_change_line(line, hunk.parents)) changes.push_back(lines.size());
    lines.push_back(line);
  }
  const size_t n = lines.size();
  // Lines first..last as one run: they are consecutive in the input.
  auto keep = [&](size_t first, size_t last) {
    const char* begin = lines[first].data();
    const char* end = lines[last].data() + lines[last].size();
    runs.push_back({std::string_view(begin, static_cast<size_t>(end - begin)), last - first + 1});
  };
  if (changes.empty()) {
    if (c > 0) keep(0, std::min(c, n) - 1);
    return runs;
  }
  // "\" lines stay wherever they are.
  auto keep_backslash_lines = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (lines[i].starts_with('\\')) keep(i, i);
    }
  };
  auto window_start = [&](size_t x) { return x - std::min(x, c); };
  auto window_last = [&](size_t x) { return x + std::min(c, n - 1 - x); };
  size_t done = 0;  // lines before this one are decided
  for (size_t k = 0; k < changes.size();) {
    // The windows around change lines, merged where they overlap or touch.
    const size_t first = window_start(changes[k]);
    size_t last = window_last(changes[k]);
    for (++k; k < changes.size() && window_start(changes[k]) <= last + 1; ++k) {
      last = std::max(last, window_last(changes[k]));
    }
    keep_backslash_lines(done, first);
    keep(first, last);
    done = last + 1;
  }
  keep_backslash_lines(done, n);
  return runs;
}

}  // namespace wisp::diff
