#include "transforms/text_crusher/text_crusher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ccr/in_memory.h"
#include "ccr/persist.h"
#include "util/failure.h"

namespace wisp {
namespace {

// Counts every put and keeps the last payload per key.
class RecordingStore final : public CcrStore {
 public:
  void put(std::string_view key, std::string payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++puts;
    entries[std::string(key)] = std::move(payload);
  }
  std::optional<std::string> get(std::string_view key) const override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  size_t len() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return entries.size();
  }
  int puts = 0;
  std::map<std::string, std::string> entries;

 private:
  mutable std::mutex mu_;
};

// A letters-only tag for i, so that shapes of different sentences never coincide.
std::string tag(size_t i) {
  std::string out = "q";
  for (size_t v = i + 1; v; v /= 26) out += static_cast<char>('a' + v % 26);
  return out;
}

// `count` distinct sentences of about 55 bytes, none near another.
std::string prose(size_t count, const std::string& sep = " ") {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += sep;
    out += "Topic " + tag(i) + " explains how the " + tag(i + 1000) + " works in practice.";
  }
  return out;
}

TextCrushResult run(const TextCrusherConfig& config, std::string_view content,
                    RecordingStore& store, std::string_view context = "", double bias = 1.0) {
  TextCrusher engine = make_text_crusher(config);
  return compress(engine, content, context, bias, store);
}

void expect_unchanged(const TextCrushResult& r, std::string_view content) {
  EXPECT_EQ(r.compressed, content);
  EXPECT_EQ(r.original, content);
  EXPECT_FALSE(r.cache_key.has_value());
  EXPECT_EQ(r.compression_ratio, 1.0);
  EXPECT_FALSE(r.ccr_emitted);
  EXPECT_EQ(r.original_segment_count, r.segments_total);
  EXPECT_EQ(r.compressed_segment_count, r.segments_total);
}

TEST(TextCrusherTest, BelowMinChars) {
  TextCrusherConfig config;
  const std::string text = prose(20) + " <x>tag</x>";
  config.min_chars = text.size() + 1;
  RecordingStore store;
  TextCrushResult r = run(config, text, store);
  expect_unchanged(r, text);
  EXPECT_EQ(r.passthrough_reason, kTextBelowMinChars);
  EXPECT_EQ(r.ccr_skip_reason, std::nullopt);
  EXPECT_EQ(r.segments_total + r.protected_tag_blocks + r.segments_kept + r.mandatory_keeps, 0u);

  config.min_chars = text.size();  // exactly min_chars passes
  r = run(config, text, store);
  EXPECT_TRUE(r.ccr_emitted);

  // Bytes, not characters: 300 two-byte characters reach the default 600.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00e9";
  r = run(TextCrusherConfig{}, wide, store);
  EXPECT_EQ(r.passthrough_reason, kTextBelowMinSegments);
  EXPECT_EQ(r.segments_total, 1u);
  EXPECT_EQ(run(TextCrusherConfig{}, wide.substr(2), store).passthrough_reason, kTextBelowMinChars);
  EXPECT_EQ(run(TextCrusherConfig{}, "", store).passthrough_reason, kTextBelowMinChars);
  EXPECT_EQ(store.puts, 1);
}

TEST(TextCrusherTest, BelowMinSegments) {
  TextCrusherConfig config;
  config.min_chars = 0;
  RecordingStore store;
  const std::string text = prose(14) + " <note>kept <b>whole</b></note>";  // 15 segments
  TextCrushResult r = run(config, text, store);
  EXPECT_NE(r.passthrough_reason, kTextBelowMinSegments);
  EXPECT_EQ(r.segments_total, 15u);

  config.min_segments = 16;
  r = run(config, text, store);
  expect_unchanged(r, text);
  EXPECT_EQ(r.passthrough_reason, kTextBelowMinSegments);
  EXPECT_EQ(r.ccr_skip_reason, std::nullopt);
  EXPECT_EQ(r.segments_total, 15u);
  EXPECT_EQ(r.original_segment_count, 15u);
  EXPECT_EQ(r.protected_tag_blocks, 1u);
  EXPECT_EQ(r.segments_kept + r.mandatory_keeps + r.segments_dropped_by_budget, 0u);
}

