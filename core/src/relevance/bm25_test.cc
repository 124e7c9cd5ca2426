#include "relevance/bm25.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relevance/hybrid_scorer.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp {
namespace {

using Tokens = std::vector<std::string>;

TEST(Bm25TokenizeTest, Table) {
  const struct {
    std::string text;
    Tokens tokens;
  } cases[] = {
      {"", {}},
      {"Database Error 5001", {"database", "error", "5001"}},
      {"id 123e4567-E89B-12d3-a456-426614174000 end",
       {"id", "123e4567-e89b-12d3-a456-426614174000", "end"}},
      {"item42 123 caf\xC3\xA9", {"item42", "123", "caf"}},
      {"a-b_c d", {"a", "b_c", "d"}},
      {"12345abc", {"12345abc"}},                              // no word boundary: third form
      {"x12345", {"x12345"}},
      {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4 ok", {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", "ok"}},  // Nd
      {"\xD9\xA1\xD9\xA2\xD9\xA3", {}},                        // three non-ASCII digits
      {"12\xD9\xA3\xD9\xA4", {"12\xD9\xA3\xD9\xA4"}},          // mixed digits, one run
      {"\xC3\xA9" "1234", {"1234"}},                           // é is a word char: \b fails
      {"1234\xCC\x81", {"1234"}},                              // a mark follows: \b fails
      {"\xE2\x84\xAA" "ELVIN", {"kelvin"}},                    // Kelvin sign lower-cases to k
      {"\xC4\xB0" "stanbul", {"i", "stanbul"}},                // İ -> i + U+0307
      {"123e4567-e89b-12d3-a456-4266141740001", {"123e4567-e89b-12d3-a456-426614174000", "1"}},
      {"\x80" "1234\xFF", {"1234"}},                           // bad bytes are not word chars
  };
  for (const auto& c : cases) EXPECT_EQ(bm25_tokenize(c.text), c.tokens) << c.text;
}

TEST(Bm25ScorerTest, WorkedExample) {
  const Bm25Scorer bm25;
  const RelevanceScore r = bm25.score("error in database 5001", "Database Error 5001");
  EXPECT_EQ(r.matched_terms, (Tokens{"5001", "database", "error"}));
  EXPECT_EQ(r.reason, "BM25: matched 3 terms (5001, database, error)");

  const RelevanceScore t = bm25.score("timeout", "timeout");
  const double k1 = 1.5, ln2 = 0.6931471805599453;
  const double norm = ((1.0 * 0.75) / 1.0 + (1 - 0.75)) * k1;
  EXPECT_EQ(norm, 1.5);
  EXPECT_EQ(t.score, (((k1 + 1) * 1.0 * ln2) / (1.0 + norm)) / 10.0);
  EXPECT_NEAR(t.score, 0.0693, 1e-4);
  EXPECT_EQ(t.reason, "BM25: matched 'timeout'");
  EXPECT_EQ(t.matched_terms, Tokens{"timeout"});

  const HybridScorer hybrid;
  const RelevanceScore h = hybrid.score("timeout", "timeout");
  EXPECT_EQ(h.score, 0.3);
  EXPECT_EQ(h.reason, "Hybrid (BM25 only, boosted): BM25: matched 'timeout'");
}

TEST(Bm25ScorerTest, LongTermBonusIsAddedOnce) {
  const Bm25Scorer bm25;
  const RelevanceScore one = bm25.score("database", "database");
  const RelevanceScore two = bm25.score("database databases", "database databases");
  const RelevanceScore short_terms = bm25.score("data base", "data base");
  EXPECT_NEAR(one.score, 0.0693147 + 0.3, 1e-6);
  // Two long terms: twice the raw score, one bonus.
  EXPECT_NEAR(two.score, short_terms.score + 0.3, 1e-12);
  EXPECT_LT(two.score, 0.5);
}

std::string letters(int n, char sep) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += sep;
    s += static_cast<char>('a' + i);
  }
  return s;
}

