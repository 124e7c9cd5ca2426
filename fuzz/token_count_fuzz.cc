// The token counters, every encoding and the estimate: a count is never above the byte
// length, is 0 exactly for the empty text, and is the same twice.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tokenizer/tiktoken_impl.h"

namespace {

// One model name per encoding (o200k_base, cl100k_base, p50k_base, r50k_base), and one the
// prefix table does not know (the character estimate).
constexpr std::string_view kModels[] = {"gpt-4o", "gpt-4", "text-davinci-003", "davinci",
                                        "unknown-model"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* counters = [] {
    auto* list = new std::unique_ptr<wisp::TokenCounter>[std::size(kModels)];
    for (size_t i = 0; i < std::size(kModels); ++i) list[i] = wisp::token_counter_for(kModels[i]);
    return list;
  }();
  const std::string_view text = wisp::fuzz::as_text(data, size);
  for (size_t i = 0; i < std::size(kModels); ++i) {
    const wisp::TokenCounter& counter = *counters[i];
    FUZZ_CHECK(counter.is_estimate() == (i + 1 == std::size(kModels)));
    const uint64_t n = counter.count(text);
    FUZZ_CHECK(n <= text.size());
    FUZZ_CHECK((n == 0) == text.empty());
    FUZZ_CHECK(counter.count(text) == n);
  }
  return 0;
}