TEST(TextCrusherTest, NothingDropped) {
  TextCrusherConfig config;
  config.always_keep_first = 20;
  RecordingStore store;
  const std::string text = prose(20);
  TextCrushResult r = run(config, text, store);
  expect_unchanged(r, text);
  EXPECT_EQ(r.passthrough_reason, kTextNothingDropped);
  EXPECT_EQ(r.ccr_skip_reason, std::nullopt);
  EXPECT_EQ(r.segments_kept, 20u);
  EXPECT_EQ(r.mandatory_keeps, 20u);
  EXPECT_EQ(r.segments_dropped_by_dedup + r.segments_dropped_by_budget, 0u);

  config.always_keep_first = 10;
  config.always_keep_last = 10;
  EXPECT_EQ(run(config, text, store).passthrough_reason, kTextNothingDropped);
  EXPECT_EQ(store.puts, 0);
}

TEST(TextCrusherTest, CcrDisabled) {
  TextCrusherConfig config;
  config.enable_ccr = false;
  RecordingStore store;
  const std::string text = prose(20) + " " + prose(1);  // the last repeats the first
  TextCrushResult r = run(config, text, store);
  expect_unchanged(r, text);
  EXPECT_EQ(r.passthrough_reason, "ccr disabled");
  EXPECT_EQ(r.ccr_skip_reason,
            "ccr disabled \xE2\x80\x94 lossy prose compression requires backing");
  EXPECT_EQ(r.segments_total, 21u);
  EXPECT_LT(r.segments_kept, 21u);
  EXPECT_EQ(r.mandatory_keeps, 4u);
  // The last segment is mandatory, so its repeat of the first stays.
  EXPECT_EQ(r.segments_dropped_by_dedup, 0u);
  EXPECT_EQ(r.segments_kept + r.segments_dropped_by_budget, 21u);
  EXPECT_EQ(store.puts, 0);
}

TEST(TextCrusherTest, InsufficientSavings) {
  TextCrusherConfig config;
  RecordingStore store;
  const std::string text = prose(20);
  TextCrushResult emitted = run(config, text, store);
  ASSERT_TRUE(emitted.ccr_emitted);
  config.max_shippable_ratio = emitted.compression_ratio;  // not below: refused
  RecordingStore empty;
  TextCrushResult r = run(config, text, empty);
  expect_unchanged(r, text);
  EXPECT_EQ(r.passthrough_reason, "insufficient savings");
  EXPECT_EQ(r.ccr_skip_reason, "insufficient savings");
  EXPECT_EQ(r.segments_kept, emitted.segments_kept);
  EXPECT_EQ(empty.puts, 0);
  // The gate ships only ratios below the limit: a NaN limit refuses every crush.
  config.max_shippable_ratio = std::numeric_limits<double>::quiet_NaN();
  TextCrushResult nan = run(config, text, empty);
  expect_unchanged(nan, text);
  EXPECT_EQ(nan.passthrough_reason, "insufficient savings");
  EXPECT_EQ(nan.ccr_skip_reason, "insufficient savings");
  EXPECT_EQ(empty.puts, 0);
}

TEST(TextCrusherTest, EmittedCrushByteForByte) {
  TextCrusherConfig config;
  config.min_chars = 0;
  config.min_segments = 3;
  config.always_keep_first = 1;
  config.always_keep_last = 1;
  config.min_kept_segments = 0;
  config.max_shippable_ratio = 10.0;
  const std::string text = "First point here. Middle point there.\nLast point now.";
  RecordingStore store;
  TextCrushResult r = run(config, text, store, "", 0.0);
  const std::string key = ccr_key(text);
  ASSERT_EQ(key.size(), 24u);
  const std::string expected =
      "First point here.\n[...]\nLast point now.\n[3 segments compressed to 2. "
      "Retrieve more: hash=" +
      key + "]";
  EXPECT_EQ(r.compressed, expected);
  EXPECT_EQ(r.original, text);
  EXPECT_EQ(r.cache_key, key);
  EXPECT_TRUE(r.ccr_emitted);
  EXPECT_EQ(r.passthrough_reason, std::nullopt);
  EXPECT_EQ(r.ccr_skip_reason, std::nullopt);
  EXPECT_EQ(r.compression_ratio,
            static_cast<double>(expected.size()) / static_cast<double>(text.size()));
  EXPECT_EQ(r.original_segment_count, 3u);
  EXPECT_EQ(r.compressed_segment_count, 2u);
  EXPECT_EQ(r.segments_kept, 2u);
  EXPECT_EQ(r.segments_dropped_by_budget, 1u);
  EXPECT_EQ(store.puts, 1);
  EXPECT_EQ(store.get(key), text);
}

