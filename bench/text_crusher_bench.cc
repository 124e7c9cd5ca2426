// The text crusher end to end over large prose, with and without a query, and over inputs
// shaped to stress one step (many tiny repeated sentences, long repeat windows).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "ccr/in_memory.h"
#include "transforms/text_crusher/text_crusher.h"
#include "transforms/text_crusher/segmenter.h"

namespace {

// Paragraphs of random sentences over a small vocabulary, with headings, list lines, a fence
// and a custom tag block now and then.
std::string prose(size_t bytes) {
  static const char* kWords[] = {
      "the",     "service", "request", "returned", "an",      "error",   "while", "cache",
      "entries", "were",    "evicted", "Alpha",    "Gateway", "timeout", "user",  "session",
      "config",  "update",  "rolled",  "back",     "after",   "review",  "note",  "latency",
      "grew",    "sharply", "during",  "peak",     "hours",   "Berlin",  "Oslo",  "deploy",
      "version", "3.2.1",   "queue",   "depth",    "reached", "limits",  "and",   "then"};
  std::mt19937 rng(11);
  std::string out;
  out.reserve(bytes + 400);
  size_t paragraph = 0;
  while (out.size() < bytes) {
    if (paragraph % 8 == 0) out += "## Section " + std::to_string(paragraph / 8) + "\n\n";
    if (paragraph % 5 == 2) out += "- list item about " + std::string(kWords[rng() % 40]) + "\n\n";
    if (paragraph % 11 == 3) out += "```\ncode line " + std::to_string(rng()) + "\n```\n\n";
    if (paragraph % 7 == 5) out += "<tool_call id=\"" + std::to_string(rng()) + "\">x</tool_call> ";
    const size_t sentences = 1 + rng() % 8;
    for (size_t s = 0; s < sentences; ++s) {
      out += s ? " Word" : "Word";
      const size_t n = 6 + rng() % 14;
      for (size_t i = 0; i < n; ++i) {
        out += ' ';
        out += kWords[rng() % 40];
      }
      out += '.';
    }
    out += "\n\n";
    ++paragraph;
  }
  return out;
}

void run(benchmark::State& state, const wisp::TextCrusher& engine, const std::string& text,
         const std::string& context) {
  uint64_t kept = 0, dropped = 0, total = 0;
  for (auto _ : state) {
    wisp::InMemoryCcrStore store(1000, 1800, 0);
    wisp::TextCrushResult r = wisp::compress(engine, text, context, 1.0, store);
    kept = r.segments_kept;
    total = r.segments_total;
    dropped = r.segments_dropped_by_dedup;
    benchmark::DoNotOptimize(r);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["repeats"] = static_cast<double>(dropped);
  state.counters["total"] = static_cast<double>(total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// At three sizes: the time per byte stays flat when every step is linear.
void BM_TextCrushProse(benchmark::State& state) {
  const std::string text = prose(static_cast<size_t>(state.range(0)));
  static const wisp::TextCrusher engine = wisp::make_text_crusher({});
  run(state, engine, text, "");
}
BENCHMARK(BM_TextCrushProse)
    ->Arg(1 << 17)
    ->Arg(1 << 18)
    ->Arg(1 << 20)
    ->Arg(1 << 22)
    ->Unit(benchmark::kMillisecond);

void BM_TextCrushProseWithQuery(benchmark::State& state) {
  static const std::string text = prose(1u << 20);
  static const wisp::TextCrusher engine = wisp::make_text_crusher({});
  run(state, engine, text, "gateway timeout in Berlin");
}
BENCHMARK(BM_TextCrushProseWithQuery)->Unit(benchmark::kMillisecond);

// Segmentation alone, the floor every crush pays.
void BM_TextSegmentProse(benchmark::State& state) {
  static const std::string text = prose(1u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(wisp::text::segment_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TextSegmentProse)->Unit(benchmark::kMillisecond);

void BM_TextCrushTinySentences(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "A. ";
  static const wisp::TextCrusher engine = wisp::make_text_crusher({});
  run(state, engine, text, "");
}
BENCHMARK(BM_TextCrushTinySentences)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

// Two long near-identical sentences (letters only, so their shapes differ) with a repeat
// window of half their words.
void BM_TextCrushLongWindows(benchmark::State& state) {
  std::string words;
  for (int i = 0; i < 50000; ++i) {
    words += "Word";
    for (int v = i + 1; v; v /= 26) words += static_cast<char>('a' + v % 26);
    words += ' ';
  }
  std::string text = "Intro. " + words + ". " + words + "Extra. " + prose(4096);
  wisp::TextCrusherConfig config;
  config.shingle_size = 25000;
  config.always_keep_first = 0;
  static const wisp::TextCrusher engine = wisp::make_text_crusher(config);
  run(state, engine, text, "");
}
BENCHMARK(BM_TextCrushLongWindows)->Unit(benchmark::kMillisecond);

}  // namespace
