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
// Pure functions over immutable data; thread-safe. The keyword matchers are built once per
// process on first use; nothing here fails on any input (ill-formed UTF-8 included).
#ifndef WISP_TRANSFORMS_DIFF_PATTERNS_H_
#define WISP_TRANSFORMS_DIFF_PATTERNS_H_

#include <cstdint>
#include <optional>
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

// Any of the three headers that open a file section.
bool is_section_header(std::string_view line);

// The file's path as a section header names it: group 2 of the git header, else group 1 of
// the combined header, else of the cc header; empty when none matches.
std::string_view section_path(std::string_view header);

bool is_binary_files_line(std::string_view line);
bool is_old_file_line(std::string_view line);
bool is_new_file_line(std::string_view line);
bool is_hunk_header(std::string_view line);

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

#endif  // WISP_TRANSFORMS_DIFF_PATTERNS_H_