TEST(TextCrusherTest, EmittedWithDefaults) {
  const std::string text = prose(30, "\n") + "\n" + prose(3);  // three repeats at the end
  InMemoryCcrStore store(1000, 1800, 0);
  TextCrusher engine = make_text_crusher(TextCrusherConfig{});
  TextCrushResult r = compress(engine, text, "practice", 1.0, store);
  ASSERT_TRUE(r.ccr_emitted);
  EXPECT_EQ(r.segments_total, 33u);
  EXPECT_EQ(r.mandatory_keeps, 4u);
  // Repeats 31 and 32 are dropped; 33 is mandatory (last two) and stays.
  EXPECT_EQ(r.segments_dropped_by_dedup, 1u);
  EXPECT_EQ(r.segments_kept + r.segments_dropped_by_budget + r.segments_dropped_by_dedup, 33u);
  EXPECT_LT(r.compression_ratio, 0.9);
  const std::string marker = "\n[33 segments compressed to " + std::to_string(r.segments_kept) +
                             ". Retrieve more: hash=" + *r.cache_key + "]";
  EXPECT_TRUE(r.compressed.ends_with(marker)) << r.compressed;
  EXPECT_TRUE(r.compressed.starts_with("Topic qb explains")) << r.compressed;
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(store.get(*r.cache_key), text);
}

TEST(TextCrusherTest, TagBlocksSurviveWholeAndKeyTheOriginal) {
  const std::string block_a = "<tool_call name=\"x\">{\"q\": 1} and more. Words here.</tool_call>";
  const std::string block_b = "<tool_call name=\"y\">{\"q\": 2} and more. Words here.</tool_call>";
  auto with_block = [](const std::string& block) {
    return prose(10) + " Mid " + block + " here. " + prose(20).substr(0, 400) + " End.";
  };
  TextCrusherConfig config;
  config.min_kept_segments = 0;
  RecordingStore store;
  TextCrushResult a = run(config, with_block(block_a), store, "", 0.0);
  TextCrushResult b = run(config, with_block(block_b), store, "", 0.0);
  ASSERT_TRUE(a.ccr_emitted);
  ASSERT_TRUE(b.ccr_emitted);
  EXPECT_EQ(a.protected_tag_blocks, 1u);
  EXPECT_EQ(a.mandatory_keeps, 5u);  // first two, last two, the block's segment
  EXPECT_NE(a.compressed.find("Mid " + block_a + " here."), std::string::npos) << a.compressed;
  EXPECT_EQ(a.compressed.find("{{WISP_TAG_"), std::string::npos);
  EXPECT_NE(a.cache_key, b.cache_key);
  EXPECT_EQ(*a.cache_key, ccr_key(with_block(block_a)));
}

TEST(TextCrusherTest, SecretKeepsAreCounted) {
  const std::string text = prose(10) + " Key AKIAIOSFODNN7EXAMPLE is set. " + prose(10);
  TextCrusherConfig config;
  RecordingStore store;
  TextCrushResult r = run(config, text, store, "", 0.0);
  ASSERT_TRUE(r.ccr_emitted);
  EXPECT_EQ(r.secret_keep_segments, 1u);
  EXPECT_EQ(r.mandatory_keeps, 5u);
  EXPECT_NE(r.compressed.find("Key AKIAIOSFODNN7EXAMPLE is set."), std::string::npos);
  config.secret_keep_rail = false;
  r = run(config, text, store, "", 0.0);
  EXPECT_EQ(r.secret_keep_segments, 0u);
  EXPECT_EQ(r.mandatory_keeps, 4u);
}

