/*
 * Scores items with the held Bm25Scorer, then reshapes each score by its matched-term count
 * through boosted. score and score_batch go through boost, which also prefixes the reason;
 * score_values boosts bare numbers and builds no RelevanceScore.
 */
#include "relevance/hybrid_scorer.h"

#include <cmath>

namespace wisp {
namespace {

// Any match lifts the score to at least 0.3; two or more add 0.2 on top.
double boosted(double s, size_t matched) {
  if (matched >= 1) s = std::fmax(s, 0.3);
  // With two matches, a BM25 score of 0.05 becomes 0.3 above and 0.5 here, and 0.9 becomes 1.0.
  if (matched >= 2) s = std::fmin(s + 0.2, 1.0);
  return std::fmax(0.0, std::fmin(s, 1.0));
}

void boost(RelevanceScore& r) {
  r.score = boosted(r.score, r.matched_terms.size());
  r.reason = "Hybrid (BM25 only, boosted): " + r.reason;
}

}  // namespace

RelevanceScore HybridScorer::score(std::string_view item, std::string_view context) const {
  RelevanceScore r = bm25_.score(item, context);
  boost(r);
  return r;
}

std::vector<RelevanceScore> HybridScorer::score_batch(std::span<const std::string_view> items,
                                                      std::string_view context) const {
  if (items.empty()) return {};
  std::vector<RelevanceScore> out = bm25_.score_batch(items, context);
  for (RelevanceScore& r : out) boost(r);
  return out;
}

std::vector<double> HybridScorer::score_values(std::span<const std::string_view> items,
                                               std::string_view context) const {
  if (items.empty()) return {};
  std::vector<size_t> matched;
  std::vector<double> out = bm25_.score_values(items, context, &matched);
  // The match counts come from the vector passed to bm25_.score_values and are indexed like its
  // scores.
  for (size_t i = 0; i < out.size(); ++i) out[i] = boosted(out[i], matched[i]);
  return out;
}

}  // namespace wisp
