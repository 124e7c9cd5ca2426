/*
 * Checks detect_opaque against a table of expected verdicts. Checks opaque_blob_kind against a
 * plain byte-at-a-time rewrite on seeded random texts. Then checks the marker, key and store of
 * substitute_opaque, the DroppedRef tags and the default configuration.
 */
#include "transforms/smart_crusher/compaction/opaque.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <random>
#include <set>

#include "ccr/in_memory.h"
#include "ccr/persist.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "transforms/smart_crusher/compaction/model.h"

namespace wisp::compaction {
namespace {

// Every byte comes from the 64-byte alphabet, so the alphabet ratio is always 1. The index (i*7 +
// i/3) % 64 gives 'A', 'H', 'O', 'W' for i = 0 to 3.
std::string base64ish(size_t n) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(kAlpha[(i * 7 + i / 3) % 64]);
  return s;
}

// Cuts to exactly n bytes, so repeat("x y ", 256) is 256 bytes long: not over min_len 256, hence
// plain, while 257 bytes is opaque.
std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  while (s.size() < n) s.append(unit);
  s.resize(n);
  return s;
}

TEST(DetectOpaque, VerdictTable) {
  using K = StringClassKind;
  struct Case {
    std::string text;
    OpaqueConfig config;
    K kind;
    OpaqueKind opaque_kind;
  };
  OpaqueConfig def;
  std::string b64 = base64ish(300);
  std::string b64_newline = b64;
  // A line feed refuses the base64 test, so the 300-byte text falls through to an opaque string.
  b64_newline[150] = '\n';
  std::string b64_gt = b64;
  b64_gt[150] = '>';
  // A two-byte White_Space character inside otherwise base64 bytes must be caught by the
  // byte-by-byte recheck of its 64-byte block.
  std::string b64_nbsp = b64.substr(0, 150) + "\xC2\xA0" + b64.substr(150);
  std::string b64_ideo = b64.substr(0, 150) + "\xE3\x80\x80" + b64.substr(150);
  // "<p", "</" and "<b" are three tag openers, which meets the default html_min_tags of 3.
  std::string html = "<p>" + repeat("text ", 290) + "</p><br>";
  // "< " is a "<" but not an opener, so this text has two openers: a string by default, HTML once
  // html_min_tags is 2.
  std::string two_tags = "<p>" + repeat("text ", 290) + "</p>< not a tag";
  // The "<" bytes refuse base64, and "<a", "<b", "<c" make three openers, so HTML wins over the
  // otherwise base64 body.
  std::string b64_three_tags = "<a" + b64 + "<b<c";
  // Further edge cases: html_min_tags 0 makes any long text HTML, since the opener count starts at
  // its limit. 60 bytes skip the base64 test because they are under 64. 15 distinct characters
  // fail has_16_distinct, and a cut-off JSON array parses as nothing and falls to the blob tests.
  const Case cases[] = {
      {repeat("x y ", 256), def, K::kPlain, OpaqueKind::kString},
      {repeat("x y ", 257), def, K::kOpaque, OpaqueKind::kString},
      {base64ish(256), def, K::kPlain, OpaqueKind::kString},
      {base64ish(257), def, K::kOpaque, OpaqueKind::kBase64},
      {b64, def, K::kOpaque, OpaqueKind::kBase64},
      {b64_newline, def, K::kOpaque, OpaqueKind::kString},
      {b64_gt, def, K::kOpaque, OpaqueKind::kString},
      {b64_nbsp, def, K::kOpaque, OpaqueKind::kString},
      {b64_ideo, def, K::kOpaque, OpaqueKind::kString},
      {b64_three_tags, def, K::kOpaque, OpaqueKind::kHtml},
      {std::string(300, 'A'), def, K::kOpaque, OpaqueKind::kString},
      {repeat("ABCDEFGHIJKLMNO", 300), def, K::kOpaque, OpaqueKind::kString},  // 15 distinct
      {repeat("ABCDEFGHIJKLMNOP", 300), def, K::kOpaque, OpaqueKind::kBase64},
      {html, def, K::kOpaque, OpaqueKind::kHtml},
      {two_tags, def, K::kOpaque, OpaqueKind::kString},
      {two_tags, OpaqueConfig{256, 0.95, 2}, K::kOpaque, OpaqueKind::kHtml},
      {repeat("plain words ", 300), OpaqueConfig{256, 0.95, 0}, K::kOpaque, OpaqueKind::kHtml},
      {base64ish(100), OpaqueConfig{80, 0.95, 3}, K::kOpaque, OpaqueKind::kBase64},
      {base64ish(60), OpaqueConfig{50, 0.95, 3}, K::kOpaque, OpaqueKind::kString},
      {"  [1, 2]", def, K::kJson, OpaqueKind::kString},
      {"\xC2\xA0{\"a\": 1}", def, K::kPlain, OpaqueKind::kString},      // the reader refuses NBSP
      {"[" + repeat("1,", 298), def, K::kOpaque, OpaqueKind::kString},  // cut-off JSON
      {"\"" + repeat("q", 300) + "\"", def, K::kOpaque, OpaqueKind::kString},
      {"12345", def, K::kPlain, OpaqueKind::kString},
  };
  // The opaque kind is compared only for opaque verdicts, since it carries no meaning otherwise.
  for (const Case& c : cases) {
    StringClass got = detect_opaque(c.text, c.config);
    EXPECT_EQ(got.kind, c.kind) << c.text.substr(0, 40) << " (" << c.text.size() << ")";
    if (c.kind == K::kOpaque) {
      EXPECT_EQ(got.opaque_kind, c.opaque_kind) << c.text.substr(0, 40);
    }
  }
  // A JSON verdict carries the parsed container, here the two-element array.
  StringClass json = detect_opaque("  [1, 2]", def);
  ASSERT_TRUE(json.value.is_array());
  EXPECT_EQ(json.value.as_array().size(), 2u);
}

