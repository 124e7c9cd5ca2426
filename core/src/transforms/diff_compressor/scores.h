// The scoring step of the unified-diff compressor: each hunk's score from its change count,
// the caller's context words it contains and the priority keywords.
//
// Linear in the hunk's text. Pure apart from the context matcher a caller passes in; never
// fails.
#ifndef WISP_TRANSFORMS_DIFF_COMPRESSOR_SCORES_H_
#define WISP_TRANSFORMS_DIFF_COMPRESSOR_SCORES_H_

#include <cstddef>
#include <string>

#include "signals/context_word_matcher.h"
#include "transforms/diff_compressor/parser.h"

namespace wisp::diff {

// Context words of this many bytes or fewer never count.
inline constexpr size_t kShortWordBytes = 2;

// The hunk's score in [0, 1] from its change count, the context words it contains and the
// priority keywords. `scratch` holds the lower-cased text meanwhile, so that one buffer
// serves every hunk of a call.
double score_hunk(const DiffHunk& hunk, ContextWordMatcher& context, std::string* scratch);

}  // namespace wisp::diff

#endif  // WISP_TRANSFORMS_DIFF_COMPRESSOR_SCORES_H_
