// Text crusher: shortens prose and markdown by keeping whole segments (sentences, headings,
// list items, code fences) that matter and marking where others were dropped.
//
// `compress` protects custom tag blocks, cuts the text into segments, scores them, keeps the
// mandatory ones, drops repeats, fills a byte budget with the best of the rest and renders the
// kept segments in order with "[...]" gaps. A lossy result ships only with a retrieval marker
// naming the CCR key of the whole input, and only then is the input written to the store;
// otherwise the input comes back unchanged with a fixed reason phrase.
//
// Thread-safety: a TextCrusher is never changed after it is assembled; any number of
// `compress` calls may run on one at once (the store must accept concurrent puts).
// Failure: no input text fails. The one configuration error, a `shingle_size` of 0 met by the
// near-duplicate test, ends the call with InternalFailure("window size must be non-zero").
#ifndef WISP_TRANSFORMS_TEXT_CRUSHER_H_
#define WISP_TRANSFORMS_TEXT_CRUSHER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ccr/ccr_store.h"
#include "relevance/bm25.h"
#include "signals/keyword_detector.h"
#include "transforms/text_crusher/text_crusher_config.h"

namespace wisp {

// Reason phrases: fixed texts, shared by every result.
inline constexpr std::string_view kTextBelowMinChars = "below min_chars";
inline constexpr std::string_view kTextBelowMinSegments = "below min_segments";
inline constexpr std::string_view kTextNothingDropped = "nothing dropped";
inline constexpr std::string_view kTextCcrDisabled = "ccr disabled";
inline constexpr std::string_view kTextCcrDisabledSkip =
    "ccr disabled \u2014 lossy prose compression requires backing";
inline constexpr std::string_view kTextInsufficientSavings = "insufficient savings";

// The engine value. Assembled by its owner (the keyword detector built from the default
// registry, BM25 {1.5, 0.75, 10.0, normalised}, a copy of the settings) and only read after.
struct TextCrusher {
  KeywordDetector detector;
  Bm25Scorer bm25;
  TextCrusherConfig config;
};

// The default assembly of an engine value around `config`.
TextCrusher make_text_crusher(const TextCrusherConfig& config);

struct TextCrushResult {
  std::string compressed;  // crushed text and marker when emitted, else the input
  std::string original;    // the input
  std::optional<std::string> cache_key;
  uint64_t original_segment_count = 0;
  uint64_t compressed_segment_count = 0;
  double compression_ratio = 1.0;
  uint64_t segments_total = 0;
  uint64_t segments_kept = 0;
  uint64_t segments_dropped_by_dedup = 0;
  uint64_t segments_dropped_by_budget = 0;
  uint64_t protected_tag_blocks = 0;
  uint64_t mandatory_keeps = 0;
  uint64_t secret_keep_segments = 0;
  std::optional<std::string_view> ccr_skip_reason;     // one of the phrases above
  std::optional<std::string_view> passthrough_reason;  // one of the phrases above
  bool ccr_emitted = false;
  bool passed_through = false;  // `compressed` is the input, unchanged

  bool operator==(const TextCrushResult&) const = default;
};

// Crushes `content`. `context` steers relevance (may be empty); `bias` scales the budget
// (1.0 neutral; at or below 0, and NaN, give a budget of 0). An emitted crush puts the whole
// input into `store` under the result's `cache_key`, once.
TextCrushResult compress(const TextCrusher& engine, std::string_view content,
                         std::string_view context, double bias, CcrStore& store);
// The same as against a default in-memory store of its own, gone when the call returns (so
// nothing is written at all): the caller persists the input under `cache_key` itself.
TextCrushResult compress(const TextCrusher& engine, std::string_view content,
                         std::string_view context, double bias);
// The same result with the input copied nowhere: `original` stays empty, and so does
// `compressed` when `passed_through`. For a caller that already holds the input (on a large
// input the copies are a good part of the call's time) and puts it in their place.
TextCrushResult compress_without_input_copy(const TextCrusher& engine, std::string_view content,
                                            std::string_view context, double bias);

}  // namespace wisp

#endif  // WISP_TRANSFORMS_TEXT_CRUSHER_H_
