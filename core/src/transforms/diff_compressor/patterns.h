// Line scanners of the unified-diff compressor: file headers, old/new file lines, binary
// notes, hunk headers, the new-side start line of a hunk, and the priority keywords.
//
// Each scanner is hand-written and linear in its input and stands for one fixed pattern:
//   git header       ^diff --git a/(.+) b/(.+)$
//   combined header  ^diff --combined (.+)$
//   cc header        ^diff --cc (.+)$
//   binary note      ^Binary files (.+ )?differ\r?$
//   old file line    ^--- (a/(.+)|/dev/null)$
//   new file line    ^\+\+\+ (b/(.+)|/dev/null)$
//   hunk header      ^(?:@@ -R \+R @@|@@@ -R -R \+R @@@|@@@@ -R -R -R \+R @@@@)(.*)$
//                    with R = \d+(?:,\d+)?
//   new start        \+(\d+)  (first match)
//   priority words   (?i)\b(error|exception|fail(?:ed|ure)?|fatal|critical|crash|panic)\b
//                    (?i)\b(important|note|todo|fixme|hack|xxx|bug|fix)\b
//                    (?i)\b(security|auth|password|secret|token)\b
// with the engine's Unicode meanings (util/unicode.h): \d is Nd, \b sits between a word and
// a non-word character, (?i) compares by simple case folding. A line is one line without
// its line feed, so "^" and "$" are its ends; "." matches any character of it.
//
// Git writes a path in double quotes with C escapes when it holds bytes it will not show
// raw (non-ASCII bytes under its default settings, control characters, quotes, backslashes):
// "diff --git \"a/\303\251\" \"b/\303\251\"". The section and file-line tests below take
// that form too, and the parser strips one trailing "\r" (a diff saved with CRLF line ends)
// before it asks them.
//
// Pure functions over immutable data; thread-safe. The keyword matchers are built once per
// process on first use; nothing here fails on any input (ill-formed UTF-8 included).
#ifndef WISP_TRANSFORMS_DIFF_COMPRESSOR_PATTERNS_H_
#define WISP_TRANSFORMS_DIFF_COMPRESSOR_PATTERNS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wisp::diff {

// The two groups of a git file header.
struct GitHeader {
  std::string_view old_path;  // group 1
  std::string_view new_path;  // group 2
};

std::optional<GitHeader> match_git_header(std::string_view line);
// Group 1 of the combined and cc headers.
std::optional<std::string_view> match_combined_header(std::string_view line);
std::optional<std::string_view> match_cc_header(std::string_view line);

// The line without one trailing "\r", if it has one.
std::string_view strip_cr(std::string_view line);

// The bytes a C-quoted name stands for: `quoted` is a double quote, then bytes other than
// a double quote or backslash, or the escapes \\ \" \a \b \t \n \v \f \r and three octal
// digits (000 to 377), then a closing double quote that ends `quoted`. Nothing when the
// text is not exactly that.
std::optional<std::string> unquote_c(std::string_view quoted);

// A line that opens a file section: every line starting with "diff --git " (whatever
// follows: quoted paths, no "a/" and "b/" prefixes), and the combined and cc headers.
bool is_section_header(std::string_view line);

// The file's path as a section header names it, for the noise step.
struct SectionPath {
  std::string path;   // unquoted when git quoted it; what the lock-file test reads
  std::string shown;  // what the noise note shows (see section_path)
};

// The path of a section header: the new-side name of a git header ("b/" dropped; group 2
// of the git header when neither name is quoted, the unquoted second name when one is),
// else group 1 of the combined or cc header (unquoted when it is one quoted name), else
// what follows "diff --git ". `shown` is `path`, except when unquoting gave ill-formed
// UTF-8 or a control character: then the name as written, quotes and escapes included,
// so that the note stays one line of valid text. Empty when the line is no section header.
SectionPath section_path(std::string_view header);

bool is_binary_files_line(std::string_view line);
// Also '--- "a/..."' and '+++ "b/..."' with a quoted name (one tab may follow the quote,
// as git writes it after a name that holds a space).
bool is_old_file_line(std::string_view line);
bool is_new_file_line(std::string_view line);
bool is_hunk_header(std::string_view line);

// The ranges of a hunk header: `parents` old-side counts (1 for a two-way hunk, 2 for
// "@@@", 3 for "@@@@") and the new-side count. A range without ",count" counts 1; a count
// too large for 64 bits, or written with digits other than ASCII ones, reads as the largest
// count (the hunk then ends only at a line that cannot belong to it).
struct HunkCounts {
  size_t parents = 1;
  uint64_t old_counts[3] = {0, 0, 0};
  uint64_t new_count = 0;
};
std::optional<HunkCounts> parse_hunk_header(std::string_view line);

// The digits of the first "+" followed by digits (group 1 of the new-start pattern).
std::optional<std::string_view> find_new_start_digits(std::string_view header);

// Those digits read as an unsigned 64-bit decimal number; 0 when there are none, when the
// number does not fit, or when a digit is not an ASCII digit (other decimal digits are
// matched by \d but are no decimal text).
uint64_t hunk_new_start_line(std::string_view header);

// Bit i set when priority pattern i (0, 1, 2) matches somewhere in the text.
unsigned priority_pattern_mask(std::string_view text);

// Whether any priority pattern matches somewhere in the text (stops at the first).
bool has_priority_keyword(std::string_view text);

}  // namespace wisp::diff

#endif  // WISP_TRANSFORMS_DIFF_COMPRESSOR_PATTERNS_H_
