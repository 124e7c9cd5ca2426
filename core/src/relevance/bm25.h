// BM25 relevance with a constant inverse document frequency, over a fixed tokeniser.
//
// Tokens: the text is lower-cased (full Unicode mapping) and scanned left to right for a
// UUID (8-4-4-4-12 hex digits), a whole-word run of four or more decimal digits (Unicode Nd,
// word boundaries on the Unicode word class) or a run of ASCII letters, digits and '_'.
// The scanner is hand-written and linear in the text. Scores follow a fixed operation order
// so results are reproducible bit for bit. Immutable; thread-safe. Never fails.
#ifndef WISP_RELEVANCE_BM25_H_
#define WISP_RELEVANCE_BM25_H_

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relevance/relevance_scorer.h"

namespace wisp {

// Tokens of the text, in text order, duplicates kept.
std::vector<std::string> bm25_tokenize(std::string_view text);

// Appends to tokens views into `lowered`, which must already be lower-cased.
void bm25_tokenize_lowered(std::string_view lowered, std::vector<std::string_view>& tokens);

// The distinct tokens of a context with their number of occurrences, sorted by bytes, plus
// a lookup table from token to its position.
class Bm25Query {
 public:
  explicit Bm25Query(std::string_view context);
  Bm25Query(const Bm25Query&) = delete;
  Bm25Query& operator=(const Bm25Query&) = delete;

  bool empty() const { return terms_.empty(); }
  size_t size() const { return terms_.size(); }
  std::string_view term(size_t i) const { return terms_[i].first; }
  uint64_t count(size_t i) const { return terms_[i].second; }
  // Position of the term, or -1.
  ptrdiff_t find(std::string_view token) const;
  // The same for an ASCII token not yet lower-cased; `scratch` holds the lowered token when
  // it has to be looked up.
  ptrdiff_t find_folded(std::string_view token, std::string& scratch) const;
  // False when no term has this length and (lower-cased) first byte: the cheap test that
  // spares most tokens a look-up.
  bool may_hold(size_t length, unsigned char first) const {
    return (length_bits_ >> std::min<size_t>(length, 63) & 1) && may_start_with(first);
  }
  bool may_start_with(unsigned char first) const {
    return first_byte_bits_[first >> 6] >> (first & 63) & 1;
  }
  // The distinct first bytes of the terms that are ASCII (lower-cased, as the terms are), when
  // there are at most kMaxLeads of them: a quick scan then marks the few tokens that may be
  // terms by comparing each byte with these. False when there are more.
  static constexpr size_t kMaxLeads = 4;
  bool few_leads() const { return lead_count_ <= kMaxLeads; }
  std::span<const unsigned char> leads() const {
    return std::span<const unsigned char>(leads_, std::min(lead_count_, kMaxLeads));
  }

 private:
  std::string lowered_;
  std::vector<std::pair<std::string_view, uint64_t>> terms_;  // views into lowered_
  std::vector<size_t> slots_;  // open addressing; 0 = empty, else index + 1
  uint64_t mask_ = 0;
  // Cheap rejection before hashing: lengths (capped at 63) and first bytes of the terms.
  uint64_t length_bits_ = 0;
  uint64_t first_byte_bits_[4] = {0, 0, 0, 0};
  unsigned char leads_[kMaxLeads] = {};
  size_t lead_count_ = 0;  // past kMaxLeads once there are more
};

struct Bm25TermScore {
  double score = 0.0;
  std::vector<std::string> matched_terms;  // ascending byte order, each once
};

// Raw score of a tokenised document against the query; avgdl <= 0 uses the document length.
Bm25TermScore bm25_term_score(std::span<const std::string_view> doc_tokens, const Bm25Query& query,
                              double k1, double b, double avgdl);

class Bm25Scorer;

// Bm25Scorer::score_values over items handed in in pieces, so that a caller walking a long
// list piece by piece tokenises each item while it is still in the cache: add() each piece in
// order, then values() once. Holds the query-term hits, and the token count of the items that
// have hits only: an item without one scores as an empty item, so long lists of items that
// rarely meet the context keep next to nothing per item.
class Bm25Batch {
 public:
  // An item with query-term hits: its place, its token count and its first hit in hits_.
  struct Scored {
    size_t item;
    size_t length;
    size_t first_hit;
  };

  Bm25Batch(const Bm25Scorer& scorer, std::string_view context);
  Bm25Batch(const Bm25Batch&) = delete;
  Bm25Batch& operator=(const Bm25Batch&) = delete;

  void add(std::span<const std::string_view> items);
  // The scores of every item added, in order; `matched` as for score_values. Once: it sorts
  // the hits of each item in place.
  std::vector<double> values(std::vector<size_t>* matched = nullptr);

 private:
  friend class Bm25Scorer;  // score_batch is this with the matched terms kept

  // values(), and when `terms` is given, each item's first matched terms into the
  // matched_terms of terms[i].
  std::vector<double> scores(std::vector<size_t>* matched, RelevanceScore* terms);

  const Bm25Scorer& scorer_;
  Bm25Query query_;
  std::vector<size_t> hits_;
  std::vector<Scored> scored_;  // in item order
  size_t items_ = 0;            // items added
  uint64_t total_ = 0;          // tokens of all items added
  std::string scratch_;
  std::vector<uint64_t> bits_;
  std::vector<uint64_t> lead_bits_;
};

class Bm25Scorer {
 public:
  Bm25Scorer() = default;
  Bm25Scorer(double k1, double b, double max_score, bool normalize)
      : k1(k1), b(b), max_score(max_score), normalize(normalize) {}

  RelevanceScore score(std::string_view item, std::string_view context) const;
  std::vector<RelevanceScore> score_batch(std::span<const std::string_view> items,
                                          std::string_view context) const;
  // The scores of score_batch alone, without reasons or matched terms; `matched`, when given,
  // gets the number of distinct query terms each item holds.
  std::vector<double> score_values(std::span<const std::string_view> items,
                                   std::string_view context,
                                   std::vector<size_t>* matched = nullptr) const;

  double k1 = 1.5;
  double b = 0.75;
  double max_score = 10.0;
  bool normalize = true;

 private:
  // Normalisation and the long-term bonus shared by both operations.
  double adjust(double raw, const std::vector<std::string>& matched) const;
};

}  // namespace wisp

#endif  // WISP_RELEVANCE_BM25_H_
