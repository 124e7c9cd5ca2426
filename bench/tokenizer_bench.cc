// Token counting throughput, and what the first counter of a process costs.
//
// BM_CountTokens/<encoding>/<text> counts one text per iteration (bytes/s is the figure).
// With WISP_BENCH_TOKEN_TEXTS naming a folder, its files are the texts; otherwise built-in
// texts. The side-by-side figures against the reference tokenizer come from bench/compare.py
// (bench/side_tokens.py).
// BM_FirstCounter reports first_ready_us, measured once at start-up before anything else
// touched an encoding (making the first o200k_base counter and counting one word), and
// table_bytes, the size of the o200k_base tables.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/tiktoken_impl.h"

namespace {

double first_counter_us() {
  static const double us = [] {
    const auto start = std::chrono::steady_clock::now();
    const auto counter = wisp::token_counter_for("gpt-4o");
    benchmark::DoNotOptimize(counter->count("hello"));
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count();
  }();
  return us;
}

// Taken during static initialisation, so before any benchmark ran.
const double kFirstCounterUs = first_counter_us();

void BM_FirstCounter(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kFirstCounterUs);
  state.counters["first_ready_us"] = kFirstCounterUs;
  state.counters["table_bytes"] = static_cast<double>(
      wisp::bpe::shared_encoding(wisp::bpe::EncodingId::kO200k)->table().size_bytes());
}
BENCHMARK(BM_FirstCounter)->Iterations(1);

std::string built_in_prose(size_t bytes) {
  static const char* kSentences[] = {
      "The committee met on Tuesday to discuss the budget for next year.",
      "It wasn't clear whether they'd approve the new proposal before the deadline.",
      "Researchers have found that sleep improves memory consolidation in adults.",
      "She said the results were \"promising, but far from conclusive\".",
      "In 1998, the company moved its headquarters to a larger building downtown.",
      "Weather forecasts predict heavy rain and strong winds along the coast.",
  };
  std::mt19937 rng(3);
  std::string out;
  while (out.size() < bytes) {
    out += kSentences[rng() % 6];
    out += (rng() % 5 == 0) ? "\n\n" : " ";
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> texts() {
  std::vector<std::pair<std::string, std::string>> out;
  if (const char* dir = std::getenv("WISP_BENCH_TOKEN_TEXTS")) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream buffer;
      buffer << in.rdbuf();
      out.emplace_back(path.stem().string(), std::move(buffer).str());
    }
    return out;
  }
  out.emplace_back("prose", built_in_prose(1 << 20));
  out.emplace_back("repeated_a", std::string(1 << 20, 'a'));
  out.emplace_back("spaces", std::string(1 << 20, ' '));
  return out;
}

const bool kRegistered = [] {
  for (const auto& [name, text] : texts()) {
    for (const char* model : {"gpt-4o", "gpt-4"}) {
      const auto counter = wisp::tiktoken_counter_for(model);
      benchmark::RegisterBenchmark(
          ("BM_CountTokens/" + counter->encoding() + "/" + name).c_str(),
          [counter = *counter, text = text](benchmark::State& state) {
            uint64_t tokens = 0;
            for (auto _ : state) {
              tokens = counter.count(text);
              benchmark::DoNotOptimize(tokens);
            }
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
            state.counters["tokens"] = static_cast<double>(tokens);
          })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
