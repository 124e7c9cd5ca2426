#include "transforms/text_crusher/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "transforms/text_crusher/segmenter.h"
#include "util/failure.h"

namespace wisp::text {
namespace {

// Config with no positional keeps, so each step sees only what a test puts in.
TextCrusherConfig bare_config() {
  TextCrusherConfig c;
  c.always_keep_first = 0;
  c.always_keep_last = 0;
  c.secret_keep_rail = false;
  return c;
}

Segment seg(size_t start, size_t end, SegmentKind kind = SegmentKind::kSentence) {
  Segment s;
  s.start = start;
  s.end = end;
  s.kind = kind;
  return s;
}

std::vector<uint64_t> dropped_ordinals(const DuplicateDrops& d) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < d.dropped.size(); ++i) {
    if (d.dropped[i]) out.push_back(i);
  }
  return out;
}

DuplicateDrops dedup(const TextCrusherConfig& config, const std::string& text,
                     std::vector<bool> mandatory = {}) {
  std::vector<Segment> segments = segment_text(text);
  if (mandatory.empty()) mandatory.assign(segments.size(), false);
  return drop_duplicates(config, text, segments, mandatory);
}

const char* const kPhonetic[] = {"Alpha",  "bravo",    "charlie", "delta",  "echo",    "foxtrot",
                                 "golf",   "hotel",    "india",   "juliet", "kilo",    "lima",
                                 "mike",   "november", "oscar",   "papa",   "quebec",  "romeo",
                                 "sierra", "tango",    "uniform", "victor", "whiskey", "xray"};

// A sentence of the first `count` phonetic words, with word positions replaced as given.
std::string phonetic(size_t count, std::vector<std::pair<size_t, std::string>> replace = {}) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    std::string word = kPhonetic[i];
    for (const auto& [pos, w] : replace) {
      if (pos == i) word = w;
    }
    if (i) out += ' ';
    out += word;
  }
  return out + ".";
}

