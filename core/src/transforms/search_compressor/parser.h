// The parsing step of the search compressor: grep-style lines (path, separator, line number,
// separator, text; the separator a colon or a hyphen) into matches by file.
//
// Each line is trimmed of Unicode white space at both ends and read once. The matches view
// the caller's text. Pure; thread-safe; never fails. Linear in the input, apart from sorting
// the file names.
#ifndef WISP_TRANSFORMS_SEARCH_COMPRESSOR_PARSER_H_
#define WISP_TRANSFORMS_SEARCH_COMPRESSOR_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "transforms/search_compressor/search_compressor.h"

namespace wisp {

// The fields of a match line for one separator.
struct SeparatorField {
  std::string_view file;
  std::string_view line_text;
  uint64_t line_number = 0;
  std::string_view content;
};

// The field opened by the first position at or after `start` that holds `separator`, does
// not follow a ":" or "-", and is followed by ASCII digits and the same separator. Nothing
// when there is no such position, when it is 0 (no file name), or when the digits do not fit
// 64 bits; a later position is never tried after the first qualifying one.
std::optional<SeparatorField> find_separator_field(std::string_view line, size_t start,
                                                   char separator);

// Every match of `content` by file, in input order within a file, and the unparsed count.
// The matches view `content`.
ParsedSearch parse_search_lines(std::string_view content);

}  // namespace wisp

#endif  // WISP_TRANSFORMS_SEARCH_COMPRESSOR_PARSER_H_
