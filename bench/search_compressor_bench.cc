// Search compression over large grep-style output, whole and by step, and over hostile
// shapes: one long line of separators and digits, and a long context.
#include <benchmark/benchmark.h>

#include <string>

#include "transforms/search_compressor/parser.h"
#include "transforms/search_compressor/scores.h"
#include "transforms/search_compressor/search_compressor.h"
#include "transforms/search_compressor/selection.h"

namespace {

// 16u << 20 is 16,777,216 bytes. The loop below stops at the first line that reaches it.
constexpr size_t kTarget = 16u << 20;  // 16 MB

// Matches from a few hundred files, colon and hyphen (context) lines, some errors and TODOs.
const std::string& grep_output() {
  // The text is built once, on the first call, before any timed loop. Every benchmark that calls
  // this function shares it.
  static const std::string text = [] {
    std::string out;
    // One iteration appends a single line of well under 256 bytes, so the final append fits in the
    // reserved space.
    out.reserve(kTarget + 256);
    for (uint64_t i = 0; out.size() < kTarget; ++i) {
      const std::string file =
          "src/pkg" + std::to_string(i % 37) + "/module_" + std::to_string(i % 311) + ".py";
      // Every fifth line uses '-' in place of ':', giving the file-line-text context form. For
      // example, i = 5 gives "src/pkg5/module_5.py-36-".
      const char sep = i % 5 == 0 ? '-' : ':';
      // The line number 1 + (i * 7) % 4000 stays in 1..4000. For example, i = 3 gives 22.
      out += file + sep + std::to_string(1 + (i * 7) % 4000) + sep;
      // Cases 0, 1 and 2 each take one ninth of the lines. The remaining six ninths are generic
      // compute lines. Whenever i is a multiple of 45, a raise line also uses the hyphen
      // separator.
      switch (i % 9) {
        case 0:
          out += "    raise ValueError(\"request " + std::to_string(i) + " failed\")  # error";
          break;
        case 1:
          out += "    # TODO: handle the retry budget for worker " + std::to_string(i % 16);
          break;
        case 2:
          out += "    logger.warning(\"slow upstream: %s\", elapsed)";
          break;
        default:
          out += "    result = compute_value(items[" + std::to_string(i % 1000) + "], timeout=30)";
      }
      out += '\n';
    }
    return out;
  }();
  return text;
}

constexpr const char* kContext = "retry budget upstream timeout compute_value worker";

void BM_SearchCompress(benchmark::State& state) {
  const std::string& text = grep_output();
  wisp::SearchCompressorConfig config;
  // Only this benchmark sets keywords. The step benchmarks use the default configuration, so their
  // times do not add up exactly to this one.
  config.context_keywords = {"raise", "Timeout"};
  const wisp::SearchCompressor engine = wisp::make_search_compressor(config);
  for (auto _ : state) benchmark::DoNotOptimize(wisp::compress(engine, text, kContext, 1.0));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_SearchCompress)->Unit(benchmark::kMillisecond);

void BM_SearchParse(benchmark::State& state) {
  const std::string& text = grep_output();
  for (auto _ : state) benchmark::DoNotOptimize(wisp::parse_search_lines(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_SearchParse)->Unit(benchmark::kMillisecond);

void BM_SearchScore(benchmark::State& state) {
  const std::string& text = grep_output();
  // Parsing runs once, outside the loop, so each iteration times only scoring over the same parsed
  // files.
  const wisp::SearchCompressor engine = wisp::make_search_compressor({});
  wisp::ParsedSearch parsed = wisp::parse_search_lines(text);
  for (auto _ : state) wisp::search::score_matches(engine, parsed.files, kContext);
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_SearchScore)->Unit(benchmark::kMillisecond);

void BM_SearchSelect(benchmark::State& state) {
  const std::string& text = grep_output();
  const wisp::SearchCompressor engine = wisp::make_search_compressor({});
  wisp::ParsedSearch parsed = wisp::parse_search_lines(text);
  // Scoring runs once, before the loop, following the order parse, score, select. The loop
  // therefore times selection alone.
  wisp::search::score_matches(engine, parsed.files, kContext);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wisp::search::select_matches(engine, parsed.files, 1.0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_SearchSelect)->Unit(benchmark::kMillisecond);

// Hostile: one line of 4 MB of separator and digit runs that never open a field, then a
// match whose text repeats them, with that text as the context (one long word that the
// matcher must hold).
void BM_SearchHostileLine(benchmark::State& state) {
  // The 11-byte unit repeats until it reaches 2,097,152 bytes. That takes 190,651 copies, or
  // 2,097,161 bytes.
  std::string runs;
  while (runs.size() < (2u << 20)) runs += ":1-2::-3:4-";
  // The line holds the runs twice, about 4 MiB in all, with "f:1:" between them and no newline
  // anywhere.
  const std::string line = "x" + runs + "f:1:" + runs;
  const wisp::SearchCompressor engine = wisp::make_search_compressor({});
  for (auto _ : state) benchmark::DoNotOptimize(wisp::compress(engine, line, runs, 1.0));
  // The long context is scanned along with the line, so its bytes count toward throughput.
  state.SetBytesProcessed(static_cast<int64_t>(line.size() + runs.size()) * state.iterations());
}
BENCHMARK(BM_SearchHostileLine)->Unit(benchmark::kMillisecond);

// Hostile: a context of a hundred thousand distinct words over the large output.
void BM_SearchLongContext(benchmark::State& state) {
  const std::string& text = grep_output();
  std::string context;
  // The context holds the words "word0" through "word99999". None of them occur in the generated
  // output, so the time reflects the size of the context, not the number of matches.
  for (int i = 0; i < 100000; ++i) context += "word" + std::to_string(i) + " ";
  const wisp::SearchCompressor engine = wisp::make_search_compressor({});
  for (auto _ : state) benchmark::DoNotOptimize(wisp::compress(engine, text, context, 1.0));
  state.SetBytesProcessed(static_cast<int64_t>(text.size() + context.size()) * state.iterations());
}
BENCHMARK(BM_SearchLongContext)->Unit(benchmark::kMillisecond);

}  // namespace

// A million files of one match each, every limit at its maximum: all of them are kept.
const std::string& many_files() {
  // The text is built once: 1,000,000 lines, each naming a distinct file with one match. For
  // example, i = 5 gives "f5.py:5:x5".
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < 1000000; ++i) {
      out += "f" + std::to_string(i) + ".py:" + std::to_string(i) + ":x" + std::to_string(i) + "\n";
    }
    return out;
  }();
  return text;
}

wisp::SearchCompressor unlimited_engine() {
  wisp::SearchCompressorConfig config;
  // ~uint64_t{0} is the largest uint64_t, so neither the file cap nor the match cap can bind.
  config.max_files = config.max_total_matches = ~uint64_t{0};
  return wisp::make_search_compressor(config);
}

void BM_SearchManyFiles(benchmark::State& state) {
  const std::string& text = many_files();
  const wisp::SearchCompressor engine = unlimited_engine();
  // An empty context leaves no query words to weigh matches by.
  for (auto _ : state) benchmark::DoNotOptimize(wisp::compress(engine, text, "", 1.0));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_SearchManyFiles)->Unit(benchmark::kMillisecond);

void BM_SearchManyFilesParse(benchmark::State& state) {
  const std::string& text = many_files();
  for (auto _ : state) benchmark::DoNotOptimize(wisp::parse_search_lines(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_SearchManyFilesParse)->Unit(benchmark::kMillisecond);

void BM_SearchManyFilesSelect(benchmark::State& state) {
  const std::string& text = many_files();
  const wisp::SearchCompressor engine = unlimited_engine();
  // No scoring step runs before this selection, unlike BM_SearchSelect.
  wisp::ParsedSearch parsed = wisp::parse_search_lines(text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wisp::search::select_matches(engine, parsed.files, 1.0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_SearchManyFilesSelect)->Unit(benchmark::kMillisecond);