TEST(TextWordsTest, NormalizedWordsAndShapes) {
  const struct {
    std::string text;
    std::vector<std::string> words;
    std::vector<std::string> shapes;
  } cases[] = {
      {"Hello, World!", {"hello", "world"}, {"hello", "world"}},
      {"  --  a-b\tc\u3000d ", {"ab", "c", "d"}, {"ab", "c", "d"}},
      {"on 2024-05-01 at 10:30", {"on", "20240501", "at", "1030"}, {"on", "#", "at", "#"}},
      {"v1.2.3 x86_64", {"v123", "x8664"}, {"v#", "x#"}},
      // Other digits stay; capital I with dot above lower-cases to two characters.
      {"\u0663\u0664 \u0130stanbul",
       {"\u0663\u0664", "i\u0307stanbul"},
       {"\u0663\u0664", "i\u0307stanbul"}},
      {"\xFF\xFE ok", {"ok"}, {"ok"}},
      // Mixed pieces take the full mapping over the kept characters (final sigma included).
      {"ABC\u00c9-9 \u039f\u0394\u039f\u03a3. \u03a3a",
       {"abc\u00e99", "\u03bf\u03b4\u03bf\u03c2", "\u03c3a"},
       {"abc\u00e9#", "\u03bf\u03b4\u03bf\u03c2", "\u03c3a"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = normalized_words(c.text);
    EXPECT_EQ(words, c.words) << c.text;
    std::vector<std::string> shapes;
    for (const std::string& w : words) shapes.push_back(word_shape(w));
    EXPECT_EQ(shapes, c.shapes) << c.text;
  }
}

// The capitals term both as has_capitalised_words gives it and as the walk over a segment's
// words does (its own path for ASCII text); the two must agree.
bool capitalised(const std::string& text) {
  const bool alone = has_capitalised_words(text);
  if (!text.empty()) {
    const Segment whole = seg(0, text.size());
    EXPECT_EQ(segment_facts(text, std::span(&whole, 1))[0].capitalised, alone) << text;
  }
  return alone;
}

// The words of ASCII text byte by byte: pieces between white space, letters and digits only,
// lowered, empty pieces skipped, joined by single spaces. The quick walks of ASCII text must
// give the same.
std::string ascii_words_model(std::string_view text) {
  std::string out, piece;
  auto end_piece = [&] {
    if (!piece.empty()) out += (out.empty() ? "" : " ") + piece;
    piece.clear();
  };
  for (const char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      end_piece();
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      piece += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  end_piece();
  return out;
}

// What one walk gathers of a segment against each reading taken on its own, over ASCII texts
// (their own quick walk: words of every length around eight bytes, digits at the ends of the
// copied blocks) and texts with other characters.
TEST(TextWordsTest, SegmentFactsAgreeWithEachReading) {
  const std::vector<std::string> atoms = {
      " ", " ", "\t", "\n", "\x0b", ".", ",", "-", "9", "0", "Ab", "x", "Q", "abcdefg", "ABCDEFGH",
      "abcdefghi", "a1b2c3d4e5", "1234567", "12345678", "x.y", "@[`{", "\x7f", "\xC3\x89", "\xC2\xA0",
      "  ", "\r\n", "Ab cd Ef", "Qz 12 Ab", "one two three four", " Word", "1,2,3", ";.",
      "a[0].b(c)", ", ", " ,"};
  std::mt19937 rng(12);
  for (int round = 0; round < 12000; ++round) {
    std::string text;
    const size_t count = 1 + rng() % 32;
    const bool ascii = round % 3 != 0;
    for (size_t i = 0; i < count; ++i) {
      const std::string& atom = atoms[rng() % atoms.size()];
      if (!ascii || static_cast<unsigned char>(atom[0]) < 0x80) text += atom;
    }
    if (text.empty()) continue;
    // The segment alone, and followed in its text by bytes it must not read as its own.
    const Segment whole = seg(0, text.size());
    const std::string followed = text + (round % 2 ? "Ab9 \xC3\x89.xyzXYZ 123 abcdefgh" : "");
    const SegmentFacts f = segment_facts(followed, std::span(&whole, 1))[0];
    const std::vector<std::string> words = normalized_words(text);
    std::string joined, shapes;
    for (const std::string& w : words) {
      joined += (joined.empty() ? "" : " ") + w;
      shapes += (shapes.empty() ? "" : " ") + word_shape(w);
    }
    EXPECT_EQ(f.word_count, words.size()) << text;
    if (ascii) EXPECT_EQ(joined, ascii_words_model(text)) << text;
    EXPECT_EQ(f.digit, std::any_of(text.begin(), text.end(), [](char c) {
                return c >= '0' && c <= '9';
              })) << text;
    EXPECT_EQ(f.capitalised, has_capitalised_words(text)) << text;
    EXPECT_EQ(f.word_hash, words.empty() ? 0 : shingle_hash(joined)) << text;
    EXPECT_EQ(f.shape_hash, words.empty() ? 0 : shingle_hash(shapes)) << text;
  }
}

// Every pair of ASCII characters opening the second and third words: capitalised only when
// the first is A-Z and the second a letter.
TEST(TextWordsTest, CapitalisedWordsOverEveryAsciiPair) {
  auto space = [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  for (int a = 0; a < 0x80; ++a) {
    for (int b = 0; b < 0x80; ++b) {
      if (space(a) || space(b)) continue;
      const std::string word{static_cast<char>(a), static_cast<char>(b)};
      const bool expected =
          a >= 'A' && a <= 'Z' && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'));
      EXPECT_EQ(capitalised("Lead " + word + "x " + word), expected) << a << ' ' << b;
    }
  }
}

// Word ends of every kind at every place in an eight-byte block: each ASCII byte after a
// capitalised second word, which counts only when that byte ends the word and the third word
// ("Cd") follows.
TEST(TextWordsTest, CapitalisedWordsAtEveryWordEnd) {
  for (size_t len = 2; len < 20; ++len) {
    for (int c = 1; c < 0x80; ++c) {
      const bool ends = c == ' ' || (c >= '\t' && c <= '\r');
      const std::string text = "lead Ab" + std::string(len - 2, 'x') + static_cast<char>(c) + "Cd";
      EXPECT_EQ(capitalised(text), ends) << len << ' ' << c;
      // A longer character ends no word either, but is walked past correctly.
      EXPECT_TRUE(capitalised("lead Ab" + std::string(len - 2, 'x') + "\xC3\xA9 Cd"));
    }
  }
}

TEST(TextScoreTest, TermsOfSingleSegments) {
  const TextCrusher engine = make_text_crusher(TextCrusherConfig{});
  constexpr float kPos = 0.2f;  // a single segment sits at both ends
  const struct {
    std::string text;
    SegmentKind kind;
    float expected;
  } cases[] = {
      {"plain words only", SegmentKind::kSentence, kPos},
      {"## Title", SegmentKind::kHeading, kPos + 0.35f * 0.45f},
      {"**bold** start", SegmentKind::kSentence, kPos + 0.35f * 0.45f},
      {"An error occurred", SegmentKind::kSentence, kPos + 0.35f * 0.95f},
      {"FATAL: disk", SegmentKind::kSentence, kPos + 0.35f * 0.95f},
      {"errors are not whole words", SegmentKind::kSentence, kPos},
      {"Note the error", SegmentKind::kSentence, kPos + 0.35f * 0.6f},
      {"## error in title", SegmentKind::kHeading, kPos + 0.35f * 0.95f},
      {"a Warning here", SegmentKind::kSentence, kPos + 0.35f * 0.75f},
      {"the password is weak", SegmentKind::kSentence, kPos},  // security is not consulted
      {"value 42", SegmentKind::kSentence, kPos + 0.1f},
      {"see Alpha Beta", SegmentKind::kSentence, kPos + 0.1f},
      {"Alpha Beta gamma", SegmentKind::kSentence, kPos},  // the first word does not count
      {"see A Beta", SegmentKind::kSentence, kPos},        // one-character word
      {"see \u00C9lan \u00DCber", SegmentKind::kSentence, kPos + 0.1f},
      {"see B- Beta", SegmentKind::kSentence, kPos},  // second character not alphabetic
      {"```\ncode\n```", SegmentKind::kCodeFence, kPos + 0.15f},
      {"```\nError 42 in Alpha Beta\n```", SegmentKind::kCodeFence,
       (((kPos + 0.35f * 0.95f) + 0.1f) + 0.1f) + 0.15f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::vector<Segment> segments = {seg(0, c.text.size(), c.kind)};
    std::vector<float> scores = score_segments(engine, c.text, segments, "");
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_EQ(scores[0], c.expected) << c.text;
  }
}

// The categories from one scan of the whole text against a scan of each segment alone, over
// texts dense with keywords next to word bytes, white space and other segments; also over
// segments that touch, overlap or run backwards, which must each be scanned alone. Both with
// the built-in lists, scanned for primary and warning words at once, and with a primary word
// that starts with a warning word, where the two lists are scanned one after the other.
TEST(TextScoreTest, KeywordCategoriesMatchTheScanOfEachSegment) {
  KeywordRegistry overlapping = default_keyword_registry();
  overlapping.error.push_back("warner");
  const KeywordDetector merged = build_keyword_detector(default_keyword_registry());
  const KeywordDetector apart = build_keyword_detector(overlapping);
  ASSERT_NE(merged.primary_and_warning_automaton(), nullptr);
  ASSERT_EQ(apart.primary_and_warning_automaton(), nullptr);
  for (const KeywordDetector* each : {&merged, &apart}) {
  const KeywordDetector& detector = *each;
  std::vector<std::string> atoms = {" ", " ", "\n", "\n\n", ".", "x", "_", "9", "-", "\xC3\xA9",
                                    "# ", "- ", "```", "> ", "\t", "**", "warner", "Warnings"};
  const KeywordRegistry& registry = detector.registry();
  for (const auto* list : {&registry.error, &registry.warning, &registry.importance}) {
    for (size_t i = 0; i < list->size(); i += 2) atoms.push_back((*list)[i]);
  }
  atoms.push_back("ERROR");
  atoms.push_back("Warning");
  auto reference = [&](std::string_view text, const Segment& s) {
    const std::string_view one = text.substr(s.start, s.end - s.start);
    KeywordCategory c = first_keyword_category(detector.primary_automaton(), one);
    if (c == KeywordCategory::kNone) c = first_keyword_category(detector.warning_automaton(), one);
    if (c == KeywordCategory::kNone && has_markdown_prefix(one, registry.markdown_prefixes)) {
      c = KeywordCategory::kMarkdown;
    }
    return c;
  };
  std::mt19937 rng(5);
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    const size_t count = 1 + rng() % 60;
    for (size_t i = 0; i < count; ++i) text += atoms[rng() % atoms.size()];
    std::vector<Segment> cut = segment_text(text);
    // Spans in order that touch or leave gaps anywhere, keywords cut by their bounds.
    std::set<size_t> points;
    for (size_t i = 0; i < 12; ++i) points.insert(rng() % (text.size() + 1));
    std::vector<Segment> touching;
    for (auto it = points.begin(); it != points.end() && std::next(it) != points.end(); ++it) {
      if (rng() % 4 != 0) touching.push_back(seg(*it, *std::next(it)));
    }
    // And spans that overlap or run backwards.
    std::vector<Segment> loose;
    for (size_t i = 0; i < 6; ++i) {
      const size_t a = rng() % text.size();
      loose.push_back(seg(a, a + 1 + rng() % (text.size() - a)));
    }
    for (const std::vector<Segment>* segments : {&cut, &touching, &loose}) {
      const std::vector<KeywordCategory> got = keyword_categories(detector, text, *segments);
      ASSERT_EQ(got.size(), segments->size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], reference(text, (*segments)[i])) << text << " #" << i;
      }
    }
  }
  // A match of the whole text that runs out of a segment hides one that the next segment's
  // own scan meets; a word byte just before a segment is outside it.
  const struct {
    std::string text;
    std::vector<KeywordCategory> want;
  } cases[] = {
      {"xxxx", {KeywordCategory::kNone, KeywordCategory::kImportance}},
      {"axxx", {KeywordCategory::kNone, KeywordCategory::kImportance}},
  };
  for (const auto& c : cases) {
    const std::vector<Segment> two = {seg(0, 1), seg(1, 4)};
    EXPECT_EQ(keyword_categories(detector, c.text, two), c.want) << c.text;
  }
  }
}

// One scan serves both lists only when every word is letters, digits and "_" and no word of
// one list starts with a word of the other (in any case).
TEST(TextScoreTest, PrimaryAndWarningMergeOnlyWhereNoMatchCanHideAnother) {
  const struct {
    std::vector<std::string> error;
    std::vector<std::string> warning;
    bool merged;
  } cases[] = {
      {{"error", "fail"}, {"warn", "warning"}, true},
      {{"error", "WARNed"}, {"warn"}, false},
      {{"error"}, {"Err"}, false},
      {{"error"}, {"error"}, false},
      {{"error-x"}, {"warn"}, false},
      {{"error"}, {"wa rn"}, false},
      {{"err_9"}, {"warn"}, true},
  };
  for (const auto& c : cases) {
    KeywordRegistry registry = default_keyword_registry();
    registry.error = c.error;
    registry.warning = c.warning;
    EXPECT_EQ(build_keyword_detector(registry).primary_and_warning_automaton() != nullptr,
              c.merged)
        << c.error[0] << " " << c.warning[0];
  }
}

TEST(TextScoreTest, PositionTermFallsToZeroInTheMiddle) {
  const TextCrusher engine = make_text_crusher(TextCrusherConfig{});
  const std::string text = "plain words here. more plain words? last plain words!";
  std::vector<Segment> segments = {seg(0, 17), seg(18, 36), seg(37, text.size())};
  EXPECT_EQ(score_segments(engine, text, segments, ""), (std::vector<float>{0.2f, 0.0f, 0.2f}));
}

TEST(TextScoreTest, Bm25TermAgainstTheScorer) {
  const TextCrusher engine = make_text_crusher(TextCrusherConfig{});
  const std::string text =
      "the cache misses often. plain words here. cache cache policy tuning. nothing else.";
  std::vector<Segment> segments = {seg(0, 23), seg(24, 41), seg(42, 68), seg(69, text.size())};
  std::vector<std::string_view> items;
  for (const Segment& s : segments)
    items.push_back(std::string_view(text).substr(s.start, s.end - s.start));
  const std::string context = "cache policy";
  std::vector<RelevanceScore> bm25 = engine.bm25.score_batch(items, context);
  std::vector<float> plain = score_segments(engine, text, segments, "");
  std::vector<float> scored = score_segments(engine, text, segments, context);
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(scored[i], static_cast<float>(bm25[i].score) * 0.4f + plain[i]) << i;
  }
  EXPECT_GT(scored[2], plain[2]);
  // A blank context (Unicode white space only) leaves BM25 out.
  EXPECT_EQ(score_segments(engine, text, segments, " \t\u3000\n"), plain);
}

TEST(TextScoreTest, CappedAtOne) {
  const TextCrusher engine = make_text_crusher(TextCrusherConfig{});
  const std::string text = "```\nError 42 in Alpha Beta overloaded\n```";
  std::vector<Segment> segments = {seg(0, text.size(), SegmentKind::kCodeFence)};
  EXPECT_EQ(score_segments(engine, text, segments, "error overloaded alpha beta"),
            std::vector<float>{1.0f});
}

TEST(TextMandatoryTest, PositionsHeadingsAndProtectedSegments) {
  const std::string text = "One. Two. Three. Four. Five. Six.";
  std::vector<Segment> segments = segment_text(text);
  ASSERT_EQ(segments.size(), 6u);
  segments[2].kind = SegmentKind::kHeading;
  segments[3].is_protected = true;
  TextCrusherConfig config = bare_config();
  config.always_keep_first = 1;
  config.always_keep_last = 1;
  MandatoryKeeps keeps = mandatory_segments(config, text, segments);
  EXPECT_EQ(keeps.mandatory, (std::vector<bool>{true, false, true, true, false, true}));
  EXPECT_EQ(keeps.count, 4u);
  EXPECT_EQ(keeps.secret, 0u);

  config.always_keep_last = std::numeric_limits<size_t>::max();  // more than n: all of them
  EXPECT_EQ(mandatory_segments(config, text, segments).count, 6u);
}

TEST(TextMandatoryTest, SecretRailKeepsCredentialLookalikes) {
  const std::string text =
      "Plain words. Key AKIAIOSFODNN7EXAMPLE here. More words. Token "
      "ghp_abcdefghijklmnopqrstuvwxyz0123 here. Last words.";
  std::vector<Segment> segments = segment_text(text);
  ASSERT_EQ(segments.size(), 5u);
  TextCrusherConfig config = bare_config();
  config.secret_keep_rail = true;
  config.always_keep_first = 2;  // the first key is mandatory already: not a secret keep
  MandatoryKeeps keeps = mandatory_segments(config, text, segments);
  EXPECT_EQ(keeps.mandatory, (std::vector<bool>{true, true, false, true, false}));
  EXPECT_EQ(keeps.count, 3u);
  EXPECT_EQ(keeps.secret, 1u);
  config.secret_keep_rail = false;
  EXPECT_EQ(mandatory_segments(config, text, segments).count, 2u);
}

// The plan taken a stretch at a time equals each step run over the whole list, on texts long
// enough for many stretches (and on short ones, where the near-duplicate test runs), with
// keywords, repeats, credentials and long base64 runs that fall across the stretches' bounds,
// characters past ASCII, and segments cut anywhere (in order, with gaps) as well as by the
// segmenter.
TEST(TextPlanTest, StretchesEqualTheWholeList) {
  TextCrusherConfig config = TextCrusherConfig{};
  config.always_keep_first = 3;
  config.always_keep_last = 3;
  const std::vector<std::string> atoms = {"Plain words here",
                                          " ",
                                          " ",
                                          ". ",
                                          ".\n",
                                          "\n\n",
                                          "## Heading ",
                                          "- item ",
                                          "error",
                                          "Warning",
                                          "timeout",
                                          "TODO",
                                          "\xC3\xA9t\xC3\xA9 ",
                                          "12345",
                                          "AKIAIOSFODNN7EXAMPLE",
                                          "ghp_abcdefghijklmnopqrstuvwxyz0123",
                                          "sk-",
                                          "eyJ",
                                          "KJ_-",
                                          std::string(40, 'q') + "Z9",
                                          "aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC2eF4hJ6kM8nP0rS2uV4xY6",
                                          "\n```\ncode line\n```\n",
                                          "User_42 release v2.3.4"};
  std::mt19937 rng(23);
  for (int round = 0; round < 6; ++round) {
    // Odd rounds: short texts with the near-duplicate test on every segment.
    config.max_pairwise_dedup_segments = round % 2 ? SIZE_MAX : 2000;
    const TextCrusher engine = make_text_crusher(config);
    std::string text;
    while (text.size() < (round % 2 ? 24 * 1024 : 700 * 1024)) {
      text += atoms[rng() % atoms.size()];
    }
    std::vector<Segment> cut = segment_text(text);
    std::vector<Segment> spans;
    for (size_t a = rng() % 50; a < text.size();) {
      const size_t len = 1 + rng() % 300;
      if (a + len > text.size()) break;
      spans.push_back(seg(a, a + len));
      a += len + rng() % 3;
    }
    for (const std::vector<Segment>* segments : {&cut, &spans}) {
      for (const std::string_view context : {"timeout error", "", "k release 12345"}) {
        const SegmentPlan plan = plan_segments(engine, text, *segments, context);
        EXPECT_EQ(plan.scores, score_segments(engine, text, *segments, context));
        const MandatoryKeeps whole = mandatory_segments(config, text, *segments);
        EXPECT_EQ(plan.keeps.mandatory, whole.mandatory);
        EXPECT_EQ(plan.keeps.count, whole.count);
        EXPECT_EQ(plan.keeps.secret, whole.secret);
        const DuplicateDrops drops = drop_duplicates(config, text, *segments, whole.mandatory);
        EXPECT_EQ(plan.drops.dropped, drops.dropped);
        EXPECT_EQ(plan.drops.count, drops.count);
        if (segments == &cut) EXPECT_GT(drops.count, 0u);
        EXPECT_GT(whole.secret, 0u);
      }
    }
  }
}

TEST(TextDedupTest, ExactRepeats) {
  const TextCrusherConfig config = bare_config();
  const struct {
    const char* name;
    std::string text;
    std::vector<uint64_t> dropped;
  } cases[] = {
      {"verbatim", "Cats sleep a lot. Dogs bark. Cats sleep a lot.", {2}},
      {"numbers differ", "Build 17 passed on May 3. Dogs bark. Build 18 passed on May 24.", {2}},
      {"wordless segments take no part", "Cats sleep. --- ... Dogs bark. --- ...", {}},
      {"three copies", "Dogs bark. Dogs bark. Dogs bark.", {1, 2}},
  };
  for (const auto& c : cases) {
    DuplicateDrops d = dedup(config, c.text);
    EXPECT_EQ(dropped_ordinals(d), c.dropped) << c.name;
    EXPECT_EQ(d.count, c.dropped.size()) << c.name;
  }
  // Sentences differing only in case and punctuation.
  const std::string text = "Cats sleep, a lot! CATS SLEEP A LOT?";
  std::vector<Segment> segments = {seg(0, 18), seg(19, text.size())};
  EXPECT_EQ(drop_duplicates(config, text, segments, {false, false}).count, 1u);
}

TEST(TextDedupTest, NearRepeatsAtTheThreshold) {
  const TextCrusherConfig config = bare_config();  // shingle 4, threshold 0.9
  const struct {
    const char* name;
    std::string text;
    std::vector<uint64_t> dropped;
  } cases[] = {
      // 19 windows each, 18 shared: J = 18/20, exactly the threshold.
      {"22 words", phonetic(22) + " " + phonetic(22, {{21, "zulu"}}), {1}},
      // 18 windows each, 17 shared: J = 17/19.
      {"21 words", phonetic(21) + " " + phonetic(21, {{20, "zulu"}}), {}},
      {"three words never compared", "Alpha bravo charlie. Alpha bravo delta.", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dropped_ordinals(dedup(config, c.text)), c.dropped) << c.name;
  }
}

TEST(TextDedupTest, ThresholdsOutsideTheUnitRange) {
  TextCrusherConfig config = bare_config();
  const std::string text =
      "Cats sleep all day long. Dogs bark at the mailman. Fish swim in circles.";
  config.dedup_threshold = 0.0;  // any stored set is near
  EXPECT_EQ(dropped_ordinals(dedup(config, text)), (std::vector<uint64_t>{1, 2}));
  config.dedup_threshold = -1.0;
  EXPECT_EQ(dropped_ordinals(dedup(config, text)), (std::vector<uint64_t>{1, 2}));
  config.dedup_threshold = std::numeric_limits<double>::quiet_NaN();  // none is
  EXPECT_EQ(dropped_ordinals(dedup(config, phonetic(22) + " " + phonetic(22, {{21, "zulu"}}))),
            std::vector<uint64_t>{});
  config.dedup_threshold = 1.0;  // only equal sets, which the exact test has caught already
  EXPECT_EQ(dropped_ordinals(dedup(config, phonetic(22) + " " + phonetic(22, {{21, "zulu"}}))),
            std::vector<uint64_t>{});
}

TEST(TextDedupTest, MandatorySegmentsAreNeverDroppedButCount) {
  const TextCrusherConfig config = bare_config();
  const std::string text = phonetic(22) + " " + phonetic(22, {{21, "zulu"}}) + " " + phonetic(22) +
                           " " + phonetic(22, {{0, "Yankee"}});
  // 0 is mandatory and stored; 1 is near 0; 2 repeats 0 exactly but is mandatory; 3 is near 0.
  DuplicateDrops d = dedup(config, text, {true, false, true, false});
  EXPECT_EQ(dropped_ordinals(d), (std::vector<uint64_t>{1, 3}));
}

TEST(TextDedupTest, HeadingsAreKeptButTheirWordsCount) {
  const std::string text = "# Cats sleep\n\nDogs bark.\n\n# Cats sleep\n\nCats sleep.";
  std::vector<Segment> segments = segment_text(text);
  ASSERT_EQ(segments.size(), 4u);
  MandatoryKeeps keeps = mandatory_segments(bare_config(), text, segments);
  EXPECT_EQ(keeps.mandatory, (std::vector<bool>{true, false, true, false}));
  DuplicateDrops d = drop_duplicates(bare_config(), text, segments, keeps.mandatory);
  EXPECT_EQ(dropped_ordinals(d), std::vector<uint64_t>{3});
}

TEST(TextDedupTest, DriftingCopiesAreComparedWithStoredSetsOnly) {
  TextCrusherConfig config = bare_config();
  config.dedup_threshold = 0.85;
  const std::string a = phonetic(22);
  const std::string b = phonetic(22, {{21, "zulu"}});                 // near a: 18/20
  const std::string c = phonetic(22, {{21, "zulu"}, {0, "Yankee"}});  // near b only: 17/21 to a
  DuplicateDrops d = dedup(config, a + " " + b + " " + c + " " + b);
  // b dropped; c is near only to the dropped b, so it stays; the second b is an exact repeat.
  EXPECT_EQ(dropped_ordinals(d), (std::vector<uint64_t>{1, 3}));
}

TEST(TextDedupTest, PairwiseLimitSwitchesOffOnlyTheNearTest) {
  TextCrusherConfig config = bare_config();
  const std::string text = phonetic(22) + " " + phonetic(22, {{21, "zulu"}}) + " " + phonetic(22);
  EXPECT_EQ(dropped_ordinals(dedup(config, text)), (std::vector<uint64_t>{1, 2}));
  config.max_pairwise_dedup_segments = 2;
  EXPECT_EQ(dropped_ordinals(dedup(config, text)), (std::vector<uint64_t>{2}));
  config.max_pairwise_dedup_segments = 3;
  EXPECT_EQ(dropped_ordinals(dedup(config, text)), (std::vector<uint64_t>{1, 2}));
}

TEST(TextDedupTest, LongWindowsFindTheSameRepeats) {
  // Windows longer than the direct-hashing limit take the rolling fingerprint.
  std::string words, changed;
  for (int i = 0; i < 80; ++i) {
    std::string w = "w";
    for (int v = i; v; v /= 26) w += static_cast<char>('a' + v % 26);
    words += (i ? " " : "") + w;
    changed += (i ? " " : "") + (i == 79 ? std::string("omega") : w);
  }
  TextCrusherConfig config = bare_config();
  config.shingle_size = 70;
  const std::string text = "Start " + words + ". Start " + changed + ". Start " + words + " x.";
  // 81 words, 12 windows: the second sentence shares 11 with the first (J = 11/13), the third
  // shares all 12 and adds one (J = 12/13).
  config.dedup_threshold = 11.0 / 13.0;
  EXPECT_EQ(dropped_ordinals(dedup(config, text)), (std::vector<uint64_t>{1, 2}));
  config.dedup_threshold = 0.85;
  EXPECT_EQ(dropped_ordinals(dedup(config, text)), (std::vector<uint64_t>{2}));
}

// The repeat test as a plain pairwise model: sets of joined windows compared in list order.
std::vector<uint64_t> model_drops(const TextCrusherConfig& config, const std::string& text,
                                  const std::vector<Segment>& segments,
                                  const std::vector<bool>& mandatory) {
  std::set<std::string> seen_words, seen_shapes;
  std::vector<std::set<std::string>> stored;
  std::vector<uint64_t> dropped;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::vector<std::string> words = normalized_words(
        std::string_view(text).substr(segments[i].start, segments[i].end - segments[i].start));
    if (words.empty()) continue;
    std::vector<std::string> shapes;
    std::string joined_words, joined_shapes;
    for (const std::string& w : words) {
      shapes.push_back(word_shape(w));
      joined_words += (joined_words.empty() ? "" : " ") + w;
      joined_shapes += (joined_shapes.empty() ? "" : " ") + shapes.back();
    }
    bool a = !seen_words.insert(joined_words).second;
    bool b = !seen_shapes.insert(joined_shapes).second;
    if (a || b) {
      if (!mandatory[i]) dropped.push_back(i);
      continue;
    }
    if (words.size() < config.shingle_size) continue;
    std::set<std::string> set;
    for (size_t k = 0; k + config.shingle_size <= shapes.size(); ++k) {
      std::string window;
      for (size_t m = 0; m < config.shingle_size; ++m) window += (m ? " " : "") + shapes[k + m];
      set.insert(window);
    }
    bool near = false;
    for (size_t s = 0; s < stored.size() && !mandatory[i] && !near; ++s) {
      double x = static_cast<double>(set.size()), y = static_cast<double>(stored[s].size());
      if (std::min(x, y) / std::max(x, y) < config.dedup_threshold) continue;
      double common = 0;
      for (const std::string& w : set) common += stored[s].count(w);
      near = common / (x + y - common) >= config.dedup_threshold;
    }
    if (near) {
      dropped.push_back(i);
    } else {
      stored.push_back(std::move(set));
    }
  }
  return dropped;
}

