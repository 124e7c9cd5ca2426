// Text segmentation for the text crusher: cuts prose and light markdown into the units the
// crusher keeps or drops whole (sentences, headings, list lines, fenced code blocks).
//
// The text is read line by line (lines end at "\n" only): blank lines end paragraphs, a fence
// opening line swallows everything up to its closing fence, heading and list lines stand
// alone, and the remaining lines form paragraphs that are cut into sentences. Every segment is
// a byte span of the text, so kept segments and the white space between them can be copied
// verbatim. Indentation, block quotes, tables and HTML are plain paragraph text.
//
// Pure functions, linear in the text; thread-safe. Never fails: any byte string, valid UTF-8
// or not, gives a segment list (possibly empty).
#ifndef WISP_TRANSFORMS_TEXT_CRUSHER_SEGMENTER_H_
#define WISP_TRANSFORMS_TEXT_CRUSHER_SEGMENTER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace wisp::text {

enum class SegmentKind : uint8_t {
  kSentence = 0,
  kHeading = 1,
  kListItem = 2,
  kCodeFence = 3,
};

// One unit of the text crusher. Segments of one list never overlap, are listed in ascending
// `start`, and are separated by at least one character of white space (and nothing else).
// Both offsets fall on character boundaries. A segment's ordinal is its index in the list.
// Sixteen bytes: a large input has about one segment per 60 bytes, and the list is read by
// every step. `end` holds 56 bits, more than any text in memory can reach (segment_text
// refuses a longer one).
struct Segment {
  uint64_t start = 0;     // first byte of the span
  uint64_t end : 56 = 0;  // one past the last byte; start < end always
  SegmentKind kind : 7 = SegmentKind::kSentence;
  bool is_protected : 1 = false;  // set by the crusher when a tag placeholder lies in the span

  friend bool operator==(const Segment&, const Segment&) = default;
};
static_assert(sizeof(Segment) == 16);
inline constexpr uint64_t kMaxSegmentedText = (uint64_t{1} << 56) - 1;

// The segments of a text, in text order (empty for empty or white-space-only text). A text
// longer than kMaxSegmentedText bytes (none fits in memory) ends the call with InternalFailure.
std::vector<Segment> segment_text(std::string_view text);

// Appends the sentences of the paragraph [paragraph_start, paragraph_end) of `text` to `out`.
// Offsets past the text are clamped to its end.
void split_sentences(std::string_view text, size_t paragraph_start, size_t paragraph_end,
                     std::vector<Segment>& out);

}  // namespace wisp::text

#endif  // WISP_TRANSFORMS_TEXT_CRUSHER_SEGMENTER_H_
