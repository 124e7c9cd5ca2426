// Adaptive sizer over many items: log lines (about 100 bytes, similar to each other, so the
// near-duplicate bands fill up), short lines (a few words), the lines of a server access log of
// one pattern with varying numbers at 0.5M and 4M lines (the log compressor's budget: minimum
// 10, maximum 100; the time per line should stay flat), a mixed build log (many near
// duplicates), and the compact texts of JSON rows with a few letters past ASCII (the smart
// crusher's budget: minimum 3, maximum 15).
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sizing/adaptive_sizer.h"

namespace {

// Builds n lines from the fixed seed 11, so every run sees the same items; each line joins a
// timestamp whose two numeric fields fall in 10..59 (10 + rng() % 50), one of four levels, one of
// ten messages and an id below 100000, so most lines share their text and differ in their numbers.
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
    // The operands of + are not sequenced, so which rng() draw lands in which field is up to the
    // compiler; each field keeps its range either way.
    std::string line = "2024-05-17T12:" + std::to_string(10 + rng() % 50) + ":" +
                       std::to_string(10 + rng() % 50) + ".123Z " + kLevels[rng() % 4] + " " +
                       kMessages[rng() % 10] + " id=" + std::to_string(rng() % 100000);
    out.push_back(std::move(line));
  }
  return out;
}

// Seed 13: two of twelve words and a number below 1000, so a line runs from 7 bytes ("ok ok 0") to
// 15 bytes (two five-letter words and three digits).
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

// "INFO GET /api/items/<9 digits> <status> <ms>ms", as bench/inputs.py's access_log.
std::vector<std::string> access_lines(size_t n) {
  // Seed 17: the id is below 10^9 and std::to_string does not pad it, so small ids give fewer than
  // nine digits; one draw in four gives status 404, the rest 200, and the latency runs from 1 to
  // 499.
  std::mt19937_64 rng(17);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back("INFO GET /api/items/" + std::to_string(rng() % 1000000000) + " " +
                  (rng() % 4 == 0 ? "404" : "200") + " " + std::to_string(1 + rng() % 499) + "ms");
  }
  return out;
}

// Compiler lines, test progress and warnings numbered by line: many differ in a digit or two.
std::vector<std::string> build_lines(size_t n) {
  // The random draw only picks which of four forms a line takes; its numbers come from i, so each
  // line holds i in full and neighbours differ in a few digits. For i = 1234 in form 0: "[334/900]
  // Building CXX object src/mod34/file1234.cc.o" (1234 % 900 = 334, 1234 % 40 = 34).
  std::mt19937 rng(16);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    // The reference is used only before the next emplace_back, and reserve(n) keeps the vector
    // from reallocating inside the loop.
    std::string& line = out.emplace_back();
    switch (rng() % 4) {
      case 0:
        line.append("[")
            .append(std::to_string(i % 900))
            .append("/900] Building CXX object src/mod");
        line.append(std::to_string(i % 40)).append("/file").append(k).append(".cc.o");
        break;
      case 1:
        line.append("tests/test_mod").append(std::to_string(i % 50)).append(".py::test_case_");
        line.append(k).append(" PASSED [").append(std::to_string(i % 100)).append("%]");
        break;
      case 2:
        line.append("warning: unused variable 'x").append(k).append("' [-Wunused-variable]");
        break;
      // Reached when rng() % 4 is 3.
      default:
        line.append("collected ").append(std::to_string(i % 1000)).append(" items / running step ");
        line.append(k);
    }
  }
  return out;
}

std::vector<std::string> json_rows(size_t n) {
  // Seed 12; three of the five city names carry bytes past ASCII, the other two are plain.
  static const char* kCities[] = {"Z\xc3\xbcrich", "beta", "Caf\xc3\xa9",
                                  "\xe6\x9d\xb1\xe4\xba\xac", "gamma"};
  std::mt19937 rng(12);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Rows are compact JSON without spaces, each unique through its id i, with a nested address
    // object and a description that holds a second city name and another run of bytes past ASCII.
    out.push_back(
        "{\"id\":" + std::to_string(i) + ",\"name\":\"user_" + std::to_string(rng() % 100000) +
        "\",\"active\":" + (rng() % 2 ? "true" : "false") +
        ",\"score\":" + std::to_string(rng() % 10000) + ",\"address\":{\"city\":\"" +
        kCities[rng() % 5] + "\",\"zip\":\"" + std::to_string(rng() % 100000) +
        "\"},\"description\":\"check " + kCities[rng() % 5] + " \xf0\x9f\x9a\x80 release\"}");
  }
  return out;
}

// The views and the byte total are built once, outside the timed loop, so only compute_optimal_k
// is measured; the views point into items, which each caller keeps in a function static. max_k
// stays nullopt when a benchmark passes no maximum, and the last argument is 1.0 on every call.
void run(benchmark::State& state, const std::vector<std::string>& items, uint64_t min_k,
         std::optional<uint64_t> max_k = std::nullopt) {
  std::vector<std::string_view> views(items.begin(), items.end());
  int64_t bytes = 0;
  for (const std::string& s : items) bytes += static_cast<int64_t>(s.size());
  uint64_t k = 0;
  for (auto _ : state) {
    k = wisp::compute_optimal_k(views, min_k, max_k, 1.0);
    // k is otherwise read only after the loop, so this keeps the call from being dropped.
    benchmark::DoNotOptimize(k);
  }
  // Reports the k of the last iteration.
  state.counters["k"] = static_cast<double>(k);
  // Scaling the per-pass totals by the iteration count lets the library print bytes and items per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(items.size()));
}

void BM_ComputeOptimalK_LogLines100k(benchmark::State& state) {
  // The static builds the items on the first run only and reuses them when the benchmark function
  // runs again.
  static const auto items = log_lines(100000);
  run(state, items, 10);
}
BENCHMARK(BM_ComputeOptimalK_LogLines100k)->Unit(benchmark::kMillisecond);

void BM_ComputeOptimalK_ShortLines1M(benchmark::State& state) {
  static const auto items = short_lines(1000000);
  run(state, items, 5);
}
BENCHMARK(BM_ComputeOptimalK_ShortLines1M)->Unit(benchmark::kMillisecond);

void BM_ComputeOptimalK_AccessLog500k(benchmark::State& state) {
  static const auto items = access_lines(500000);
  // Same bounds as the 4M case, so the two times per line can be compared directly.
  run(state, items, 10, 100);
}
BENCHMARK(BM_ComputeOptimalK_AccessLog500k)->Unit(benchmark::kMillisecond);

void BM_ComputeOptimalK_AccessLog4M(benchmark::State& state) {
  static const auto items = access_lines(4000000);
  run(state, items, 10, 100);
}
BENCHMARK(BM_ComputeOptimalK_AccessLog4M)->Unit(benchmark::kMillisecond);

void BM_ComputeOptimalK_BuildLog1M(benchmark::State& state) {
  static const auto items = build_lines(1000000);
  run(state, items, 10, 100);
}
BENCHMARK(BM_ComputeOptimalK_BuildLog1M)->Unit(benchmark::kMillisecond);

void BM_ComputeOptimalK_JsonRows30k(benchmark::State& state) {
  static const auto items = json_rows(30000);
  // Tighter bounds than the line benchmarks: minimum 3, maximum 15.
  run(state, items, 3, 15);
}
BENCHMARK(BM_ComputeOptimalK_JsonRows30k)->Unit(benchmark::kMillisecond);

}  // namespace
