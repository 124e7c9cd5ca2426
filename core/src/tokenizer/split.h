// Pre-tokenisation: the split of a text into the pieces that byte-pair merging encodes one by
// one, by hand-written scanners for the encodings' published split patterns.
//
// Each scanner returns exactly the successive matches that the pattern gives under a
// backtracking engine with Unicode semantics (general categories for \p{..}, White_Space for
// \s, simple case folding for (?i:..), `$` = end of the text), in one pass over the text:
//
//   o200k_base  [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+
//               (?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+
//               [\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}|
//               ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
//   cl100k_base '(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+|
//               ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s
//   p50k_base, r50k_base
//               '(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s
//
// Every character of a text belongs to exactly one piece. The text is UTF-8; an ill-formed
// byte is read as one character of no letter, number or space class (it never fails).
// Pure functions; thread-safe.
#ifndef WISP_TOKENIZER_SPLIT_H_
#define WISP_TOKENIZER_SPLIT_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace wisp::bpe {

enum class SplitPattern { kO200k, kCl100k, kP50k };

// End of the piece that starts at offset i of s[0, n) (i < n); always > i. Counting calls
// these once per piece: hidden, so that inside the module the calls go straight to them, not
// through the table of interposable symbols.
[[gnu::visibility("hidden")]] size_t o200k_piece_end(const unsigned char* s, size_t n, size_t i);
[[gnu::visibility("hidden")]] size_t cl100k_piece_end(const unsigned char* s, size_t n, size_t i);
[[gnu::visibility("hidden")]] size_t p50k_piece_end(const unsigned char* s, size_t n, size_t i);

// The same without their ASCII shortcuts: the references the shortcuts are tested against.
size_t o200k_piece_end_general(const unsigned char* s, size_t n, size_t i);
size_t cl100k_piece_end_general(const unsigned char* s, size_t n, size_t i);

// All pieces of a text, in order (for tests and tools).
std::vector<std::string_view> split_pieces(SplitPattern pattern, std::string_view text);

}  // namespace wisp::bpe

#endif  // WISP_TOKENIZER_SPLIT_H_
