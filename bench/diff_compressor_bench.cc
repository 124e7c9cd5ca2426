// The diff compressor over large diffs of the usual shape and over hostile shapes, each at
// two sizes so that the per-byte cost shows whether a path stays linear.
#include <benchmark/benchmark.h>

#include <string>

#include "diff_input.h"
#include "transforms/diff_compressor/diff_compressor.h"

namespace {

// Files of sixteen hunks, an error word now and then.
std::string make_diff(size_t target) { return wisp::bench::make_diff(target, 16, true); }

wisp::DiffCompressorConfig wide_config() {
  wisp::DiffCompressorConfig c;
  c.max_context_lines = SIZE_MAX;
  c.max_hunks_per_file = SIZE_MAX;
  c.max_files = SIZE_MAX;
  c.drop_noise_hunks = true;
  c.min_lines_for_ccr = 0;
  return c;
}

void run(benchmark::State& state, const wisp::DiffCompressorConfig& config, const std::string& text,
         const std::string& context) {
  const wisp::DiffCompressor compressor(config);
  for (auto _ : state) benchmark::DoNotOptimize(compressor.compress(text, context));
  state.SetBytesProcessed(static_cast<int64_t>(text.size() + context.size()) * state.iterations());
}

void BM_DiffTypical(benchmark::State& state) {
  run(state, {}, make_diff(static_cast<size_t>(state.range(0)) << 20), "timeout handler user");
}
BENCHMARK(BM_DiffTypical)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_DiffTypicalWide(benchmark::State& state) {
  run(state, wide_config(), make_diff(static_cast<size_t>(state.range(0)) << 20), "");
}
BENCHMARK(BM_DiffTypicalWide)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// One long added line.
void BM_DiffOneLongLine(benchmark::State& state) {
  const std::string text = "diff --git a/x b/x\n@@ -1 +1 @@\n+" +
                           std::string(static_cast<size_t>(state.range(0)) << 20, 'a');
  run(state, wide_config(), text, "");
}
BENCHMARK(BM_DiffOneLongLine)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// Millions of short lines with carriage returns, all in one hunk.
void BM_DiffManyLines(benchmark::State& state) {
  std::string text = "diff --git a/x b/x\n@@ -1 +1 @@\n";
  for (int64_t i = 0; i < state.range(0) * 1000000; ++i) text += (i % 7) ? " \r\n" : "+\r\n";
  run(state, wisp::DiffCompressorConfig{}, text, "");
}
BENCHMARK(BM_DiffManyLines)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// A long context of distinct words against a large diff: every hunk is searched for every
// word, so this shows whether the search is one pass per hunk.
void BM_DiffLongContext(benchmark::State& state) {
  std::string context;
  for (int64_t i = 0; i < state.range(0) * 100000; ++i) context += "word" + std::to_string(i) + " ";
  run(state, wisp::DiffCompressorConfig{}, make_diff(4u << 20), context);
}
BENCHMARK(BM_DiffLongContext)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Header-like lines only: a section per line.
void BM_DiffManyFiles(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0) * 100000; ++i) {
    text += "diff --git a/f" + std::to_string(i) + " b/f\n@@ -1 +1 @@\n+x\n";
  }
  run(state, wisp::DiffCompressorConfig{}, text, "");
}
BENCHMARK(BM_DiffManyFiles)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