TEST(Bm25ScorerTest, ReasonsByNumberOfMatches) {
  const Bm25Scorer bm25;
  const struct {
    int n;
    std::string single_reason;
    size_t single_kept;
    std::string batch_reason;
    size_t batch_kept;
  } cases[] = {
      {1, "BM25: matched 'a'", 1, "BM25: 1 terms", 1},
      {3, "BM25: matched 3 terms (a, b, c)", 3, "BM25: 3 terms", 3},
      {5, "BM25: matched 5 terms (a, b, c...)", 5, "BM25: 5 terms", 5},
      {12, "BM25: matched 12 terms (a, b, c...)", 10, "BM25: 12 terms", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    const std::string text = letters(c.n, ' ');
    const RelevanceScore s = bm25.score(text, text);
    EXPECT_EQ(s.reason, c.single_reason);
    EXPECT_EQ(s.matched_terms.size(), c.single_kept);
    const std::vector<std::string_view> items = {text, "zzz"};
    const auto batch = bm25.score_batch(items, text);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].reason, c.batch_reason);
    EXPECT_EQ(batch[0].matched_terms.size(), c.batch_kept);
    EXPECT_EQ(batch[0].matched_terms.front(), "a");
    EXPECT_EQ(batch[1].reason, "BM25: no matches");
    EXPECT_EQ(batch[1].score, 0.0);
  }
}

TEST(Bm25ScorerTest, BatchUsesAverageLength) {
  const Bm25Scorer bm25;
  const std::vector<std::string_view> items = {"error here", "error", "x y z w v u"};
  const auto r = bm25.score_batch(items, "error");
  // avgdl = 9 / 3 = 3; item 0 has dl = 2.
  const double k1 = 1.5, b = 0.75, ln2 = 0.6931471805599453;
  const double norm0 = ((2.0 * b) / 3.0 + (1 - b)) * k1;
  EXPECT_EQ(r[0].score, (1.0 * (((k1 + 1) * 1.0 * ln2) / (1.0 + norm0))) / 10.0);
  EXPECT_GT(r[1].score, r[0].score);  // shorter than average scores higher
  EXPECT_EQ(r[0].reason, "BM25: 1 terms");
  EXPECT_EQ(r[2].reason, "BM25: no matches");
}

TEST(Bm25ScorerTest, ScoreValuesAreTheBatchScores) {
  const Bm25Scorer bm25;
  const Bm25Scorer raw(1.2, 0.5, 4.0, false);
  const std::vector<std::string_view> items = {
      "Error here: TIMEOUT_9 after 12345 ms", "", "  ", "error error error",
      "550e8400-e29b-41d4-a716-446655440000 deployment_configuration",
      "\xCE\xA3\xCE\xA3 \xE2\x84\xAA timeout \xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4 \xFF error",
      "nothing in common"};
  for (const std::string_view context :
       {"error timeout", "", " ... ", "deployment_configuration 12345", "k \xD9\xA1\xD9\xA2"}) {
    for (const Bm25Scorer* scorer : {&bm25, &raw}) {
      const auto batch = scorer->score_batch(items, context);
      const std::vector<double> values = scorer->score_values(items, context);
      ASSERT_EQ(values.size(), items.size());
      for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(values[i], batch[i].score) << i;
    }
  }
  EXPECT_TRUE(bm25.score_values(std::span<const std::string_view>(), "a").empty());
}

// An item without a query-term hit scores as an empty one, whatever its length, and its
// length still counts in the average that the other items are scored against.
TEST(Bm25ScorerTest, ItemsWithoutHitsScoreAsEmptyItems) {
  const std::vector<std::string_view> items = {"error here", "x y z w v u t s", "", "timeout"};
  struct Case {
    Bm25Scorer scorer;
    double no_hit;  // the score of an item without a hit
  };
  const Case cases[] = {
      {Bm25Scorer(), 0.0},
      {Bm25Scorer(1.2, 0.5, 4.0, false), 0.0},
      {Bm25Scorer(1.5, 0.75, 0.0, true), 1.0},  // 0 / 0 normalises to the top of the range
  };
  for (const Case& c : cases) {
    std::vector<size_t> matched;
    const std::vector<double> got = c.scorer.score_values(items, "error timeout", &matched);
    EXPECT_EQ(got[1], c.no_hit);
    EXPECT_EQ(got[2], c.no_hit);
    EXPECT_EQ(matched, (std::vector<size_t>{1, 0, 0, 1}));
    const auto batch = c.scorer.score_batch(items, "error timeout");
    EXPECT_EQ(batch[1].score, c.no_hit);
    EXPECT_TRUE(batch[1].matched_terms.empty());
    EXPECT_EQ(batch[3].matched_terms, (std::vector<std::string>{"timeout"}));
  }
  // avgdl = 11 / 4 over all four items; item 0 has dl = 2.
  const double k1 = 1.5, b = 0.75, ln2 = 0.6931471805599453;
  const double norm0 = ((2.0 * b) / (11.0 / 4.0) + (1 - b)) * k1;
  EXPECT_EQ(Bm25Scorer().score_values(items, "error")[0],
            (1.0 * (((k1 + 1) * 1.0 * ln2) / (1.0 + norm0))) / 10.0);
}

