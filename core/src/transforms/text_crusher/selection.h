// The middle steps of the text crusher: score segments, decide the mandatory ones, drop
// repeats, fill the byte budget and render the kept segments with "[...]" gaps.
//
// Each step reads the engine value and the per-call segment list and returns plain per-call
// data; nothing outlives the call. Pure functions; thread-safe.
// Failure: `drop_duplicates` and `plan_segments` end the call with
// InternalFailure("window size must be non-zero") when a segment reaches the near-duplicate
// test with a `shingle_size` of 0. Nothing else fails.
#ifndef WISP_TRANSFORMS_TEXT_CRUSHER_SELECTION_H_
#define WISP_TRANSFORMS_TEXT_CRUSHER_SELECTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/text_crusher/text_crusher.h"
#include "transforms/text_crusher/segmenter.h"

namespace wisp::text {

inline constexpr std::string_view kWindowSizeZeroMessage = "window size must be non-zero";

// What the scores and the repeat tests read of a segment, gathered in one walk over it.
struct SegmentFacts {
  uint64_t word_hash = 0;   // shingle_hash of the normalized words (0 without words)
  uint64_t shape_hash = 0;  // shingle_hash of their shapes (0 without words)
  size_t word_count = 0;
  bool digit = false;        // holds an ASCII digit
  bool capitalised = false;  // has_capitalised_words
};
std::vector<SegmentFacts> segment_facts(std::string_view text, std::span<const Segment> segments);

// The keyword category of each segment: the first whole-word match of the primary keywords,
// else of the warning keywords, else kMarkdown for a markdown prefix, else kNone.
std::vector<KeywordCategory> keyword_categories(const KeywordDetector& detector,
                                                std::string_view text,
                                                std::span<const Segment> segments);

// score_segments, bm25_terms, mandatory_segments, drop_duplicates and may_hold_secret serve only
// as the tests' reference for plan_segments (segment_facts also the probes'); the crusher calls
// plan_segments.

// One score in [0, 1] per segment, in ordinal order. `text` is the protected text the
// segments were cut from; `facts` those of segment_facts (computed here when not given).
std::vector<float> score_segments(const TextCrusher& engine, std::string_view text,
                                  std::span<const Segment> segments, std::string_view context);
std::vector<float> score_segments(const TextCrusher& engine, std::string_view text,
                                  std::span<const Segment> segments, std::string_view context,
                                  std::span<const SegmentFacts> facts);
// The same from the BM25 terms of bm25_terms.
std::vector<float> score_segments(const TextCrusher& engine, std::string_view text,
                                  std::span<const Segment> segments,
                                  std::span<const SegmentFacts> facts, std::span<const float> bm25);

// The BM25 relevance of each segment to the context as the score reads it (all 0 when the
// context is blank).
std::vector<float> bm25_terms(const TextCrusher& engine, std::string_view text,
                              std::span<const Segment> segments, std::string_view context);

struct MandatoryKeeps {
  std::vector<bool> mandatory;  // per ordinal
  uint64_t count = 0;           // mandatory segments, secret keeps included
  uint64_t secret = 0;          // made mandatory by the secret rail alone
};
MandatoryKeeps mandatory_segments(const TextCrusherConfig& config, std::string_view text,
                                  std::span<const Segment> segments);

struct DuplicateDrops {
  std::vector<bool> dropped;  // per ordinal
  uint64_t count = 0;
};
DuplicateDrops drop_duplicates(const TextCrusherConfig& config, std::string_view text,
                               std::span<const Segment> segments,
                               const std::vector<bool>& mandatory);
DuplicateDrops drop_duplicates(const TextCrusherConfig& config, std::string_view text,
                               std::span<const Segment> segments,
                               const std::vector<bool>& mandatory,
                               std::span<const SegmentFacts> facts);

// What the budget selection reads of the segments, equal to score_segments (with the context),
// mandatory_segments and drop_duplicates (with those mandatory segments) of the same list: the
// steps are taken for one stretch of segments after another, in their order for each segment,
// so that on large inputs the text is brought into the cache once, not once a step, and the
// facts of segment_facts are held only a stretch at a time. Fails as drop_duplicates.
struct SegmentPlan {
  std::vector<float> scores;
  MandatoryKeeps keeps;
  DuplicateDrops drops;
};
SegmentPlan plan_segments(const TextCrusher& engine, std::string_view text,
                          std::span<const Segment> segments, std::string_view context);

// The kept ordinals in ascending order. `protected_len` is the byte length of the protected
// text, on which the budget is based.
std::vector<uint64_t> select_within_budget(const TextCrusherConfig& config, double bias,
                                           size_t protected_len, std::span<const Segment> segments,
                                           const std::vector<float>& scores,
                                           const std::vector<bool>& mandatory,
                                           const std::vector<bool>& dropped);

// The kept segments of `text` in order, the original separator between neighbours and a
// "[...]" line wherever segments were left out.
std::string render_kept(std::string_view text, std::span<const Segment> segments,
                        std::span<const uint64_t> kept);

// The words of a segment as the repeat tests see them: pieces between Unicode white space,
// alphanumeric characters only, lower-cased; empty pieces skipped. Kept as two texts joined by
// single spaces (words, and their shapes), so any run of consecutive shapes is one slice.
class SegmentWords {
 public:
  // Both texts.
  void assign(std::string_view text);
  // The words alone; add_shapes() derives the shapes from them when wanted.
  void assign_words(std::string_view text);
  void add_shapes();
  // True when the words hold no ASCII digit, so their shapes are the same text.
  bool words_are_shapes() const { return !digits_; }
  // After assign_words: whether the text was ASCII only, and then has_capitalised_words of it.
  bool ascii() const { return ascii_; }
  bool capitalised() const { return capitalised_; }

  size_t word_count() const { return count_; }
  std::string_view shape(size_t i) const {
    return std::string_view(shapes).substr(shape_starts[i],
                                           shape_starts[i + 1] - 1 - shape_starts[i]);
  }

  std::string words;                 // normalized words, joined by single spaces
  std::string shapes;                // their shapes, joined by single spaces
  std::vector<size_t> shape_starts;  // start of each shape, then shapes.size() + 1

 private:
  // Appends one word, lower-cased.
  void add_word(std::string_view word);
  void assign_ascii_words(const unsigned char* bytes, size_t n);

  std::string piece_;
  std::unique_ptr<char[]> buffer_;  // where ASCII words are built, never filled in advance
  size_t buffer_size_ = 0;
  size_t count_ = 0;
  bool digits_ = false;
  bool ascii_ = false;
  bool capitalised_ = false;
};

// The normalized words of a text, one by one.
std::vector<std::string> normalized_words(std::string_view text);

// A word with every run of ASCII digits replaced by "#".
std::string word_shape(std::string_view word);

// Whether at least two words after the first (pieces between Unicode white space) start with
// an upper-case character followed by an alphabetic one.
bool has_capitalised_words(std::string_view text);

// SipHash-1-3 (zero key) of the text's bytes followed by 0xFF.
uint64_t shingle_hash(std::string_view text);

}  // namespace wisp::text

#endif  // WISP_TRANSFORMS_TEXT_CRUSHER_SELECTION_H_
