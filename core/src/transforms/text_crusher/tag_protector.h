// Tag protector: shields custom (non-HTML) tag blocks from the text crusher.
//
// Prose often carries blocks wrapped in custom tags (tool calls, reasoning sections, payloads
// written as tags) that must reach the model whole or not at all. `protect_tags` replaces
// every complete non-HTML block (or self-closing tag) by a short placeholder such as
// "{{WISP_TAG_0}}" and returns the replaced blocks; `restore_tags` puts each block back in
// place of its placeholder after compression. HTML elements are ordinary text here.
//
// Failure: neither operation fails. Malformed markup is simply not a tag; a placeholder that
// was lost, duplicated or is empty is reported as a diagnostic event (target
// "wisp::tag_protector") and handled as documented below.
// Thread-safety: pure functions; the only shared state is the fixed set of HTML element names.
// Cost: one left-to-right pass each, linear in the text whatever its markup.
#ifndef WISP_TRANSFORMS_TAG_PROTECTOR_H_
#define WISP_TRANSFORMS_TAG_PROTECTOR_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wisp::text {

inline constexpr std::string_view kTagProtectorTarget = "wisp::tag_protector";

// Prefix of every placeholder when the text holds no "{{WISP_TAG_" of its own.
inline constexpr std::string_view kTagPlaceholderPrefix = "{{WISP_TAG_";

// Used only when the text already holds all sixteen level prefixes "{{WISP_TAG_<l>_"; the
// fixed marker makes a collision with real content unlikely. A text that holds it as well
// gets it followed by the first counter "<c>_" that the text does not hold.
inline constexpr std::string_view kTagFallbackPrefix = "{{WISP_TAG_FALLBACK_a4f1c7e2_";

// One replaced tag block.
struct ProtectedBlock {
  std::string placeholder;  // what stands in the protected text (never empty from protect_tags)
  std::string original;     // the exact input slice: opening "<" through closing ">"

  friend bool operator==(const ProtectedBlock&, const ProtectedBlock&) = default;
};

struct ProtectedText {
  std::string text;
  std::vector<ProtectedBlock> blocks;  // in text order; block i has placeholder index i
};

// Replaces every complete non-HTML tag block (outermost only) and every non-HTML self-closing
// tag by a placeholder. Unmatched opening and closing tags stay as text.
ProtectedText protect_tags(std::string_view text);

// Puts back each block at the first occurrence of its placeholder. A later occurrence of the
// same placeholder stays verbatim (WARN event); a block whose placeholder is missing is not
// restored (ERROR event, with `request_id` when given); a block with an empty placeholder is
// skipped (ERROR event).
std::string restore_tags(std::string_view compressed, const std::vector<ProtectedBlock>& blocks,
                         std::optional<std::string_view> request_id = std::nullopt);

// Whether `name`, as written or ASCII lower-cased, is one of the 116 HTML element names.
bool is_html_tag(std::string_view name);

// Emits the lost-placeholder event for one block.
void report_lost_placeholder(std::string_view original, size_t compressed_length,
                             std::optional<std::string_view> request_id);

// The blocks with a non-empty placeholder, in order; an empty-placeholder event is emitted for
// each block left out.
std::vector<const ProtectedBlock*> live_restore_blocks(const std::vector<ProtectedBlock>& blocks);

namespace internal {
// The HTML element names, sorted (for tests).
const std::vector<std::string_view>& html_tag_names();
}  // namespace internal

}  // namespace wisp::text

#endif  // WISP_TRANSFORMS_TAG_PROTECTOR_H_