// The blob verdict written the plain way, one byte at a time.
std::optional<OpaqueKind> reference_blob_kind(std::string_view text, const OpaqueConfig& config) {
  // Same cut-off as opaque_blob_kind: a text of min_len bytes or fewer is never a blob.
  if (text.size() <= config.min_len) return std::nullopt;
  if (text.size() >= 64) {
    bool refused = false;
    size_t alphabet = 0;
    std::set<std::string> distinct;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // Any "<", ">" or White_Space character anywhere refuses base64, with no blocks and no
      // lead-byte shortcut.
      refused |= c == '<' || c == '>' || white_space_len(text, i) != 0;
      // strchr also matches the terminating NUL when c is 0, so (c != 0) keeps a zero byte from
      // counting as alphabet.
      alphabet += std::isalnum(c) || std::strchr("+/=-_", c) != nullptr ? (c != 0) : 0;
      // Only lead bytes start a character, and the length follows from the lead byte, so each
      // whole character is added to the set once.
      if (c < 0x80 || c >= 0xC0) {
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        distinct.insert(std::string(text.substr(i, len)));
      }
    }
    if (!refused && static_cast<double>(alphabet) / static_cast<double>(text.size()) >=
                        config.base64_min_ratio &&
        distinct.size() >= 16) {
      return OpaqueKind::kBase64;
    }
  }
  // Counts "<" and openers separately and demands both, which checks the claim in opaque_blob_kind
  // that enough openers imply enough "<".
  uint64_t lt = 0, openers = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '<') continue;
    ++lt;
    // A "<" in the last byte has no follower and so is never an opener.
    char n = k + 1 < text.size() ? text[k + 1] : '\0';
    openers += std::isalpha(static_cast<unsigned char>(n)) || n == '/' || n == '!';
  }
  if (lt >= config.html_min_tags && openers >= config.html_min_tags) return OpaqueKind::kHtml;
  return OpaqueKind::kString;
}