// Items handed to a batch in pieces score as the whole list at once: the average length and
// every item's hits span the pieces. Pieces of every size, empty ones included, and the
// matched-term counts as well.
TEST(Bm25ScorerTest, BatchInPiecesEqualsTheWholeList) {
  const Bm25Scorer bm25;
  const std::vector<std::string_view> atoms = {"error",
                                               "Timeout",
                                               "x",
                                               "12345",
                                               "550e8400-e29b-41d4-a716-446655440000",
                                               " ",
                                               ". ",
                                               "deployment_configuration",
                                               "\xCE\xA3\xE2\x84\xAA",
                                               "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4"};
  std::mt19937 rng(16);
  std::vector<std::string> texts(200);
  for (std::string& t : texts) {
    for (size_t k = rng() % 12; k > 0; --k) t += std::string(atoms[rng() % atoms.size()]) + " ";
  }
  const std::vector<std::string_view> items(texts.begin(), texts.end());
  for (const std::string_view context : {"error timeout", "", "deployment_configuration 12345 x"}) {
    std::vector<size_t> whole_matched;
    const std::vector<double> whole = bm25.score_values(items, context, &whole_matched);
    for (const size_t most : {1, 3, 64, 500}) {
      Bm25Batch batch(bm25, context);
      for (size_t a = 0; a < items.size();) {
        const size_t len = std::min<size_t>(rng() % (most + 1), items.size() - a);
        batch.add(std::span(items).subspan(a, len));
        a += len;
      }
      std::vector<size_t> matched;
      EXPECT_EQ(batch.values(&matched), whole) << context << " " << most;
      EXPECT_EQ(matched, whole_matched) << context << " " << most;
    }
  }
}

// ASCII items are tokenised by their own quick paths (one for items without a UUID, one for
// those with one, one for the rest); a '-' or a non-ASCII character after a space adds no
// token, so all paths must give the same scores. Runs of every length across the 64-byte
// blocks of the quick path, digit runs, UUIDs (adjacent, inside runs, in part) and mixed case
// included.
TEST(Bm25ScorerTest, AsciiPathsAgreeWithTheLoweredPath) {
  const Bm25Scorer bm25;
  const std::vector<std::string> atoms = {" ", " ", ".", "_", "Error", "error", "TIMEOUT", "x",
                                          "12345", "123", "Q9", "abcdefghijklmnopqrstuvwxyz0123",
                                          "@", "[", "`", "{", "/", ":", "\x7f", "\t", "-",
                                          "550E8400-e29b-41d4-A716-446655440000",
                                          "550e8400-E29B-41d4-a716-446655440000", "-e29b",
                                          "550E8400"};
  std::mt19937 rng(8);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> plain;
    const size_t items = 1 + rng() % 20;
    for (size_t k = 0; k < items; ++k) {
      std::string item;
      const size_t length = rng() % 50;
      for (size_t i = 0; i < length; ++i) item += atoms[rng() % atoms.size()];
      plain.push_back(item);
    }
    std::vector<std::string> hyphen, accent;
    for (const std::string& item : plain) {
      hyphen.push_back(item + " -");
      accent.push_back(item + " \xC3\xA9");
    }
    auto views = [](const std::vector<std::string>& v) {
      return std::vector<std::string_view>(v.begin(), v.end());
    };
    for (const std::string_view context :
         {"error timeout", "12345 q9 _", "abcdefghijklmnopqrstuvwxyz0123",
          "550e8400-e29b-41d4-a716-446655440000 e29b", "550e8400 446655440000 x error"}) {
      const std::vector<double> want = bm25.score_values(views(accent), context);
      EXPECT_EQ(bm25.score_values(views(plain), context), want);
      EXPECT_EQ(bm25.score_values(views(hyphen), context), want);
    }
  }
}