TEST(TextDedupTest, AgreesWithPairwiseModelOnRandomTexts) {
  std::mt19937 rng(5);
  const char* const vocab[] = {"Ant", "bee", "cat", "dog", "eel", "7", "12", "fox"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int sentences = 2 + static_cast<int>(rng() % 30);
    for (int k = 0; k < sentences; ++k) {
      const int words = 1 + static_cast<int>(rng() % 9);
      text += "Go";
      for (int w = 0; w < words; ++w) text += std::string(" ") + vocab[rng() % 8];
      text += ". ";
    }
    std::vector<Segment> segments = segment_text(text);
    std::vector<bool> mandatory(segments.size());
    for (size_t k = 0; k < segments.size(); ++k) mandatory[k] = rng() % 5 == 0;
    TextCrusherConfig config = bare_config();
    config.shingle_size = 1 + rng() % 4;
    config.dedup_threshold = 0.3 + 0.1 * static_cast<double>(rng() % 7);
    EXPECT_EQ(dropped_ordinals(drop_duplicates(config, text, segments, mandatory)),
              model_drops(config, text, segments, mandatory))
        << text;
  }
}

TEST(TextDedupTest, ZeroShingleSizeFailsAtTheNearTestOnly) {
  TextCrusherConfig config = bare_config();
  config.shingle_size = 0;
  try {
    dedup(config, "Cats sleep. Dogs bark.");
    FAIL() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "window size must be non-zero");
  }
  EXPECT_EQ(dedup(config, "--- ... !!!").count, 0u);  // no words: never reaches the test
  config.max_pairwise_dedup_segments = 0;             // near test off
  EXPECT_EQ(dedup(config, "Cats sleep. Cats sleep.").count, 1u);
}

