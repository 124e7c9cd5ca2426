// BM25 batch scoring over many item texts.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "relevance/bm25.h"
#include "relevance/hybrid_scorer.h"

namespace {

// The fixed seed 42 gives every run and both benchmarks the same corpus. Each item is one JSON
// object with an id of 100000 + i, a level and a message of 6 to 15 words drawn from kWords, and a
// request_id whose suffix grows with i.
std::vector<std::string> make_items(size_t n) {
  static const char* kWords[] = {"error",   "timeout", "user",     "request", "database",
                                 "failed",  "ok",      "service",  "latency", "retry",
                                 "connect", "refused", "internal", "status",  "payload"};
  std::mt19937_64 rng(42);
  std::vector<std::string> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s = "{\"id\":" + std::to_string(100000 + i) + ",\"level\":\"";
    s += kWords[rng() % 15];
    s += "\",\"message\":\"";
    // 6 + (0..9) gives 6 to 15 words per message.
    const int words = 6 + static_cast<int>(rng() % 10);
    for (int w = 0; w < words; ++w) {
      if (w) s += ' ';
      s += kWords[rng() % 15];
    }
    s += "\",\"request_id\":\"123e4567-e89b-12d3-a456-" + std::to_string(426614174000 + i) + "\"}";
    items.push_back(std::move(s));
  }
  return items;
}

void BM_Bm25ScoreBatch(benchmark::State& state) {
  // The corpus is rebuilt in each benchmark's setup, outside the timed loop. The views refer into
  // items, so items must outlive them.
  const std::vector<std::string> items = make_items(100000);
  const std::vector<std::string_view> views(items.begin(), items.end());
  size_t bytes = 0;
  // Throughput counts the total bytes of item text scored per iteration.
  for (const auto& s : items) bytes += s.size();
  const wisp::Bm25Scorer bm25;
  for (auto _ : state) {
    // The query mixes vocabulary words with words that are not in kWords, such as "connection" and
    // "for". Its number 100042 equals the id of item 42.
    auto r = bm25.score_batch(views, "database connection refused timeout for user 100042");
    benchmark::DoNotOptimize(r.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_Bm25ScoreBatch)->Unit(benchmark::kMillisecond);

void BM_HybridScoreBatch(benchmark::State& state) {
  const std::vector<std::string> items = make_items(100000);
  const std::vector<std::string_view> views(items.begin(), items.end());
  size_t bytes = 0;
  for (const auto& s : items) bytes += s.size();
  // The corpus and query match BM_Bm25ScoreBatch, so the two timings can be compared directly.
  const wisp::HybridScorer hybrid;
  for (auto _ : state) {
    auto r = hybrid.score_batch(views, "database connection refused timeout for user 100042");
    benchmark::DoNotOptimize(r.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_HybridScoreBatch)->Unit(benchmark::kMillisecond);

}  // namespace
