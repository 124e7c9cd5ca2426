/*
 * Maps a model name to a byte-pair encoding through a case-folded prefix table and builds the
 * matching counter, or falls back to an estimate from the character count. encoding_for_model is
 * the only lookup, and tiktoken_counter_for, token_counter_for and is_unknown_model all use it, so
 * they agree on which names are known.
 */
#include "tokenizer/tiktoken_impl.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "util/saturating.h"
#include "util/text_forms.h"

namespace wisp {
namespace {

struct ModelPrefix {
  std::string_view prefix;
  bpe::EncodingId encoding;
};

// Tested in this order against the ASCII-lower-cased name; the first match decides.
constexpr std::array<ModelPrefix, 15> kModelPrefixes = {{
    {"gpt-4o", bpe::EncodingId::kO200k},
    {"o1", bpe::EncodingId::kO200k},
    {"o3", bpe::EncodingId::kO200k},
    {"claude-", bpe::EncodingId::kO200k},
    {"gpt-4", bpe::EncodingId::kCl100k},
    {"gpt-3.5", bpe::EncodingId::kCl100k},
    {"text-embedding", bpe::EncodingId::kCl100k},
    {"code-", bpe::EncodingId::kP50k},
    {"text-davinci-002", bpe::EncodingId::kP50k},
    {"text-davinci-003", bpe::EncodingId::kP50k},
    {"text-davinci", bpe::EncodingId::kR50k},
    {"davinci", bpe::EncodingId::kR50k},
    {"curie", bpe::EncodingId::kR50k},
    {"babbage", bpe::EncodingId::kR50k},
    {"ada", bpe::EncodingId::kR50k},
}};

// Entries are ordered so that longer prefixes come before shorter ones, e.g. "gpt-4o-mini" matches
// "gpt-4o" and never reaches "gpt-4".
std::optional<bpe::EncodingId> encoding_for_model(std::string_view model) {
  std::string lower(model);
  for (char& c : lower) {
    // Only ASCII A–Z fold. Other bytes, including every byte of a multi-byte UTF-8 sequence, pass
    // through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view name(lower);
  for (const ModelPrefix& p : kModelPrefixes) {
    if (name.starts_with(p.prefix)) return p.encoding;
  }
  // No prefix is empty, so the empty name lands here.
  return std::nullopt;
}

}  // namespace

std::string TiktokenCounter::debug_text() const {
  std::string out = "TiktokenCounter { model: ";
  append_quoted(out, model_);
  out += ", encoding: ";
  append_quoted(out, encoding_);
  out += " }";
  return out;
}

std::string EstimatingCounter::debug_text() const {
  char buf[64];
  // The shortest round-trip form prints 4.0 as "4". The ".0" is added only to finite values with
  // neither a point nor an exponent, so "inf", "nan" and "1e+20" stay as printed.
  const auto r = std::to_chars(buf, buf + sizeof buf, chars_per_token_);
  std::string number(buf, r.ptr);
  if (std::isfinite(chars_per_token_) && number.find_first_of(".e") == std::string::npos) {
    number += ".0";
  }
  return "EstimatingCounter { chars_per_token: " + number + " }";
}

uint64_t EstimatingCounter::count(std::string_view text) const {
  if (text.empty()) return 0;
  uint64_t chars = 0;
  // Bytes of the form 10xxxxxx are UTF-8 continuation bytes. Skipping them counts code points, not
  // bytes.
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // Adding 0.5 before truncation rounds half up: 6 characters / 4.0 = 1.5, plus 0.5 gives 2. A
  // zero divisor gives infinity, which saturates to the maximum; NaN or a negative result gives 0.
  const double estimate = static_cast<double>(chars) / chars_per_token_ + 0.5;
  const uint64_t tokens = saturating_count(estimate);
  // A non-empty text always costs at least one token.
  return tokens < 1 ? 1 : tokens;
}

std::optional<TiktokenCounter> tiktoken_counter_for(std::string_view model) {
  const std::optional<bpe::EncodingId> id = encoding_for_model(model);
  if (!id) return std::nullopt;
  return TiktokenCounter(std::string(model), std::string(bpe::encoding_name(*id)),
                         bpe::shared_encoding(*id));
}

std::unique_ptr<TokenCounter> token_counter_for(std::string_view model) {
  std::optional<TiktokenCounter> counter = tiktoken_counter_for(model);
  if (counter) return std::make_unique<TiktokenCounter>(std::move(*counter));
  // Unknown names fall back to this rate.
  return std::make_unique<EstimatingCounter>(4.0);
}

bool is_unknown_model(std::string_view model) { return !encoding_for_model(model).has_value(); }

}  // namespace wisp
