/*
 * Exercises the model-name table through all three entry points, the sharing of one encoding
 * between counters, the byte-count upper bound, the escaping in debug text and the estimator's
 * rounding and saturation. It also runs counting from several threads at once against results
 * computed on one thread.
 */
#include "tokenizer/tiktoken_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace wisp {
namespace {

TEST(TokenCounterTest, ModelTable) {
  struct Case {
    const char* model;
    const char* encoding;  // nullptr: unrecognised, estimated
  };
  // The rows cover every prefix, upper-case names, and the ordering cases. "text-davinci-001"
  // falls through to r50k_base, since only 002 and 003 are listed for p50k_base. Names such as
  // "gpt4" or "chatgpt-4o" start with no listed prefix.
  const Case cases[] = {
      {"gpt-4o", "o200k_base"},
      {"GPT-4O-mini", "o200k_base"},
      {"o1-mini", "o200k_base"},
      {"O3", "o200k_base"},
      {"claude-3-opus", "o200k_base"},
      {"gpt-4-turbo", "cl100k_base"},
      {"gpt-3.5-turbo", "cl100k_base"},
      {"text-embedding-3-small", "cl100k_base"},
      {"code-davinci-002", "p50k_base"},
      {"text-davinci-003", "p50k_base"},
      {"text-davinci-002", "p50k_base"},
      {"text-davinci-001", "r50k_base"},
      {"davinci", "r50k_base"},
      {"Curie", "r50k_base"},
      {"babbage-002", "r50k_base"},
      {"ada-002", "r50k_base"},
      {"gpt4", nullptr},
      {"chatgpt-4o", nullptr},
      {"llama-3", nullptr},
      {"", nullptr},
      {"\xc4\xb0gpt-4o", nullptr},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::unique_ptr<TokenCounter> counter = token_counter_for(c.model);
    const std::optional<TiktokenCounter> exact = tiktoken_counter_for(c.model);
    // The three entry points must agree on every name.
    EXPECT_EQ(is_unknown_model(c.model), c.encoding == nullptr);
    if (c.encoding == nullptr) {
      EXPECT_TRUE(counter->is_estimate());
      EXPECT_FALSE(exact.has_value());
      EXPECT_EQ(counter->debug_text(), "EstimatingCounter { chars_per_token: 4.0 }");
    } else {
      ASSERT_TRUE(exact.has_value());
      EXPECT_FALSE(counter->is_estimate());
      EXPECT_EQ(exact->model(), c.model);  // as given, not lower-cased
      EXPECT_EQ(exact->encoding(), c.encoding);
      EXPECT_EQ(exact->bpe()->name(), c.encoding);
      EXPECT_EQ(counter->debug_text(), std::string("TiktokenCounter { model: \"") + c.model +
                                           "\", encoding: \"" + c.encoding + "\" }");
    }
  }
}

TEST(TokenCounterTest, CountersShareTheProcessWideEncoding) {
  const auto a = tiktoken_counter_for("gpt-4o");
  const auto b = tiktoken_counter_for("claude-3-opus");
  ASSERT_TRUE(a && b);
  // Two names that map to the same encoding get the very same instance, while a different encoding
  // gets another.
  EXPECT_EQ(a->bpe().get(), b->bpe().get());
  EXPECT_NE(a->bpe().get(), tiktoken_counter_for("gpt-4")->bpe().get());
  EXPECT_EQ(a->count(""), 0u);
  EXPECT_EQ(a->count("hello world"), 2u);
  EXPECT_EQ(token_counter_for("gpt-4o")->count("hello world"), 2u);
  EXPECT_EQ(a->lower_bound_up_to("hello world", UINT64_MAX), 2u);  // "hello", " world"
  // The estimator keeps the base default of 0, meaning no bound.
  EXPECT_EQ(token_counter_for("unknown-model")->lower_bound_up_to("hello world", 9), 0u);
}

TEST(TokenCounterTest, UpperBoundIsAtLeastTheCount) {
  // No token is shorter than one byte.
  const char* texts[] = {"",
                         "a",
                         "hello world",
                         "\n\n\n",
                         "\x01\x02\x03",
                         "\xf0\x9f\x9a\x80 \xe6\x97\xa5\xe6\x9c\xac",
                         ",,,,,,,,"};
  for (const char* model : {"gpt-4o", "gpt-4", "text-davinci-003"}) {
    const auto c = tiktoken_counter_for(model);
    ASSERT_TRUE(c);
    for (std::string_view t : texts) {
      // The bound is the byte length itself, which is 0 for the empty text.
      EXPECT_EQ(c->upper_bound(t), t.size()) << model;
      EXPECT_LE(c->count(t), c->upper_bound(t)) << model << " " << t;
    }
  }
  // The estimator keeps the base default, meaning no bound.
  EXPECT_EQ(token_counter_for("unknown-model")->upper_bound("hello world"), UINT64_MAX);
}

TEST(TokenCounterTest, DebugTextEscapesTheModel) {
  const auto c = tiktoken_counter_for("gpt-4o\"\\\n\t\x01\xc2\x85\xc3\xa9");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->debug_text(),
            "TiktokenCounter { model: \"gpt-4o\\\"\\\\\\n\\t\\u{1}\\u{85}\xc3\xa9\", "
            "encoding: \"o200k_base\" }");
}