// Batch scores of random items against scores from the lower-casing tokeniser, over pieces
// that meet in every order: UUIDs (whole, in part, in upper case, beside each other and inside
// runs), digit runs, hyphens, and characters past ASCII that are word characters or not,
// decimal digits of another script, and the two that lower-case into ASCII letters.
// The batch score and matched-term count of each text as the plain lower-casing tokeniser and
// the term score give them: the reference the quick paths are held to.
struct ReferenceScore {
  double score;
  size_t matched;
};
std::vector<ReferenceScore> reference_scores(const Bm25Scorer& bm25,
                                             const std::vector<std::string>& texts,
                                             const std::string& context) {
  const Bm25Query query(context);
  std::vector<std::vector<std::string>> tokens;
  double total = 0;
  for (const std::string& t : texts) {
    tokens.push_back(bm25_tokenize(t));
    total += static_cast<double>(tokens.back().size());
  }
  const double avgdl = total / static_cast<double>(texts.size());
  std::vector<ReferenceScore> out;
  for (const std::vector<std::string>& text_tokens : tokens) {
    const std::vector<std::string_view> doc(text_tokens.begin(), text_tokens.end());
    const Bm25TermScore raw = bm25_term_score(doc, query, bm25.k1, bm25.b, avgdl);
    double expected = std::fmin(raw.score / bm25.max_score, 1.0);
    for (const std::string& t : raw.matched_terms) {
      if (t.size() > 7) {
        expected = std::fmin(expected + 0.3, 1.0);
        break;
      }
    }
    out.push_back({expected, raw.matched_terms.size()});
  }
  return out;
}

TEST(Bm25ScorerTest, RandomBatchScoresEqualTheLowerCasedReference) {
  const std::vector<std::string> atoms = {" ",
                                          " ",
                                          "-",
                                          ".",
                                          "x",
                                          "Error",
                                          "timeout",
                                          "12345",
                                          "123",
                                          "_",
                                          "beef",
                                          "550E8400-e29b-41d4-A716-446655440000",
                                          "550e8400-e29b-41d4-a716-446655440000",
                                          "-e29b",
                                          "550e8400",
                                          "446655440000",
                                          "Z\xC3\xBCrich",
                                          "caf\xC3\xA9",
                                          "\xF0\x9F\x9A\x80",
                                          "\xE6\x9D\xB1\xE4\xBA\xAC",
                                          "\xC3\xA9",
                                          "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4",
                                          "\xE2\x84\xAA",
                                          "\xC4\xB0",
                                          "\xCC\x81",
                                          "\xFF"};
  const Bm25Scorer bm25;
  std::mt19937 rng(31);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> texts(1 + rng() % 12);
    for (std::string& text : texts) {
      // Every fourth round has texts of many words of bits, UUIDs across their edges.
      const size_t atoms_most = round % 4 == 0 ? 150 : 30;
      for (size_t k = rng() % atoms_most; k > 0; --k) text += atoms[rng() % atoms.size()];
    }
    const std::vector<std::string_view> items(texts.begin(), texts.end());
    for (const std::string context :
         {"550e8400-e29b-41d4-a716-446655440000 error", "550e8400 e29b 446655440000 beef x",
          "timeout 12345 z\xC3\xBCrich caf k", "_ 123 error x", "Beef", "\xE2\x84\xAA"}) {
      const std::vector<ReferenceScore> expected = reference_scores(bm25, texts, context);
      std::vector<size_t> matched;
      const std::vector<double> values = bm25.score_values(items, context, &matched);
      for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(values[i], expected[i].score) << "round " << round << " item " << texts[i];
        ASSERT_EQ(matched[i], expected[i].matched) << "round " << round << " item " << texts[i];
      }
    }
  }
}

