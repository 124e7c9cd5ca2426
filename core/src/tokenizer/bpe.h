// Byte-pair encodings: counting the tokens of a text under one of the four published
// encodings (split into pieces by the encoding's pattern, then byte-pair merging per piece).
//
// Merging starts from single bytes and repeatedly joins the adjacent pair whose joined bytes
// have the lowest rank (the leftmost on ties) until no adjacent pair joins to a token; a
// piece that is itself a token, or one byte long, is one token. Short pieces use the plain
// lowest-rank scan, middle ones a heap, long ones a bucket queue by rank over a linked list,
// which gives the same merges in O(n) steps for repetitive text and never quadratic time.
// Joins of two tokens are remembered per thread by the pair of ranks.
//
// Thread-safety: an encoding is immutable; count() may run on any number of threads at once
// (long pieces use per-thread scratch space). The four process-wide encodings are built on
// first use behind a one-time initialisation.
// Failure: counting never fails. Building an encoding whose compiled-in table is malformed
// ends with InternalFailure "<name> init: <reason>" (the published tables never cause it).
#ifndef WISP_TOKENIZER_BPE_H_
#define WISP_TOKENIZER_BPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/bpe_table.h"
#include "tokenizer/split.h"

namespace wisp::bpe {

class BytePairEncoding {
 public:
  BytePairEncoding(std::string name, BpeTable table, SplitPattern pattern)
      : name_(std::move(name)), table_(table), pattern_(pattern) {}
  BytePairEncoding(const BytePairEncoding&) = delete;
  BytePairEncoding& operator=(const BytePairEncoding&) = delete;

  const std::string& name() const { return name_; }
  const BpeTable& table() const { return table_; }
  SplitPattern pattern() const { return pattern_; }

  // Number of tokens of the text's ordinary encoding (special tokens are plain text).
  uint64_t count(std::string_view text) const;

  // Number of tokens of one piece (n >= 1).
  size_t count_piece(const unsigned char* p, size_t n) const;

 private:
  std::string name_;
  BpeTable table_;
  SplitPattern pattern_;
};

// The process-wide encoding of that id, built on first use.
std::shared_ptr<const BytePairEncoding> shared_encoding(EncodingId id);

// The id of an encoding name ("o200k_base", "cl100k_base", "p50k_base", "r50k_base").
std::optional<EncodingId> encoding_id(std::string_view name);
std::string_view encoding_name(EncodingId id);

// Pieces up to this length are merged by the plain scan, longer ones up to 255 bytes through
// a heap on the stack, and longer ones still through the bucket queue.
inline constexpr size_t kShortPiece = 8;

// The three merge strategies, exposed so tests can hold them against each other (each takes
// any length). Each returns the number of tokens and, when starts is given, fills it with the
// start of every token.
size_t merge_short(const BpeTable& table, const unsigned char* p, size_t n,
                   std::vector<size_t>* starts = nullptr);
size_t merge_middle(const BpeTable& table, const unsigned char* p, size_t n,
                    std::vector<size_t>* starts = nullptr);
size_t merge_long(const BpeTable& table, const unsigned char* p, size_t n,
                  std::vector<size_t>* starts = nullptr);

}  // namespace wisp::bpe

#endif  // WISP_TOKENIZER_BPE_H_