// Without the input's copies the result differs from compress's in those copies alone, on
// every way out: each pass-through reason and an emitted crush.
TEST(TextCrusherTest, WithoutInputCopyLeavesOnlyTheCopiesOut) {
  TextCrusherConfig no_min;
  no_min.min_chars = 0;
  TextCrusherConfig keep_all;
  keep_all.always_keep_first = 20;
  TextCrusherConfig no_ccr;
  no_ccr.enable_ccr = false;
  const struct {
    TextCrusherConfig config;
    std::string text;
    std::optional<std::string_view> passthrough;
  } cases[] = {
      {{}, "", kTextBelowMinChars},
      {no_min, "One point. Two points.", kTextBelowMinSegments},
      {keep_all, prose(20), kTextNothingDropped},
      {no_ccr, prose(20) + " " + prose(1), kTextCcrDisabled},
      {{}, prose(30, "\n") + "\n<b>x</b> " + prose(3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const TextCrusher engine = make_text_crusher(c.config);
    const TextCrushResult full = compress(engine, c.text, "practice", 1.0);
    TextCrushResult bare = compress_without_input_copy(engine, c.text, "practice", 1.0);
    EXPECT_EQ(full.passthrough_reason, c.passthrough);
    EXPECT_EQ(full.passed_through, c.passthrough.has_value());
    EXPECT_EQ(bare.original, "");
    EXPECT_EQ(bare.compressed.empty(), c.passthrough.has_value());
    bare.original = c.text;
    if (bare.passed_through) bare.compressed = c.text;
    EXPECT_EQ(bare, full);
  }
}

TEST(TextCrusherTest, ZeroShingleSizeFailsOnlyAtTheNearTest) {
  TextCrusherConfig config;
  config.shingle_size = 0;
  RecordingStore store;
  const std::string text = prose(20);
  EXPECT_THROW(run(config, text, store), InternalFailure);
  EXPECT_EQ(run(config, "short", store).passthrough_reason, kTextBelowMinChars);
  config.max_pairwise_dedup_segments = 19;
  EXPECT_TRUE(run(config, text, store).ccr_emitted);
}

TEST(TextCrusherTest, HostileInputsFinish) {
  RecordingStore store;
  TextCrusherConfig config;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"many tiny sentences",
       [] {
         std::string s;
         for (int i = 0; i < 200000; ++i) s += "A. ";
         return s;
       }()},
      {"one long word", std::string(1 << 20, 'x')},
      {"unclosed tags",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "<a_b x='";
         return s;
       }()},
      {"open tags",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "<x>Word. ";
         return s;
       }()},
      {"invalid UTF-8", std::string(100000, '\xFF') + ". " + std::string(100000, '\x80')},
      {"placeholder look-alikes",
       [] {
         std::string s;
         for (int i = 0; i < 50000; ++i)
           s += "{{WISP_TAG_" + std::to_string(i % 17) + "_0}} <t/>. ";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    TextCrushResult r = run(config, c.text, store);
    EXPECT_EQ(r.original, c.text) << c.name;
    if (!r.ccr_emitted) {
      EXPECT_EQ(r.compressed, c.text) << c.name;
    }
  }
  // Long shingles over one long segment: the window fingerprints stay linear.
  std::string words;
  for (int i = 0; i < 100000; ++i) words += "Word" + tag(static_cast<size_t>(i)) + " ";
  config.shingle_size = 50000;
  config.always_keep_first = 0;
  config.min_segments = 1;
  TextCrushResult r = run(config, words + ". " + words + "Zulu. " + prose(5), store);
  EXPECT_EQ(r.segments_dropped_by_dedup, 1u);
}

TEST(TextCrusherTest, ConcurrentCallsShareOneEngine) {
  const TextCrusher engine = make_text_crusher(TextCrusherConfig{});
  const std::string text = prose(40);
  InMemoryCcrStore store(1000, 1800, 0);
  const TextCrushResult expected = compress(engine, text, "practice", 1.0, store);
  std::vector<std::thread> threads;
  std::vector<TextCrushResult> results(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { results[t] = compress(engine, text, "practice", 1.0, store); });
  }
  for (std::thread& th : threads) th.join();
  for (const TextCrushResult& r : results) EXPECT_EQ(r.compressed, expected.compressed);
  EXPECT_EQ(store.len(), 1u);
}

}  // namespace
}  // namespace wisp