TEST(EstimatingCounterTest, Arithmetic) {
  const EstimatingCounter four(4.0);
  EXPECT_TRUE(four.is_estimate());
  struct Case {
    std::string text;
    uint64_t tokens;
  };
  // The two multi-byte rows check that characters are counted, not bytes.
  const Case cases[] = {
      {"", 0},
      {"a", 1},           // 0.25 + 0.5 truncates to 0, raised to 1
      {"abcdef", 2},      // 1.5 + 0.5
      {"abcdefghij", 3},  // 2.5 + 0.5
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1},
      {"abcde", 1},    // 1.25 + 0.5
      {"abcdefg", 2},  // 1.75 + 0.5
  };
  for (const Case& c : cases) EXPECT_EQ(four.count(c.text), c.tokens) << c.text;
  // Saturation of the conversion: infinity gives the maximum, NaN and negatives give 0 -> 1.
  EXPECT_EQ(EstimatingCounter(0.0).count("ab"), std::numeric_limits<uint64_t>::max());
  // 8 / -1 + 0.5 = -7.5, which saturates to 0 and is then raised to 1.
  EXPECT_EQ(EstimatingCounter(-1.0).count("abcdefgh"), 1u);
  EXPECT_EQ(EstimatingCounter(std::nan("")).count("abc"), 1u);
  // 3 / 0.5 + 0.5 = 6.5, which truncates to 6.
  EXPECT_EQ(EstimatingCounter(0.5).count("abc"), 6u);  // 6.5
  // A value that is not a whole number is printed without an added ".0".
  EXPECT_EQ(EstimatingCounter(0.25).debug_text(), "EstimatingCounter { chars_per_token: 0.25 }");
}

TEST(TokenCounterConcurrentTest, CountersOnManyThreads) {
  // The text mixes words, an apostrophe, multi-byte characters, digits, a double space, a line
  // feed and a long run of one letter.
  const std::string text =
      "The quick brown fox's \xe6\xbc\xa2\xe5\xad\x97 jumps 12345  \n" + std::string(3000, 'z');
  std::vector<uint64_t> expected;
  // One model for each of the four encodings, so the threads below may race to build each encoding
  // first.
  for (const char* m : {"gpt-4o", "gpt-4", "code-x", "ada"}) {
    expected.push_back(token_counter_for(m)->count(text));
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Each thread writes only its own slot of failures and only reads expected, so no locking is
    // needed.
    threads.emplace_back([&, t] {
      const char* models[] = {"gpt-4o", "gpt-4", "code-x", "ada"};
      for (int round = 0; round < 20; ++round) {
        // The offset by t makes each thread walk the models in a different order.
        const int m = (t + round) % 4;
        if (token_counter_for(models[m])->count(text) != expected[m]) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace wisp
