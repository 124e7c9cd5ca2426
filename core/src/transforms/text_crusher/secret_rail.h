// Secret keep rail: recognises text that likely holds a credential (a PEM key block, a cloud
// access-key ID, a code-hosting token, an AI service API key, a JSON Web Token, a long
// high-entropy string), so the text crusher keeps such segments whole.
//
// A detector, not a scrubber: it only answers yes or no and changes nothing. Every test is a
// hand-written scan over ASCII character classes, linear in the text (prefix searches, one
// pass over character runs with a byte-count table for the long ones).
// Pure function, no state; thread-safe. Never fails.
#ifndef WISP_TRANSFORMS_TEXT_CRUSHER_SECRET_RAIL_H_
#define WISP_TRANSFORMS_TEXT_CRUSHER_SECRET_RAIL_H_

#include <span>
#include <string_view>
#include <vector>

#include "transforms/text_crusher/segmenter.h"

namespace wisp::text {

// True when any credential test matches somewhere in `text`.
bool looks_like_secret(std::string_view text);

// Per segment of `text`, false where looks_like_secret of the segment is certainly false: no
// credential prefix has its marked byte in it (the '-' of "sk-" or the first of "-----BEGIN ",
// the 'K' of "AKIA", the 'J' of "eyJ", the '_' of a "gh" prefix or the first of "github_pat_")
// and no long enough run of token characters lies in it. One pass over the whole text for
// those bytes and for the runs, in place of every test on every segment. Segments out of
// ascending order, overlapping or past the text are all true.
std::vector<bool> may_hold_secret(std::string_view text, std::span<const Segment> segments);
// The same reading only the stretch of `text` from the first segment's start to the last one's
// end (and the few bytes around a prefix byte that tell whether a credential prefix is there),
// for a caller that takes a long list a piece at a time: a run reaching outside it counts by
// its part inside, which still holds every run inside a segment.
std::vector<bool> may_hold_secret_within(std::string_view text, std::span<const Segment> segments);

namespace internal {
// Shannon entropy, in bits per byte, of the byte values of `run` (0 for an empty run).
double byte_entropy(std::string_view run);
}  // namespace internal

}  // namespace wisp::text

#endif  // WISP_TRANSFORMS_TEXT_CRUSHER_SECRET_RAIL_H_
