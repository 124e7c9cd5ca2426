// Quoted text forms, as the engine's representations and messages write strings.
//
// A text goes in double quotes with backslash escapes: `"` and `\` become `\"` and `\\`,
// newline, carriage return, tab and NUL become `\n`, `\r`, `\t`, `\0`, and other control
// characters (C0, DEL and C1) become `\u{hex}` with lower-case digits and no padding; every
// other byte is copied as it is. Pure functions, thread-safe; they fail only when memory runs
// out (std::bad_alloc).
#ifndef WISP_UTIL_TEXT_FORMS_H_
#define WISP_UTIL_TEXT_FORMS_H_

#include <string>
#include <string_view>

namespace wisp {

// Appends `text` (UTF-8) to `out` in double quotes with the escapes above.
void append_quoted(std::string& out, std::string_view text);

// `text` (UTF-8) in double quotes with the escapes above.
std::string quoted_text(std::string_view text);

}  // namespace wisp

#endif  // WISP_UTIL_TEXT_FORMS_H_
