// Adaptive sizer over many items: log lines (about 100 bytes, similar to each other, so the
// near-duplicate bands fill up) and short lines (a few words).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sizing/adaptive_sizer.h"

namespace {

std::vector<std::string> log_lines(size_t n) {
  static const char* kLevels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
  static const char* kMessages[] = {
      "request served for user alice from server web-3",
      "cache refreshed after expiry, entries=4096",
      "parameter parsing completed in handler",
      "connection pool resized to 32 workers",
      "user session created; token rotated",
      "GET /api/v1/items?page=3 200 OK",
      "retrying upstream fetch (attempt 2 of 5)",
      "scheduler tick: 17 jobs queued, 3 running",
      "disk usage at 81% on /var/lib/data",
      "failed to resolve host db-replica-2, falling back",
  };
  std::mt19937 rng(11);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string line = "2024-05-17T12:" + std::to_string(10 + rng() % 50) + ":" +
                       std::to_string(10 + rng() % 50) + ".123Z " + kLevels[rng() % 4] + " " +
                       kMessages[rng() % 10] + " id=" + std::to_string(rng() % 100000);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> short_lines(size_t n) {
  static const char* kWords[] = {"ok",   "done", "read", "write", "open", "close",
                                 "sync", "wait", "next", "skip",  "load", "save"};
  std::mt19937 rng(13);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string line = kWords[rng() % 12];
    line += ' ';
    line += kWords[rng() % 12];
    line += ' ';
    line += std::to_string(rng() % 1000);
    out.push_back(std::move(line));
  }
  return out;
}

void run(benchmark::State& state, const std::vector<std::string>& items, uint64_t min_k) {
  std::vector<std::string_view> views(items.begin(), items.end());
  int64_t bytes = 0;
  for (const std::string& s : items) bytes += static_cast<int64_t>(s.size());
  uint64_t k = 0;
  for (auto _ : state) {
    k = wisp::compute_optimal_k(views, min_k, std::nullopt, 1.0);
    benchmark::DoNotOptimize(k);
  }
  state.counters["k"] = static_cast<double>(k);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_ComputeOptimalK_LogLines100k(benchmark::State& state) {
  static const auto items = log_lines(100000);
  run(state, items, 10);
}
BENCHMARK(BM_ComputeOptimalK_LogLines100k)->Unit(benchmark::kMillisecond);

void BM_ComputeOptimalK_ShortLines1M(benchmark::State& state) {
  static const auto items = short_lines(1000000);
  run(state, items, 5);
}
BENCHMARK(BM_ComputeOptimalK_ShortLines1M)->Unit(benchmark::kMillisecond);

}  // namespace
