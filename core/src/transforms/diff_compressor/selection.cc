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
  for (std::string_view line : hunk.hunk_lines) {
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
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  order.resize(max_files);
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
  std::stable_sort(middle.begin(), middle.end(), [&](size_t a, size_t b) {
    return section.hunks[a].score > section.hunks[b].score;
  });
  const size_t budget = max_hunks_per_file >= 2 ? max_hunks_per_file - 2 : 0;
  const size_t chosen = std::min(budget, middle.size());
  kept.push_back(0);
  kept.insert(kept.end(), middle.begin(), middle.begin() + static_cast<ptrdiff_t>(chosen));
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

std::vector<std::string_view> trim_hunk(const DiffHunk& hunk, size_t max_context_lines) {
  const std::vector<std::string_view>& lines = hunk.hunk_lines;
  const size_t n = lines.size();
  const size_t c = max_context_lines;
  auto is_change = [&](std::string_view line) { return is_change_line(line, hunk.parents); };
  // Distance from each line back to the nearest change line at or before it.
  constexpr size_t kFar = static_cast<size_t>(-1);
  std::vector<size_t> back(n, kFar);
  bool any_change = false;
  for (size_t i = 0; i < n; ++i) {
    if (is_change(lines[i])) {
      back[i] = 0;
      any_change = true;
    } else if (i > 0 && back[i - 1] != kFar) {
      back[i] = back[i - 1] + 1;
    }
  }
  std::vector<std::string_view> out;
  if (!any_change) {
    out.assign(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(std::min(c, n)));
    return out;
  }
  std::vector<bool> keep(n, false);
  size_t ahead = kFar;  // distance forward to the nearest change line at or after i
  for (size_t i = n; i-- > 0;) {
    if (is_change(lines[i])) {
      ahead = 0;
    } else if (ahead != kFar) {
      ++ahead;
    }
    keep[i] = (back[i] != kFar && back[i] <= c) || (ahead != kFar && ahead <= c) ||
              lines[i].starts_with('\\');
  }
  for (size_t i = 0; i < n; ++i) {
    if (keep[i]) out.push_back(lines[i]);
  }
  return out;
}

}  // namespace wisp::diff