TEST(Bm25ScorerTest, EmptyContextAndEmptyLists) {
  const Bm25Scorer bm25;
  const HybridScorer hybrid;
  const std::vector<std::string_view> items = {"a", "b c"};
  for (const auto& r : bm25.score_batch(items, "  ... ")) {
    EXPECT_EQ(r.reason, "BM25: empty context");
    EXPECT_TRUE(r.matched_terms.empty());
    EXPECT_EQ(r.score, 0.0);
  }
  const RelevanceScore single = bm25.score("a", "");
  EXPECT_EQ(single.reason, "BM25: no term matches");
  EXPECT_EQ(single.score, 0.0);
  const RelevanceScore boosted = hybrid.score("a", "");
  EXPECT_EQ(boosted.score, 0.0);
  EXPECT_EQ(boosted.reason, "Hybrid (BM25 only, boosted): BM25: no term matches");
  EXPECT_TRUE(bm25.score_batch(std::span<const std::string_view>(), "a").empty());
  EXPECT_TRUE(hybrid.score_batch(std::span<const std::string_view>(), "").empty());
  EXPECT_EQ(hybrid.score_batch(items, "").size(), 2u);
}

TEST(HybridScorerTest, Boosts) {
  const HybridScorer hybrid;
  const std::vector<std::string> items = {"alpha beta", "alpha", "gamma"};
  const RelevanceScorer& scorer = hybrid;
  const auto r = scorer.score_batch(std::span<const std::string>(items), "alpha beta");
  const Bm25Scorer bm25;
  const auto raw = bm25.score_batch(std::vector<std::string_view>{"alpha beta", "alpha", "gamma"},
                                    "alpha beta");
  EXPECT_EQ(r[0].score, std::min(std::max(raw[0].score, 0.3) + 0.2, 1.0));
  EXPECT_EQ(r[1].score, 0.3);
  EXPECT_EQ(r[2].score, 0.0);
  EXPECT_EQ(r[0].reason, "Hybrid (BM25 only, boosted): BM25: 2 terms");
  EXPECT_EQ(r[0].matched_terms, raw[0].matched_terms);
}

// Batch scores against a reference built from the lower-casing tokeniser: items in any case,
// ASCII or not (the Kelvin sign and dotted capital I lower-case into ASCII letters), with
// UUIDs, numbers, long terms and no tokens at all.
TEST(Bm25ScorerTest, BatchScoresEqualTheLowerCasedReference) {
  const std::string long_term(80, 'a');
  const std::string context = "database error 5001 timeout kelvin istanbul a_b_c i " +
                              std::string("123e4567-e89b-12d3-a456-426614174000 ") + long_term;
  const std::vector<std::string> texts = {
      "Database ERROR 5001 in Timeout",
      "TIMEOUT timeout TimeOut tImEoUt",
      "id 123E4567-E89B-12D3-A456-426614174000 x",
      "\xE2\x84\xAA"
      "ELVIN kelvin",
      "\xC4\xB0stanbul ISTANBUL i",
      "A_B_C a_b_c",
      std::string(80, 'A') + " " + long_term,
      "12345ABC 1234 5001",
      "",
      "  ..  ",
      "caf\xC3\xA9 DATABASE",
      // Hyphens without a UUID, and UUIDs among hyphens, inside a run, in upper case.
      "{\"ts\":\"2026-03-01T00:00:00Z\",\"region\":\"eu-west-1\",\"msg\":\"Database-ERROR\"}",
      "--------------------------------------------- timeout-5001-database",
      "x123e4567-e89b-12d3-a456-426614174000 error -123E4567-E89B-12D3-A456-426614174000-",
      "123e4567-e89b-12d3-a456-42661417400 123e4567-e89b-12d3-a456-4266141740000 timeout",
      "2026-03-01 12345678-1234-1234-1234-123456789abc database",
      // Past ASCII: word and non-word characters around digit runs, decimal digits of other
      // scripts, capital sigma, an emoji, bytes that are no character.
      "{\"city\":\"Z\xC3\xBCrich\",\"note\":\"\xF0\x9F\x9A\x80 Timeout 5001\"}",
      "\xC3\xA9" "1234 \xC2\xBD" "1234 1234\xC2\xBD 1234\xC3\xA9 5001\xCC\x81 DATABASE",
      "12\xD9\xA3\xD9\xA4 5001 \xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4 timeout",
      "\xCE\xA3\xCE\xA3 ERROR\xCE\xA3 \xFF" "5001\x80 a_b_c\xC3\xA9",
  };
  const std::vector<std::string_view> items(texts.begin(), texts.end());
  const Bm25Scorer bm25;
  const std::vector<ReferenceScore> expected = reference_scores(bm25, texts, context);
  const std::vector<RelevanceScore> batch = bm25.score_batch(items, context);
  std::vector<size_t> matched;
  const std::vector<double> values = bm25.score_values(items, context, &matched);
  const HybridScorer hybrid;
  const std::vector<RelevanceScore> hybrid_batch = hybrid.score_batch(items, context);
  const std::vector<double> hybrid_values = hybrid.score_values(items, context);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(batch[i].score, expected[i].score);
    EXPECT_EQ(values[i], expected[i].score);
    EXPECT_EQ(matched[i], expected[i].matched);
    EXPECT_EQ(hybrid_values[i], hybrid_batch[i].score);
  }
  EXPECT_GT(values[3], 0.0);  // kelvin matched through the non-ASCII path
  EXPECT_TRUE(bm25.score_values(items, " ... ").size() == items.size());
  EXPECT_TRUE(hybrid.score_values(std::span<const std::string_view>(), context).empty());
}

