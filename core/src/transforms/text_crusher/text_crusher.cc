#include "transforms/text_crusher/text_crusher.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ccr/persist.h"
#include "signals/multi_matcher.h"
#include "transforms/text_crusher/segmenter.h"
#include "transforms/text_crusher/selection.h"
#include "transforms/text_crusher/tag_protector.h"

namespace wisp {
namespace {

// Counts of the selection steps, copied into every result that got that far.
struct StepCounts {
  uint64_t segments_total = 0;
  uint64_t protected_tag_blocks = 0;
  uint64_t segments_kept = 0;
  uint64_t segments_dropped_by_dedup = 0;
  uint64_t mandatory_keeps = 0;
  uint64_t secret_keep_segments = 0;
  bool selected = false;  // the budget selection ran
};

void fill_counts(TextCrushResult& result, const StepCounts& counts) {
  result.segments_total = counts.segments_total;
  result.protected_tag_blocks = counts.protected_tag_blocks;
  result.segments_kept = counts.segments_kept;
  result.segments_dropped_by_dedup = counts.segments_dropped_by_dedup;
  if (counts.selected) {
    uint64_t rest = counts.segments_total > counts.segments_kept
                        ? counts.segments_total - counts.segments_kept
                        : 0;
    result.segments_dropped_by_budget =
        rest > counts.segments_dropped_by_dedup ? rest - counts.segments_dropped_by_dedup : 0;
  }
  result.mandatory_keeps = counts.mandatory_keeps;
  result.secret_keep_segments = counts.secret_keep_segments;
}

// An unchanged result without the input's copies.
TextCrushResult bare_passthrough(uint64_t count) {
  TextCrushResult result;
  result.passed_through = true;
  result.original_segment_count = count;
  result.compressed_segment_count = count;
  result.compression_ratio = 1.0;
  return result;
}

// Puts the input's copies into a result made without them.
void copy_input(TextCrushResult& result, std::string_view content) {
  result.original = std::string(content);
  if (result.passed_through) result.compressed = result.original;
}

TextCrushResult unchanged(const StepCounts& counts, std::string_view passthrough,
                          std::optional<std::string_view> skip = std::nullopt) {
  TextCrushResult result = bare_passthrough(counts.segments_total);
  fill_counts(result, counts);
  result.passthrough_reason = passthrough;
  result.ccr_skip_reason = skip;
  return result;
}

// Flags every segment holding a placeholder occurrence. Placeholders never overlap one another
// (each opens with "{{" and closes with "}}" and holds neither inside), so one left-to-right
// pass over all of them finds every occurrence of each.
void mark_protected(std::string_view text, const std::vector<text::ProtectedBlock>& blocks,
                    std::vector<text::Segment>& segments) {
  std::vector<std::string_view> patterns;
  patterns.reserve(blocks.size());
  for (const text::ProtectedBlock& block : blocks) {
    if (!block.placeholder.empty()) patterns.push_back(block.placeholder);
  }
  if (patterns.empty() || segments.empty()) return;
  std::optional<MultiMatcher> matcher =
      MultiMatcher::build(patterns, MatchKind::kLeftmostLongest, AsciiCase::kExact);
  if (!matcher) return;
  auto it = matcher->find_iter(text);
  while (auto m = it.next()) {
    // The last segment starting at or before the occurrence is the only one that can hold it.
    auto after = std::upper_bound(segments.begin(), segments.end(), m->start,
                                  [](size_t pos, const text::Segment& s) { return pos < s.start; });
    if (after == segments.begin()) continue;
    text::Segment& s = *(after - 1);
    if (m->start < s.end) s.is_protected = true;
  }
}

}  // namespace

TextCrusher make_text_crusher(const TextCrusherConfig& config) {
  return TextCrusher{build_keyword_detector(default_keyword_registry()),
                     Bm25Scorer(1.5, 0.75, 10.0, true), config};
}

namespace {

// The crush; an emitted one puts the input into `store` when there is one.
TextCrushResult crush(const TextCrusher& engine, std::string_view content, std::string_view context,
                      double bias, CcrStore* store) {
  using namespace text;
  const TextCrusherConfig& config = engine.config;
  StepCounts counts;
  if (content.size() < config.min_chars) return unchanged(counts, kTextBelowMinChars);

  // Without a "<" there is no tag to protect: the segments are then views of the input itself.
  ProtectedText tags;
  const bool tagged = content.find('<') != std::string_view::npos;
  if (tagged) tags = protect_tags(content);
  const std::string_view text = tagged ? std::string_view(tags.text) : content;
  counts.protected_tag_blocks = tags.blocks.size();

  std::vector<Segment> segments = segment_text(text);
  const size_t n = segments.size();
  counts.segments_total = n;
  if (n < config.min_segments) return unchanged(counts, kTextBelowMinSegments);

  mark_protected(text, tags.blocks, segments);
  // The per-segment lists of each step are let go as soon as the last step that reads them is
  // done, so the texts made at the end (the crush, the copies of the input) take their memory
  // instead of fresh pages.
  std::vector<uint64_t> kept;
  {
    const SegmentPlan plan = plan_segments(engine, text, segments, context);
    counts.mandatory_keeps = plan.keeps.count;
    counts.secret_keep_segments = plan.keeps.secret;
    counts.segments_dropped_by_dedup = plan.drops.count;
    kept = select_within_budget(config, bias, text.size(), segments, plan.scores,
                                plan.keeps.mandatory, plan.drops.dropped);
  }
  const size_t kept_count = kept.size();
  counts.segments_kept = kept_count;
  counts.selected = true;

  if (kept_count == n) return unchanged(counts, kTextNothingDropped);
  if (!config.enable_ccr) return unchanged(counts, kTextCcrDisabled, kTextCcrDisabledSkip);

  std::string crushed = render_kept(text, segments, kept);
  std::vector<uint64_t>().swap(kept);
  std::vector<Segment>().swap(segments);
  if (!tags.blocks.empty()) crushed = restore_tags(crushed, tags.blocks, std::nullopt);
  std::string key = ccr_key(content);
  crushed += ccr_retrieval_marker(n, kept_count, key, CcrMarkerUnit::kSegments);
  const double input_len = content.empty() ? 1.0 : static_cast<double>(content.size());
  const double output_len = crushed.empty() ? 1.0 : static_cast<double>(crushed.size());
  const double ratio = output_len / input_len;
  // Shipped only when the ratio is below the limit, so a NaN limit refuses.
  if (!(ratio < config.max_shippable_ratio)) {
    return unchanged(counts, kTextInsufficientSavings, kTextInsufficientSavings);
  }

  if (store != nullptr) store->put(key, std::string(content));
  TextCrushResult result;
  result.compressed = std::move(crushed);
  result.cache_key = std::move(key);
  result.original_segment_count = n;
  result.compressed_segment_count = kept_count;
  result.compression_ratio = ratio;
  fill_counts(result, counts);
  result.ccr_emitted = true;
  return result;
}

}  // namespace

TextCrushResult compress(const TextCrusher& engine, std::string_view content,
                         std::string_view context, double bias, CcrStore& store) {
  TextCrushResult result = crush(engine, content, context, bias, &store);
  copy_input(result, content);
  return result;
}

TextCrushResult compress(const TextCrusher& engine, std::string_view content,
                         std::string_view context, double bias) {
  // A store of the call's own would be dropped on return with nothing read from it, so the
  // input (a copy of it, on large inputs the dearest write of the call) goes nowhere.
  TextCrushResult result = crush(engine, content, context, bias, nullptr);
  copy_input(result, content);
  return result;
}

TextCrushResult compress_without_input_copy(const TextCrusher& engine, std::string_view content,
                                            std::string_view context, double bias) {
  return crush(engine, content, context, bias, nullptr);
}

}  // namespace wisp