TEST(TextBudgetTest, Selection) {
  // Ten segments of 10 bytes each, one byte apart; L = 100.
  std::vector<Segment> segments;
  for (uint64_t i = 0; i < 10; ++i) segments.push_back(seg(i * 11, i * 11 + 10));
  segments[4].end = segments[4].start + 40;  // a long one
  const std::vector<float> scores = {0.1f, 0.2f, 0.3f, 0.3f, 0.9f, 0.5f, 0.3f, 0.0f, 0.0f, 0.6f};
  const std::vector<bool> none(10, false);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    double target_ratio;
    double bias;
    size_t min_kept;
    std::vector<bool> mandatory;
    std::vector<bool> dropped;
    std::vector<uint64_t> kept;
  } cases[] = {
      // Budget 35: 4 (40 bytes) does not fit; 9, 5, then 2 and 3 tie: 2 first.
      {"best that fit", 0.35, 1.0, 0, none, none, {2, 5, 9}},
      {"budget rounds up", 0.3999999, 1.0, 0, none, none, {4}},  // ceil(39.99999) = 40
      {"bias scales", 0.35, 2.0, 0, none, none, {2, 4, 5, 9}},
      {"bias zero keeps the floor", 0.35, 0.0, 2, none, none, {4, 9}},
      {"negative bias", 0.35, -1.0, 0, none, none, {}},
      {"NaN bias", 0.35, nan, 1, none, none, {4}},
      {"NaN ratio", nan, 1.0, 0, none, none, {}},
      {"huge budget", 1e300, 1e300, 0, none, none, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"mandatory over budget",
       0.1,
       1.0,
       3,
       {true, true, true, false, false, false, false, false, false, false},
       none,
       {0, 1, 2}},
      {"mandatory below the floor",
       0.1,
       1.0,
       4,
       {true, true, true, false, false, false, false, false, false, false},
       none,
       {0, 1, 2, 4}},
      {"dropped are never candidates",
       0.35,
       1.0,
       0,
       none,
       {false, false, false, false, false, false, false, false, false, true},
       {2, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextCrusherConfig config = bare_config();
    config.target_ratio = c.target_ratio;
    config.min_kept_segments = c.min_kept;
    EXPECT_EQ(select_within_budget(config, c.bias, 100, segments, scores, c.mandatory, c.dropped),
              c.kept)
        << c.name;
  }
}

TEST(TextBudgetTest, TotalOrderOfScores) {
  std::vector<Segment> segments;
  for (uint64_t i = 0; i < 4; ++i) segments.push_back(seg(i * 2, i * 2 + 1));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Positive NaN sorts above every number, -0.0 below +0.0.
  const std::vector<float> scores = {-0.0f, nan, 0.0f, 0.5f};
  TextCrusherConfig config = bare_config();
  config.min_kept_segments = 0;
  const std::vector<bool> none(4, false);
  config.target_ratio = 1.0 / 8.0;
  EXPECT_EQ(select_within_budget(config, 1.0, 8, segments, scores, none, none),
            std::vector<uint64_t>{1});
  config.target_ratio = 2.0 / 8.0;
  EXPECT_EQ(select_within_budget(config, 1.0, 8, segments, scores, none, none),
            (std::vector<uint64_t>{1, 3}));
  config.target_ratio = 3.0 / 8.0;
  EXPECT_EQ(select_within_budget(config, 1.0, 8, segments, scores, none, none),
            (std::vector<uint64_t>{1, 2, 3}));
}

// Long candidate lists against the plain greedy fill: best score first (IEEE total order),
// ties in text order, each taken while it fits or the floor is not reached.
TEST(TextBudgetTest, LongListsMatchTheGreedyFill) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pool[] = {0.0f, -0.0f, 0.25f, 0.5f, 1.0f, 0.3f, 1e-30f, -1.0f, nan, 0.7f};
  std::mt19937 rng(9);
  for (const size_t n : {5u, 255u, 256u, 3000u, 70000u}) {
    std::vector<Segment> segments;
    std::vector<float> scores;
    std::vector<bool> mandatory(n), dropped(n);
    size_t at = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const size_t len = 1 + rng() % 40;
      segments.push_back(seg(at, at + len));
      at += len + 1;
      // Few distinct scores, so ties are common; now and then a score of its own.
      scores.push_back(rng() % 4 == 0 ? static_cast<float>(rng() % 100000) / 99991.0f
                                      : pool[rng() % std::size(pool)]);
      mandatory[i] = rng() % 9 == 0;
      dropped[i] = !mandatory[i] && rng() % 7 == 0;
    }
    std::vector<size_t> order;
    for (size_t i = 0; i < n; ++i) {
      if (!mandatory[i] && !dropped[i]) order.push_back(i);
    }
    const auto key = [&](size_t i) {
      const uint32_t bits = std::bit_cast<uint32_t>(scores[i]);
      return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return key(x) > key(y); });
    TextCrusherConfig config = bare_config();
    config.target_ratio = 0.3;
    config.min_kept_segments = n / 3;
    uint64_t used = 0;
    std::vector<bool> keep = mandatory;
    size_t kept_count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (mandatory[i]) {
        used += segments[i].end - segments[i].start;
        ++kept_count;
      }
    }
    const uint64_t budget = static_cast<uint64_t>(std::ceil(at * 0.3));
    for (size_t i : order) {
      const uint64_t len = segments[i].end - segments[i].start;
      if (used + len <= budget || kept_count < config.min_kept_segments) {
        keep[i] = true;
        used += len;
        ++kept_count;
      }
    }
    std::vector<uint64_t> want;
    for (size_t i = 0; i < n; ++i) {
      if (keep[i]) want.push_back(i);
    }
    EXPECT_EQ(select_within_budget(config, 1.0, at, segments, scores, mandatory, dropped), want)
        << n;
  }
}

TEST(TextRenderTest, GapsAndSeparators) {
  const std::string text = "One.\nTwo. Three.\n\nFour.";
  std::vector<Segment> segments = segment_text(text);
  ASSERT_EQ(segments.size(), 4u);
  const struct {
    std::vector<uint64_t> kept;
    std::string out;
  } cases[] = {
      {{0, 1, 2, 3}, text},
      {{0, 3}, "One.\n[...]\nFour."},
      {{1, 2}, "[...]\nTwo. Three.\n[...]"},
      {{0}, "One.\n[...]"},
      {{3}, "[...]\nFour."},
      {{0, 2}, "One.\n[...]\nThree.\n[...]"},
      {{2, 3}, "[...]\nThree.\n\nFour."},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.kept));
    EXPECT_EQ(render_kept(text, segments, c.kept), c.out);
  }
}

}  // namespace
}  // namespace wisp::text
