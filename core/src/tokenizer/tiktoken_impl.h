// Token counters: how many tokens a text costs a model.
//
// The smart crusher counts the tokens of its candidate renderings to pick the cheaper one.
// TokenCounter is the interface; TiktokenCounter counts exactly with one of the four
// published byte-pair encodings (chosen from the model name by a prefix table), and
// EstimatingCounter estimates from the number of characters for models the table does not
// know. token_counter_for picks one.
//
// Thread-safety: counters are immutable and may be used from any number of threads at once;
// the encodings are process-wide, built on first use by whichever thread needs one first.
// Failure: counting never fails. Making a TiktokenCounter builds its encoding; should that
// fail (never with the built-in tables) the call ends with InternalFailure
// "<encoding> init: <reason>", e.g. "o200k_base init: ...".
#ifndef WISP_TOKENIZER_TIKTOKEN_IMPL_H_
#define WISP_TOKENIZER_TIKTOKEN_IMPL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tokenizer/bpe.h"

namespace wisp {

class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  // A diagnostic rendering, e.g. TiktokenCounter { model: "gpt-4o", encoding: "o200k_base" }.
  virtual std::string debug_text() const = 0;
  // Number of tokens of the text; 0 for the empty text.
  virtual uint64_t count(std::string_view text) const = 0;
  // count(text) when that is below `limit`; otherwise some number of at least `limit` (a
  // counter may stop counting there).
  virtual uint64_t count_up_to(std::string_view text, uint64_t limit) const {
    (void)limit;
    return count(text);
  }
  // At most count(text), and cheaper to find: a bound for comparisons that counting may then
  // skip. Below `limit` it is the bound itself; otherwise some number of at least `limit` (the
  // search may stop there). 0 when the counter knows no such bound.
  virtual uint64_t lower_bound_up_to(std::string_view text, uint64_t limit) const {
    (void)text;
    (void)limit;
    return 0;
  }
  // At least count(text), found without counting; UINT64_MAX when the counter knows no such
  // bound.
  virtual uint64_t upper_bound(std::string_view text) const {
    (void)text;
    return UINT64_MAX;
  }
  // At most count(text) for every text that holds `lines` line feeds each followed by a comma
  // before the next of them; 0 when the counter knows no such bound.
  virtual uint64_t lower_bound_of_comma_lines(uint64_t lines) const {
    (void)lines;
    return 0;
  }
  virtual bool is_estimate() const = 0;
};

class TiktokenCounter final : public TokenCounter {
 public:
  TiktokenCounter(std::string model, std::string encoding,
                  std::shared_ptr<const bpe::BytePairEncoding> bpe)
      : model_(std::move(model)), encoding_(std::move(encoding)), bpe_(std::move(bpe)) {}

  // The model name exactly as given (not lower-cased).
  const std::string& model() const { return model_; }
  // "o200k_base", "cl100k_base", "p50k_base" or "r50k_base".
  const std::string& encoding() const { return encoding_; }
  // The process-wide encoding (shared, never copied).
  const std::shared_ptr<const bpe::BytePairEncoding>& bpe() const { return bpe_; }

  std::string debug_text() const override;
  uint64_t count(std::string_view text) const override {
    return text.empty() ? 0 : bpe_->count(text);
  }
  uint64_t count_up_to(std::string_view text, uint64_t limit) const override {
    return text.empty() ? 0 : bpe_->count_up_to(text, limit);
  }
  // Its number of pieces: every piece is at least one token.
  uint64_t lower_bound_up_to(std::string_view text, uint64_t limit) const override {
    return bpe_->pieces_up_to(text, limit);
  }
  // Every token is at least one byte.
  uint64_t upper_bound(std::string_view text) const override { return text.size(); }
  // No piece of any of the four splits runs from a line feed on to a comma (after a line feed
  // a piece holds only white space, or "/" in o200k_base), so each such comma lies in a piece,
  // and a token, of its own.
  uint64_t lower_bound_of_comma_lines(uint64_t lines) const override { return lines; }
  bool is_estimate() const override { return false; }

 private:
  std::string model_;
  std::string encoding_;
  std::shared_ptr<const bpe::BytePairEncoding> bpe_;
};

class EstimatingCounter final : public TokenCounter {
 public:
  explicit EstimatingCounter(double chars_per_token) : chars_per_token_(chars_per_token) {}

  double chars_per_token() const { return chars_per_token_; }

  std::string debug_text() const override;
  // 0 for the empty text; else the integer part of (characters / chars_per_token + 0.5),
  // saturated to the unsigned 64-bit range, and at least 1.
  uint64_t count(std::string_view text) const override;
  bool is_estimate() const override { return true; }

 private:
  double chars_per_token_;
};

// A TiktokenCounter when the model name is recognised, else an EstimatingCounter with 4.0
// characters per token. Never fails for want of a model.
std::unique_ptr<TokenCounter> token_counter_for(std::string_view model);

// A TiktokenCounter for a recognised model name; nullopt when the name is unrecognised.
std::optional<TiktokenCounter> tiktoken_counter_for(std::string_view model);

// True when the name matches none of the model prefixes (the empty name included).
bool is_unknown_model(std::string_view model);

}  // namespace wisp

#endif  // WISP_TOKENIZER_TIKTOKEN_IMPL_H_
