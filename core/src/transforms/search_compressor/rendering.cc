/*
 * Turns the kept matches into newline-joined text with no trailing newline. Each match reads file,
 * separator, digits, separator, content; with group_by_file the file moves to a header line ending
 * in a colon, and the match is indented by two spaces. Each file that kept fewer matches than it
 * parsed gets a note, which is also stored in the summaries with its indent.
 */
#include "transforms/search_compressor/rendering.h"

#include <charconv>
#include <utility>

namespace wisp::search {
namespace {

// Every line but the first gets a newline before it; `first` spans the whole output.
void append_line(std::string& text, bool& first) {
  if (!first) text.push_back('\n');
  first = false;
}

std::string omission_note(uint64_t omitted, std::string_view file, bool grouped) {
  // 24 bytes exceed the 20 digits of the largest uint64_t.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, omitted).ptr;
  std::string note = grouped ? "  [... and " : "[... and ";
  note.append(digits, end);
  note.append(" more matches in ");
  note.append(file);
  note.push_back(']');
  return note;
}

}  // namespace

RenderedSearch format_search_output(const SearchCompressor& engine, const SearchFileMap& kept,
                                    const SearchFileMap& parsed) {
  const bool grouped = engine.config.group_by_file;
  RenderedSearch rendered;
  std::string& text = rendered.text;
  bool first = true;
  for (const auto& [file, matches] : kept) {
    if (grouped) {
      append_line(text, first);
      text.append(file);
      text.push_back(':');
    }
    for (const SearchMatch& match : matches) {
      append_line(text, first);
      if (grouped) {
        text.append("  ");
      } else {
        text.append(match.file);
        text.push_back(match.separator);
      }
      text.append(match.line_text);
      text.push_back(match.separator);
      text.append(match.content);
    }
    const auto it = parsed.find(file);
    const size_t seen = it == parsed.end() ? 0 : it->second.size();
    if (seen > matches.size()) {
      std::string note = omission_note(seen - matches.size(), file, grouped);
      append_line(text, first);
      text.append(note);
      rendered.summaries.emplace(std::string(file), std::move(note));
    }
  }
  return rendered;
}

}  // namespace wisp::search
