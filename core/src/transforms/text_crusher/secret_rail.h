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

#include <string_view>

namespace wisp::text {

// True when any credential test matches somewhere in `text`.
bool looks_like_secret(std::string_view text);

namespace internal {
// Shannon entropy, in bits per byte, of the byte values of `run` (0 for an empty run).
double byte_entropy(std::string_view run);
}  // namespace internal

}  // namespace wisp::text

#endif  // WISP_TRANSFORMS_TEXT_CRUSHER_SECRET_RAIL_H_
