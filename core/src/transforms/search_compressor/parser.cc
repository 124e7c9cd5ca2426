#include "transforms/search_compressor/parser.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <unordered_map>
#include <utility>

#include "util/seeded_hash.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return c == ':' || c == '-'; }

bool is_space_at(std::string_view text, size_t at, size_t* len) {
  const char32_t c = utf8::decode(text.data() + at, text.size() - at, len);
  return !utf8::is_invalid(c, *len) && unicode::is_white_space(c);
}

// The line without Unicode white space at either end. Each end is read only as far as its
// white space goes. From the back, the character is the one that starts at the nearest
// lead byte, as a forward reading would find it: a lead byte always starts a character, and
// bytes it does not take are single ill-formed ones.
std::string_view trim_white_space(std::string_view line) {
  size_t first = 0;
  size_t len = 0;
  while (first < line.size() && is_space_at(line, first, &len)) first += len;
  size_t end = line.size();
  while (end > first) {
    size_t lead = end - 1;
    const auto is_continuation = [&](size_t i) {
      return (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80;
    };
    while (lead > first && end - lead < 4 && is_continuation(lead)) --lead;
    if (!is_space_at(line.substr(0, end), lead, &len) || lead + len != end) break;
    end = lead;
  }
  return line.substr(first, end - first);
}

// A separator, digits and a separator at the very start: a line without a file name.
bool starts_with_bare_line_number(std::string_view line) {
  if (line.empty() || !is_separator(line[0])) return false;
  size_t j = 1;
  while (j < line.size() && is_ascii_digit(line[j])) ++j;
  return j > 1 && j < line.size() && is_separator(line[j]);
}

}  // namespace

std::optional<SeparatorField> find_separator_field(std::string_view line, size_t start,
                                                   char separator) {
  for (size_t i = start; i < line.size(); ++i) {
    if (line[i] != separator) continue;
    if (i > 0 && is_separator(line[i - 1])) continue;
    size_t j = i + 1;
    while (j < line.size() && is_ascii_digit(line[j])) ++j;
    // Runs after distinct candidates never overlap (a candidate is no digit), so the scan
    // stays linear.
    if (j == i + 1 || j >= line.size() || line[j] != separator) continue;
    if (i == 0) return std::nullopt;
    const std::string_view digits = line.substr(i + 1, j - i - 1);
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return SeparatorField{line.substr(0, i), digits, value, line.substr(j + 1)};
  }
  return std::nullopt;
}

ParsedSearch parse_search_lines(std::string_view content) {
  ParsedSearch parsed;
  std::unordered_map<std::string_view, size_t, SeededHash> index;  // file -> entry
  std::deque<std::pair<std::string_view, std::vector<SearchMatch>>> entries;
  std::vector<SearchMatch>* last = nullptr;
  std::string_view last_file;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = trim_white_space(content.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (starts_with_bare_line_number(line)) {
      ++parsed.lines_unparsed;
      continue;
    }
    const bool drive = line.size() >= 3 && is_ascii_letter(line[0]) && line[1] == ':' &&
                       (line[2] == '/' || line[2] == '\\');
    const size_t start = drive ? 2 : 0;
    char separator = ':';
    std::optional<SeparatorField> field = find_separator_field(line, start, ':');
    if (!field) {
      separator = '-';
      field = find_separator_field(line, start, '-');
    }
    if (!field) {
      ++parsed.lines_unparsed;
      continue;
    }
    // Results come grouped by file, so the previous line's entry is tried first; the
    // ordered map is built once at the end instead of searched per line.
    if (!last || last_file != field->file) {
      const auto [it, added] = index.try_emplace(field->file, entries.size());
      if (added) entries.emplace_back(field->file, std::vector<SearchMatch>{});
      last = &entries[it->second].second;
      last_file = field->file;
    }
    last->push_back(SearchMatch{field->file, field->line_text, field->content, field->line_number,
                                separator, 0.0f});
  }
  // In name order, each entry goes in at the end of the map without a search.
  std::vector<std::pair<std::string_view, size_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].first, i);
  std::sort(order.begin(), order.end());
  for (const auto& [file, i] : order) {
    parsed.files.emplace_hint(parsed.files.end(), file, std::move(entries[i].second));
  }
  return parsed;
}

}  // namespace wisp
