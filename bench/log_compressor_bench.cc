// Log compression over a large mixed build/test log, whole and by step.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sizing/adaptive_sizer.h"
#include "transforms/log_compressor/classification.h"
#include "transforms/log_compressor/log_compressor.h"
#include "transforms/log_compressor/selection.h"
#include "util/lines.h"

namespace {

// Generation stops at the first iteration that takes the text to 33,554,432 bytes or more, so the
// final size can pass this target by at most one iteration's lines.
constexpr size_t kTarget = 32u << 20;  // 32 MB

// Timestamped service lines, compiler warnings, test results, an occasional error with a
// Python or Java trace.
const std::string& mixed_log() {
  // The lambda runs once, on the first call. Each benchmark makes that call before its timed loop,
  // so all four benchmarks share one text and none of them times its generation.
  static const std::string text = [] {
    std::string out;
    // At i = 0 every branch fires, and even then one iteration adds well under 4096 bytes, so the
    // final overshoot fits in the reserved space.
    out.reserve(kTarget + 4096);
    for (uint64_t i = 0; out.size() < kTarget; ++i) {
      const std::string n = std::to_string(i);
      out += "2024-03-01T12:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 49) +
             ".123Z INFO worker-" + std::to_string(i % 16) + " handled request " + n + " in " +
             std::to_string(i % 97) + "ms\n";
      // The moduli set how often each kind of line appears: a warning every 7th step, a test
      // result every 11th, a Python error every 501st, a Java trace every 997th and a summary
      // every 2003rd. Zero is divisible by all of them, so the first step emits every kind.
      if (i % 7 == 0) {
        out += "src/module_" + std::to_string(i % 13) + ".c:" + n +
               ": warning: unused variable 'tmp' [-Wunused-variable]\n";
      }
      if (i % 11 == 0) out += "tests/test_api.py::test_case_" + n + " PASSED [ 42%]\n";
      if (i % 501 == 0) {
        // The request number appears twice on the line, so no two error lines are identical.
        out += "ERROR request " + n + " failed: upstream timeout after 30s (0x7f3a" + n + ")\n";
        out +=
            "Traceback (most recent call last):\n  File \"/srv/app/handler.py\", line 88, in run\n"
            "    return self.call(upstream)\nTimeoutError: upstream did not answer\n";
      }
      if (i % 997 == 0) {
        out += "Exception in thread \"main\" java.lang.IllegalStateException: bad state\n";
        for (int f = 0; f < 6; ++f)
          out += "\tat com.example.Service.step" + std::to_string(f) +
                 "(Service.java:" + std::to_string(40 + f) + ")\n";
      }
      if (i % 2003 == 0) out += "=== 12 passed, 1 failed in 3.21s ===\n";
    }
    return out;
  }();
  return text;
}

void BM_LogCompress(benchmark::State& state) {
  const std::string& text = mixed_log();
  // The engine is built with the default configuration outside the loop, so only compress is
  // timed.
  const wisp::LogCompressor engine = wisp::make_log_compressor({});
  for (auto _ : state) benchmark::DoNotOptimize(wisp::compress(engine, text, 1.0));
  // Throughput is counted in input bytes per iteration, so the step benchmarks below can be
  // compared with this whole run.
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_LogCompress)->Unit(benchmark::kMillisecond);

void BM_LogClassify(benchmark::State& state) {
  const std::string& text = mixed_log();
  const wisp::log::LevelClassifier classifier = wisp::log::build_level_classifier();
  // Splitting happens once, outside the loop. The views point into the static text, so they stay
  // valid for the whole run.
  const std::vector<std::string_view> lines = wisp::split_lines(text);
  for (auto _ : state) benchmark::DoNotOptimize(wisp::log::classify_lines(classifier, 20, lines));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_LogClassify)->Unit(benchmark::kMillisecond);

void BM_LogRarityKeys(benchmark::State& state) {
  const std::string& text = mixed_log();
  const std::vector<std::string_view> lines = wisp::split_lines(text);
  for (auto _ : state) {
    // Each iteration computes one key for every line, and DoNotOptimize keeps each key from being
    // discarded.
    for (std::string_view line : lines) benchmark::DoNotOptimize(wisp::log::rarity_key(line));
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_LogRarityKeys)->Unit(benchmark::kMillisecond);

void BM_LogBudget(benchmark::State& state) {
  const std::string& text = mixed_log();
  const std::vector<std::string_view> lines = wisp::split_lines(text);
  for (auto _ : state)
    benchmark::DoNotOptimize(wisp::compute_optimal_k(lines, wisp::kMinKeptLogLines, 100, 1.0));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_LogBudget)->Unit(benchmark::kMillisecond);

}  // namespace