// Random texts built from pieces that sit at the edges of the blob tests: White_Space
// characters of every length and their non-space neighbours, "<" before letters or not.
TEST(OpaqueBlobKind, MatchesPlainReference) {
  // Pieces on both sides of each test: White_Space of one, two and three bytes next to non-space
  // characters sharing their lead bytes, "<" before a letter, "/", "!" or a space, and a four-byte
  // character.
  const char* odd_pieces[] = {
      "<",  ">",  "<p",       "</",       "<!",       "< ",       " ",        "\t",
      "\n", "\v", "\xC2\xA0", "\xC2\x85", "\xC2\xA9", "\xE1\x9A\x80", "\xE1\x9A\x81", "\xE2\x80\x80",
      "\xE2\x80\x8B",         "\xE2\x80\xAF",         "\xE2\x81\x9F",         "\xE3\x80\x80",
      "\xE3\x80\x81",         "\xC3\xA9",             "\xF0\x9F\x98\x80",     "%"};
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRabcz0189+/=-_";
  // A fixed seed keeps every run identical, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  // The second config puts min_len at the base64 length floor of 64 and turns HTML on for every
  // text; the third demands a near-pure alphabet and five openers.
  const OpaqueConfig configs[] = {OpaqueConfig{}, OpaqueConfig{64, 0.5, 0},
                                  OpaqueConfig{100, 0.99, 5}};
  for (int round = 0; round < 3000; ++round) {
    // Mostly base64 bytes with a few others, so that every test is reached.
    std::string text;
    // Lengths from 60 to 459 bytes straddle both 64 and each config's min_len.
    size_t target = 60 + rng() % 400;
    size_t spread = 4 + rng() % (alphabet.size() - 4);  // 4 to 30 distinct alphabet bytes
    // A value of 1 makes every step an odd piece; 300 makes them rare, so the alphabet ratio spans
    // the 0.5 to 0.99 thresholds.
    uint64_t odd_every = 1 + rng() % 300;
    while (text.size() < target) {
      if (rng() % odd_every == 0) {
        text += odd_pieces[rng() % std::size(odd_pieces)];
      } else {
        text += alphabet[rng() % spread];
      }
    }
    for (const OpaqueConfig& config : configs) {
      EXPECT_EQ(opaque_blob_kind(text, config), reference_blob_kind(text, config)) << text;
    }
  }
}

TEST(SubstituteOpaque, MarkerStoreAndKey) {
  auto store = std::make_shared<InMemoryCcrStore>(1000, 1800, 0);
  std::shared_ptr<CcrStore> handle = store;
  std::string payload = base64ish(2000);
  OpaqueSubstitution s = substitute_opaque(payload, OpaqueKind::kBase64, handle);
  EXPECT_EQ(s.key, sha256_hex24(payload));
  EXPECT_EQ(s.key.size(), 24u);
  // The size in the marker is the test's expected rendering for 2000 bytes.
  EXPECT_EQ(s.marker, "<<ccr:" + s.key + ",base64,2.0KB>>");
  EXPECT_EQ(s.kind, "base64");
  EXPECT_EQ(s.byte_size, 2000u);
  EXPECT_EQ(store->get(s.key), payload);
  // The key depends only on the payload, so a second substitution gives the same marker and the
  // store still holds one entry.
  OpaqueSubstitution again = substitute_opaque(payload, OpaqueKind::kBase64, handle);
  EXPECT_EQ(again.marker, s.marker);
  EXPECT_EQ(store->len(), 1u);
  // Without a store the marker is the same and nothing is kept.
  OpaqueSubstitution bare = substitute_opaque(payload, OpaqueKind::kBase64, nullptr);
  EXPECT_EQ(bare.marker, s.marker);
}

TEST(DroppedRef, KindTags) {
  EXPECT_EQ(DroppedRef::row_drop("k").kind_tag(), "row_drop");
  DroppedRef o = DroppedRef::opaque("k", "html", 12);
  EXPECT_EQ(o.kind_tag(), "opaque");
  EXPECT_EQ(o.opaque_kind, "html");
  EXPECT_EQ(o.byte_size, 12u);
}

// Each field is checked against the values default_compaction_config writes.
TEST(CompactionConfig, Defaults) {
  CompactionConfig c = default_compaction_config();
  EXPECT_EQ(c.formatter->name(), "csv-schema");
  EXPECT_EQ(c.compactor.store, nullptr);
  EXPECT_TRUE(c.compactor.offload_opaque);
  EXPECT_EQ(c.compactor.opaque.min_len, 256u);
  EXPECT_EQ(c.compactor.opaque.base64_min_ratio, 0.95);
  EXPECT_EQ(c.compactor.opaque.html_min_tags, 3u);
  EXPECT_EQ(c.compactor.min_rows, 2u);
  EXPECT_EQ(c.compactor.key_presence_ratio, 0.8);
  EXPECT_EQ(c.compactor.uniform_key_ratio, 0.6);
  EXPECT_EQ(c.compactor.max_flatten_keys, 6u);
  EXPECT_EQ(c.compactor.bucket_min_distinct, 2u);
  EXPECT_EQ(c.compactor.bucket_max_distinct, 8u);
  EXPECT_EQ(default_compaction_config("markdown-kv")->formatter->name(), "markdown-kv");
  EXPECT_EQ(default_compaction_config("json")->formatter->name(), "json");
  // Formatter names match exactly, so a change of case finds nothing.
  EXPECT_FALSE(default_compaction_config("Json"));
}

}  // namespace
}  // namespace wisp::compaction
