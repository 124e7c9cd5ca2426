// The text crusher, and the tag protector it runs first.
//
// Settings byte: bit 0 low thresholds (so that short texts reach segmenting, scoring and the
// budget); bit 1 enable_ccr off; bit 2 secret rail off; bit 7 a context after the first NUL.
//
// Invariants: the tag protector's placeholders restore to the exact input; output is valid
// UTF-8 whenever the input is; an unchanged result is the input with a reason; an emitted
// crush ends with its retrieval line, its key is the input's key and the store holds the
// input under it; the segment counts add up; the same input gives the same result twice.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ccr/in_memory.h"
#include "fuzz/fuzz_support.h"
#include "transforms/text_crusher/tag_protector.h"
#include "transforms/text_crusher/text_crusher.h"
#include "transforms/text_crusher/text_crusher_config.h"

namespace {

wisp::TextCrusherConfig make_config(uint8_t flags) {
  wisp::TextCrusherConfig config;
  if (flags & 0x01) {
    config.min_chars = 0;
    config.min_segments = 3;
    config.min_kept_segments = 1;
    config.always_keep_first = 1;
    config.always_keep_last = 1;
  }
  if (flags & 0x02) config.enable_ccr = false;
  if (flags & 0x04) config.secret_keep_rail = false;
  return config;
}

void check_tag_round_trip(std::string_view content) {
  const wisp::text::ProtectedText tags = wisp::text::protect_tags(content);
  for (const wisp::text::ProtectedBlock& block : tags.blocks) {
    FUZZ_CHECK(!block.placeholder.empty());
    FUZZ_CHECK(content.find(block.original) != std::string_view::npos);
  }
  FUZZ_CHECK(wisp::text::restore_tags(tags.text, tags.blocks) == content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const wisp::fuzz::FlaggedInput in = wisp::fuzz::split_flagged(data, size);
  check_tag_round_trip(in.content);

  // Engines are built once per setting: building the keyword matchers costs more than a run.
  static std::optional<wisp::TextCrusher> engines[8];
  std::optional<wisp::TextCrusher>& slot = engines[in.flags & 0x07];
  if (!slot) slot.emplace(wisp::make_text_crusher(make_config(in.flags)));
  const wisp::TextCrusher& engine = *slot;
  wisp::InMemoryCcrStore store(1000, 1800, 0);
  const wisp::TextCrushResult r = wisp::compress(engine, in.content, in.query, 1.0, store);

  FUZZ_CHECK(r.original == in.content);
  wisp::fuzz::check_utf8_kept(in.content, r.compressed);
  FUZZ_CHECK(r.ccr_emitted == r.cache_key.has_value());
  FUZZ_CHECK(r.ccr_emitted != r.passthrough_reason.has_value());
  FUZZ_CHECK(r.segments_kept <= r.segments_total);
  if (r.ccr_emitted) {
    wisp::fuzz::check_retrieval_line(r.compressed, in.content, r.cache_key);
    FUZZ_CHECK(store.get(*r.cache_key) == std::string(in.content));
    FUZZ_CHECK(store.len() == 1);
    FUZZ_CHECK(r.compressed.size() < in.content.size());
    FUZZ_CHECK(r.original_segment_count == r.segments_total);
    FUZZ_CHECK(r.compressed_segment_count == r.segments_kept);
    FUZZ_CHECK(r.segments_kept + r.segments_dropped_by_dedup + r.segments_dropped_by_budget ==
               r.segments_total);
  } else {
    FUZZ_CHECK(r.compressed == in.content);
    FUZZ_CHECK(r.compression_ratio == 1.0);
    FUZZ_CHECK(store.len() == 0);
  }

  wisp::InMemoryCcrStore store2(1000, 1800, 0);
  const wisp::TextCrushResult again = wisp::compress(engine, in.content, in.query, 1.0, store2);
  FUZZ_CHECK(again.compressed == r.compressed);
  FUZZ_CHECK(again.segments_kept == r.segments_kept);
  FUZZ_CHECK(again.passthrough_reason == r.passthrough_reason);
  return 0;
}
