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
// Both offsets fall on character boundaries.
struct Segment {
  uint64_t ordinal = 0;  // index in the list: 0, 1, 2, ... in text order
  size_t start = 0;      // first byte of the span
  size_t end = 0;        // one past the last byte; start < end always
  SegmentKind kind = SegmentKind::kSentence;
  bool is_protected = false;  // set by the crusher when a tag placeholder lies in the span

  friend bool operator==(const Segment&, const Segment&) = default;
};

// The segments of a text, in text order (empty for empty or white-space-only text).
std::vector<Segment> segment_text(std::string_view text);

// Appends the sentences of the paragraph [paragraph_start, paragraph_end) of `text` to `out`,
// numbering them on from out.size(). Offsets past the text are clamped to its end.
void split_sentences(std::string_view text, size_t paragraph_start, size_t paragraph_end,
                     std::vector<Segment>& out);

}  // namespace wisp::text

#endif  // WISP_TRANSFORMS_TEXT_CRUSHER_SEGMENTER_H_
