// Error-indicator test and line scoring over large log-like texts without indicator words (the
// whole text must be read), and the matcher on its own.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "signals/keyword_detector.h"

namespace {

// Log lines of ordinary traffic: "server", "user", "request" and "parameter" make the two-byte
// start filter stop often ("er", "re", "pa"), so this is not an easy text for it.
std::string log_text(size_t bytes) {
  static const char* kLevels[] = {"INFO", "DEBUG", "TRACE", "NOTICE"};
  static const char* kMessages[] = {
      "request served for user alice from server web-3",
      "cache refreshed after expiry, entries=4096",
      "parameter parsing completed in handler",
      "connection pool resized to 32 workers",
      "user session created; token rotated",
      "GET /api/v1/items?page=3 200 OK",
      "retrying upstream fetch (attempt 2 of 5)",
      "scheduler tick: 17 jobs queued, 3 running",
  };
  std::mt19937 rng(7);
  std::string out;
  out.reserve(bytes + 200);
  while (out.size() < bytes) {
    out += "2024-05-17T12:";
    out += std::to_string(10 + rng() % 50);
    out += ":";
    out += std::to_string(10 + rng() % 50);
    out += ".123Z ";
    out += kLevels[rng() % 4];
    out += " ";
    out += kMessages[rng() % 8];
    out += " id=";
    out += std::to_string(rng());
    out += "\n";
  }
  out.resize(bytes);
  return out;
}

const wisp::KeywordDetector& detector() {
  static const wisp::KeywordDetector d =
      wisp::build_keyword_detector(wisp::default_keyword_registry());
  return d;
}

void BM_ContentHasErrorIndicators(benchmark::State& state) {
  const std::string text = log_text(100u << 20);
  for (auto _ : state) {
    bool found = detector().has_error_indicators(text);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ContentHasErrorIndicators)->Unit(benchmark::kMillisecond);

// Peer: a plain single-word substring search over the same text (std::string_view::find).
void BM_PlainFindOneWord(benchmark::State& state) {
  const std::string text = log_text(100u << 20);
  std::string_view view(text);
  for (auto _ : state) {
    size_t pos = view.find("traceback");
    benchmark::DoNotOptimize(pos);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PlainFindOneWord)->Unit(benchmark::kMillisecond);

void BM_ScoreLinePerLine(benchmark::State& state) {
  const std::string text = log_text(16u << 20);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) nl = rest.size() - 1;
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  for (auto _ : state) {
    int hits = 0;
    for (std::string_view line : lines) {
      hits += detector().score_line(line, wisp::ScoreContext::kLog).category !=
              wisp::KeywordCategory::kNone;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScoreLinePerLine)->Unit(benchmark::kMillisecond);

}  // namespace