// The quick tokenisation of text past ASCII leaves it as it is unless it holds a decimal
// digit, the Kelvin sign or capital I with dot: lower-casing makes no other character a
// decimal digit.
// Items that end where their buffer ends, with whole words of ASCII after the last character
// past ASCII: the scans must stop at the item's end (the sanitizer build reads nothing beyond).
TEST(Bm25ScorerTest, ItemsEndingTheirBuffers) {
  const Bm25Scorer bm25;
  const std::string texts[] = {std::string("\xC3\xA9") + "abcdefgh", "x \xCE\xA3 12345678abcdefgh",
                               std::string("\xE2\x84\xAA") + "elvin123"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::unique_ptr<char[]> buffer(new char[text.size()]);
    std::memcpy(buffer.get(), text.data(), text.size());
    const std::vector<std::string_view> alone = {std::string_view(buffer.get(), text.size())};
    const std::vector<std::string_view> owned = {text};
    for (const std::string context : {"abcdefgh", "kelvin 123 elvin123"}) {
      EXPECT_EQ(bm25.score_values(alone, context), bm25.score_values(owned, context));
    }
  }
}

TEST(Bm25TokenizeTest, LowerCasingMakesNoNewDigits) {
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || unicode::is_decimal_digit(c)) continue;
    std::string one;
    utf8::append(one, c);
    const std::string lowered = unicode::to_lower(one);
    for (size_t i = 0; i < lowered.size();) {
      size_t len;
      const char32_t d = utf8::decode(lowered.data() + i, lowered.size() - i, &len);
      ASSERT_FALSE(unicode::is_decimal_digit(d)) << static_cast<uint32_t>(c);
      i += len;
    }
  }
}

TEST(Bm25ConcurrentTest, SharedScorerGivesTheSameResultsOnEveryThread) {
  const HybridScorer hybrid;
  std::vector<std::string> items;
  for (int i = 0; i < 200; ++i) {
    items.push_back("request " + std::to_string(i) + " failed with error 50" + std::to_string(i % 7) +
                    " database timeout \xC3\xA9t\xC3\xA9 \xCE\xA3");
  }
  const std::string context = "database error 5003 timeout";
  const auto expected = hybrid.score_batch(std::span<const std::string>(items), context);
  std::vector<std::vector<RelevanceScore>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&] { slot = hybrid.score_batch(std::span<const std::string>(items), context); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), expected.size());
    for (size_t i = 0; i < g.size(); ++i) {
      EXPECT_EQ(g[i].score, expected[i].score);
      EXPECT_EQ(g[i].reason, expected[i].reason);
      EXPECT_EQ(g[i].matched_terms, expected[i].matched_terms);
    }
  }
}

}  // namespace
}  // namespace wisp
