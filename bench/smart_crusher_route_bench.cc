// The whole road of one array of objects: item texts, sizer, lossless candidate, analysis,
// keep plan, duplicate folding, offload and kept-row table. Throughput is reported in bytes
// of item text (compact JSON); the hostile shapes (every key distinct, one row wider than all
// others together) show whether the time stays proportional to the input.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "transforms/smart_crusher/array_crush.h"
#include "util/json_reader.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

struct Fixture {
  json::Array items;
  size_t bytes = 0;
};

const Fixture& fixture(int shape, size_t n) {
  static std::map<std::pair<int, size_t>, Fixture> cache;
  auto it = cache.find({shape, n});
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(7);
  const char* levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
  const char* words[] = {"request", "handled", "cache", "miss",  "user",     "login",
                         "refresh", "token",   "queue", "retry", "upstream", "slow"};
  std::string text = "[";
  if (shape == 2) {  // one row holding n keys of its own, then n narrow rows
    text += R"({"id":-1)";
    for (size_t j = 0; j < n; ++j) text += R"(,"w)" + std::to_string(j) + R"(":"v")";
    text += "}";
  }
  for (size_t i = 0; i < n; ++i) {
    if (i != 0 || shape == 2) text += ',';
    if (shape == 0) {  // log-like rows
      std::string msg;
      for (int w = 0; w < 6; ++w) msg += std::string(w ? " " : "") + words[rng() % 12];
      text += R"({"id":)" + std::to_string(i + 1) + R"(,"ts":)" +
              std::to_string(1700000000 + i * 3) + R"(,"level":")" +
              levels[(rng() % 100) < 2 ? 3 : rng() % 3] + R"(","message":")" + msg +
              R"(","latency_ms":)" + std::to_string(5 + rng() % 400) + R"(,"region":"eu-)" +
              std::to_string(rng() % 3) + R"("})";
    } else if (shape == 1) {  // every key distinct
      text += R"({"k)" + std::to_string(i) + R"(":)" + std::to_string(i) + "}";
    } else {
      text += R"({"id":)" + std::to_string(i) + R"(,"s":"row )" + std::to_string(i % 13) + R"("})";
    }
  }
  text += "]";
  json::ParseResult r = json::parse(text);
  if (!r.ok) std::abort();
  Fixture& f = cache[{shape, n}];
  f.items = std::move(r.value.as_array());
  for (const json::Value& v : f.items) f.bytes += compact_json(v).size();
  return f;
}

void run(benchmark::State& state, int shape) {
  const Fixture& f = fixture(shape, static_cast<size_t>(state.range(0)));
  const SmartCrusher engine = build_default_engine({});
  for (auto _ : state) {
    CrushArrayResult r = crush_array(engine, f.items, "", 1.0);
    benchmark::DoNotOptimize(r.items.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

void BM_CrushArrayLogRows(benchmark::State& state) { run(state, 0); }
void BM_CrushArrayDistinctKeys(benchmark::State& state) { run(state, 1); }
void BM_CrushArrayOneWideRow(benchmark::State& state) { run(state, 2); }
BENCHMARK(BM_CrushArrayLogRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrushArrayDistinctKeys)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrushArrayOneWideRow)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wisp::crusher
