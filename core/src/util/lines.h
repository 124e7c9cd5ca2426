// Splitting text into lines, as every line-based compressor reads its input.
//
// The pieces of a text split at every "\n": a "\r" stays in its line, a trailing "\n" gives
// an empty last piece, and the empty text is one empty line. The pieces view the text, so it
// must outlive them. Pure function; thread-safe.
#ifndef WISP_UTIL_LINES_H_
#define WISP_UTIL_LINES_H_

#include <string_view>
#include <vector>

namespace wisp {

std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace wisp

#endif  // WISP_UTIL_LINES_H_
