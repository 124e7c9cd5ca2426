// BM25 with a boost for any item that matches at all: the scorer the smart crusher uses.
//
// Immutable; thread-safe. Never fails.
#ifndef WISP_RELEVANCE_HYBRID_SCORER_H_
#define WISP_RELEVANCE_HYBRID_SCORER_H_

#include "relevance/bm25.h"
#include "relevance/relevance_scorer.h"

namespace wisp {

class HybridScorer : public RelevanceScorer {
 public:
  HybridScorer() = default;
  explicit HybridScorer(Bm25Scorer bm25) : bm25_(bm25) {}

  using RelevanceScorer::score_batch;
  RelevanceScore score(std::string_view item, std::string_view context) const override;
  std::vector<RelevanceScore> score_batch(std::span<const std::string_view> items,
                                          std::string_view context) const override;
  std::vector<double> score_values(std::span<const std::string_view> items,
                                   std::string_view context) const override;

  const Bm25Scorer& bm25() const { return bm25_; }

 private:
  Bm25Scorer bm25_;
};

}  // namespace wisp

#endif  // WISP_RELEVANCE_HYBRID_SCORER_H_
