// The crush entry over whole documents: arrays of strings, numbers and mixed values, wide
// objects and nested documents. Throughput is in bytes of content; equal throughput at 10k
// and 100k elements shows the walk and the value crushers stay linear.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>

#include "transforms/smart_crusher/engine.h"
#include "transforms/smart_crusher/walk.h"

namespace wisp::crusher {
namespace {

enum Shape { kStrings, kNumbers, kMixed, kWideObjects, kEmbedded };

std::string make_content(Shape shape, size_t n) {
  std::mt19937_64 rng(7);
  const char* words[] = {"request", "handled", "cache", "miss",  "user", "login",
                         "refresh", "token",   "queue", "retry", "slow", "ok"};
  auto line = [&] {
    std::string s = "2024-05-0" + std::to_string(1 + rng() % 9) + " ";
    for (int w = 0; w < 6; ++w) s += std::string(words[rng() % 12]) + " ";
    if (rng() % 50 == 0) s += "failed";
    return s;
  };
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    switch (shape) {
      case kStrings:
        out += "\"" + line() + "\"";
        break;
      case kNumbers:
        out += std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100);
        break;
      case kMixed:
        if (i % 3 == 0) {
          out += std::to_string(rng() % 1000);
        } else if (i % 3 == 1) {
          out += "\"" + line() + "\"";
        } else {
          out += "null";
        }
        break;
      case kWideObjects: {
        // Objects of 12 members: each goes to the object crusher.
        out += "{";
        for (int m = 0; m < 12; ++m) {
          out += (m ? ",\"f" : "\"f") + std::to_string(m) + "\":\"" + line() + "\"";
        }
        out += "}";
        break;
      }
      case kEmbedded:
        // Strings holding small JSON documents.
        out += "\"{\\\"msg\\\":\\\"" + line() + "\\\",\\\"n\\\":[1,2,3]}\"";
        break;
    }
  }
  return out + "]";
}

const std::string& content(Shape shape, size_t n) {
  static std::map<std::pair<int, size_t>, std::string> cache;
  auto key = std::make_pair(static_cast<int>(shape), n);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make_content(shape, n)).first;
  return it->second;
}

void BM_Crush(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const std::string& text = content(shape, static_cast<size_t>(state.range(1)));
  const SmartCrusher engine = build_default_engine({});
  for (auto _ : state) {
    CrushResult r = crush(engine, text, "", 1.0);
    benchmark::DoNotOptimize(r.compressed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Crush)
    ->ArgsProduct({{kStrings, kNumbers, kMixed, kWideObjects, kEmbedded}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wisp::crusher
