// The relevance-scoring interface: ranks item texts against a query or context text.
//
// Implementations are immutable after construction and may be shared by threads. Scoring
// never fails: any text (empty, huge, ill-formed UTF-8) gives a score within [0, 1].
#ifndef WISP_RELEVANCE_RELEVANCE_SCORER_H_
#define WISP_RELEVANCE_RELEVANCE_SCORER_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wisp {

struct RelevanceScore {
  std::string reason;
  std::vector<std::string> matched_terms;
  double score = 0.0;  // within [0, 1]
};

class RelevanceScorer {
 public:
  virtual ~RelevanceScorer() = default;

  virtual RelevanceScore score(std::string_view item, std::string_view context) const = 0;
  // One result per item, in item order.
  virtual std::vector<RelevanceScore> score_batch(std::span<const std::string_view> items,
                                                  std::string_view context) const = 0;

  // The scores of score_batch alone, for callers that only rank: an implementation may skip
  // writing reasons and matched terms.
  virtual std::vector<double> score_values(std::span<const std::string_view> items,
                                           std::string_view context) const {
    const std::vector<RelevanceScore> results = score_batch(items, context);
    std::vector<double> out(results.size());
    for (size_t i = 0; i < results.size(); ++i) out[i] = results[i].score;
    return out;
  }

  std::vector<RelevanceScore> score_batch(std::span<const std::string> items,
                                          std::string_view context) const {
    std::vector<std::string_view> views(items.begin(), items.end());
    return score_batch(std::span<const std::string_view>(views), context);
  }
};

}  // namespace wisp

#endif  // WISP_RELEVANCE_RELEVANCE_SCORER_H_
