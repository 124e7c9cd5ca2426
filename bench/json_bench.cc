// JSON reading, compact writing and item hashes.
//
// item_hash runs one call per row; item_hashes takes all rows in one batch.
//
// Input: the files named by WISP_BENCH_JSON_DOC (one document, e.g. a 10 MB array of rows) and
// WISP_BENCH_JSON_ROWS (an array of rows to hash one by one), as bench/bench_json.py writes
// them; without them a synthetic array of rows is used for both.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "util/json_reader.h"
#include "util/pyjson.h"

namespace {

std::string synthetic(size_t target) {
  std::string s = "[";
  for (size_t i = 0; s.size() < target; ++i) {
    if (i) s += ",";
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"user_)" + std::to_string(i * 7919 % 100000) +
         R"(","active":true,"score":87.25,"tags":["alpha","caf\u00e9"],)"
         R"("address":{"city":"Z\u00fcrich","zip":"08001"},"description":"release build check",)"
         R"("parent":null})";
  }
  return s + "]";
}

std::string load(const char* env, size_t fallback_size) {
  const char* path = std::getenv(env);
  if (path == nullptr || *path == '\0') return synthetic(fallback_size);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& doc_text() {
  static const std::string text = load("WISP_BENCH_JSON_DOC", 10 << 20);
  return text;
}

const wisp::json::Value& rows_value() {
  static const wisp::json::Value v =
      wisp::json::parse(load("WISP_BENCH_JSON_ROWS", 25 << 20)).value;
  return v;
}

void BM_JsonRead(benchmark::State& state) {
  const std::string& text = doc_text();
  for (auto _ : state) {
    wisp::json::ParseResult r = wisp::json::parse(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);

// The crusher's read: long plain texts viewed in the input.
void BM_JsonRead_Borrowing(benchmark::State& state) {
  const std::string& text = doc_text();
  for (auto _ : state) {
    wisp::json::ParseResult r = wisp::json::parse_borrowing(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonRead_Borrowing)->Unit(benchmark::kMillisecond);

// Rows whose keys never repeat from one row to the next (no shape to learn from).
void BM_JsonRead_DistinctKeys(benchmark::State& state) {
  static const std::string text = [] {
    std::string s = "[";
    for (size_t i = 0; s.size() < (10u << 20); ++i) {
      s += i ? ",{" : "{";
      for (int j = 0; j < 8; ++j) {
        s += (j ? ",\"f" : "\"f") + std::to_string(i) + "_" + std::to_string(j) + "\":" +
             std::to_string(i * 8 + j);
      }
      s += "}";
    }
    return s + "]";
  }();
  for (auto _ : state) {
    wisp::json::ParseResult r = wisp::json::parse(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonRead_DistinctKeys)->Unit(benchmark::kMillisecond);

void BM_JsonWriteCompact(benchmark::State& state) {
  const wisp::json::Value v = wisp::json::parse(doc_text()).value;
  for (auto _ : state) {
    std::string out;
    wisp::py_json_dumps(v, out, wisp::kPyJsonCompact);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc_text().size()));
}
BENCHMARK(BM_JsonWriteCompact)->Unit(benchmark::kMillisecond);

void BM_JsonReadWriteCompact(benchmark::State& state) {
  const std::string& text = doc_text();
  for (auto _ : state) {
    wisp::json::ParseResult r = wisp::json::parse(text);
    std::string out;
    wisp::py_json_dumps(r.value, out, wisp::kPyJsonCompact);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReadWriteCompact)->Unit(benchmark::kMillisecond);

void BM_ItemHashRows(benchmark::State& state) {
  const wisp::json::Array& rows = rows_value().as_array();
  for (auto _ : state) {
    for (const wisp::json::Value& r : rows) benchmark::DoNotOptimize(wisp::item_hash(r));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_ItemHashRows)->Unit(benchmark::kMillisecond);

void BM_ItemHashesBatch(benchmark::State& state) {
  const wisp::json::Array& rows = rows_value().as_array();
  for (auto _ : state) benchmark::DoNotOptimize(wisp::item_hashes(rows));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_ItemHashesBatch)->Unit(benchmark::kMillisecond);

}  // namespace
