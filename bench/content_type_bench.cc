// Content-type detection over large texts.
#include <benchmark/benchmark.h>

#include <string>

#include "diff_input.h"
#include "signals/content_type.h"

namespace {

// 100 << 20 is 104,857,600 bytes.
constexpr size_t kTarget = 100u << 20;  // 100 MB

// Files of eight hunks with no error lines.
std::string make_diff() { return wisp::bench::make_diff(kTarget, 8, false); }

std::string make_prose() {
  std::string text;
  text.reserve(kTarget + 256);
  // Appends whole sentences until the size reaches kTarget; the overshoot is under one sentence,
  // which fits in the extra 256 reserved bytes.
  while (text.size() < kTarget) {
    text +=
        "The service answered every request within the budget, except for a handful of "
        "retries - see the notes below.\n";
  }
  return text;
}

void BM_DetectDiff(benchmark::State& state) {
  // Built before the timed loop, so generating 100 MB is not measured.
  const std::string text = make_diff();
  for (auto _ : state) benchmark::DoNotOptimize(wisp::detect_content_type(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_DetectDiff)->Unit(benchmark::kMillisecond);

void BM_DetectProse(benchmark::State& state) {
  const std::string text = make_prose();
  for (auto _ : state) benchmark::DoNotOptimize(wisp::detect_content_type(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_DetectProse)->Unit(benchmark::kMillisecond);

}  // namespace
