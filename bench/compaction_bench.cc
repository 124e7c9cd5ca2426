// Lossless compaction: compact_table + csv-schema over 100k realistic rows, and the document
// walker over a 10 MB document. Throughput is counted in bytes of input JSON text.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ccr/in_memory.h"
#include "transforms/smart_crusher/compaction/compactor.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/compaction/formatter.h"
#include "util/json_reader.h"
#include "util/pyjson.h"

namespace {

using namespace wisp;
using namespace wisp::compaction;

// Zero-pads 0..9 to two digits: two(7) gives "07", two(42) gives "42"; values from 10 up pass
// through unchanged.
std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Log-like rows: 13 fields (timestamps, levels, services, hosts, paths, latencies, ids).
std::string log_rows(size_t n, uint64_t seed) {
  // INFO fills three of the six slots, so half the draws give INFO.
  static const char* kLevels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
  static const char* kServices[] = {"auth", "billing", "search", "gateway", "users"};
  static const char* kPaths[] = {"/api/v1/users/", "/api/v1/orders/", "/api/v2/search/",
                                 "/static/img/", "/health/"};
  // The \\\" in the literal puts a backslash and a quote into the text, so the reader meets
  // escaped quotes inside one message.
  static const char* kMsgs[] = {"request completed", "cache miss, fetching from origin",
                                "upstream timeout after retry", "user \\\"login\\\" ok",
                                "slow query detected"};
  // Seeded by the caller, so each row set is reproducible and different seeds give different rows.
  std::mt19937_64 rng(seed);
  std::string s = "[";
  int64_t t = 0;
  for (size_t i = 0; i < n; ++i) {
    // t advances by 0, 1 or 2 seconds a row, so timestamps never go back and often repeat; t =
    // 3725 gives hour 1, minute 2, second 5, written "01:02:05".
    t += static_cast<int64_t>(rng() % 3);
    int sec = static_cast<int>(t % 60), min = static_cast<int>(t / 60 % 60),
        hour = static_cast<int>(t / 3600 % 24);
    // A comma goes before every row but the first; n = 0 yields "[]".
    if (i) s += ",";
    s += "{\"timestamp\":\"2024-03-15T" + two(hour) + ":" + two(min) + ":" + two(sec) + "Z\"";
    s += ",\"level\":\"" + std::string(kLevels[rng() % 6]) + "\"";
    s += ",\"service\":\"" + std::string(kServices[rng() % 5]) + "\"";
    s += ",\"host\":\"web-" + std::to_string(rng() % 12) + ".prod.internal\"";
    // request_id and seq follow i, so these two fields are unique per row.
    s += ",\"request_id\":\"req-" + std::to_string(1000000 + i) + "\"";
    s += ",\"seq\":" + std::to_string(i + 1);
    s += ",\"method\":\"" + std::string(rng() % 4 ? "GET" : "POST") + "\"";
    s += ",\"path\":\"" + std::string(kPaths[rng() % 5]) + std::to_string(rng() % 5000) + "\"";
    s += ",\"status\":" + std::string(rng() % 10 ? "200" : "503");
    // One decimal digit from 1 to 9, so a latency never ends in ".0".
    s += ",\"latency_ms\":" + std::to_string(rng() % 900) + "." + std::to_string(1 + rng() % 9);
    s += ",\"bytes\":" + std::to_string(rng() % 100000);
    s += ",\"message\":\"" + std::string(kMsgs[rng() % 5]) + "\"";
    s += ",\"user\":{\"id\":" + std::to_string(rng() % 900) + ",\"tier\":\"" +
         (rng() % 3 ? "free" : "pro") + "\"}";
    s += "}";
  }
  return s + "]";
}

// API-like rows: 16 fields (ids, names, e-mails, dates, amounts, flags, tags, nested objects).
std::string api_rows(size_t n, uint64_t seed) {
  static const char* kFirst[] = {"Ada", "Grace", "Linus", "Barbara", "Ken", "José", "Zoë"};
  static const char* kRoles[] = {"admin", "member", "viewer", "owner"};
  static const char* kCountries[] = {"DE", "US", "FR", "JP", "BR"};
  std::mt19937_64 rng(seed);
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ",";
    std::string first = kFirst[rng() % 7];
    s += "{\"id\":" + std::to_string(50000 + i);
    s += ",\"uuid\":\"usr_" + std::to_string(rng() % 100000000) + "\"";
    s += ",\"name\":\"" + first + " " + std::to_string(rng() % 1000) + "\"";
    // Built from the first name and i, so every e-mail is unique although names repeat.
    s += ",\"email\":\"" + first + std::to_string(i) + "@example.com\"";
    s += ",\"role\":\"" + std::string(kRoles[rng() % 4]) + "\"";
    s += ",\"active\":" + std::string(rng() % 5 ? "true" : "false");
    // two() pads the cents: 12 and 5 give "12.05".
    s += ",\"balance\":" + std::to_string(rng() % 10000) + "." + two(static_cast<int>(rng() % 100));
    s += ",\"score\":" + std::to_string(rng() % 100);
    s += ",\"created_at\":\"2023-" + two(1 + static_cast<int>(rng() % 12)) + "-" +
         two(1 + static_cast<int>(rng() % 28)) + "T10:00:00Z\"";
    s += ",\"country\":\"" + std::string(kCountries[rng() % 5]) + "\"";
    s += ",\"plan\":\"plan-" + std::string(rng() % 2 ? "basic" : "premium") + "-2024\"";
    s +=
        ",\"tags\":[\"t" + std::to_string(rng() % 5) + "\",\"t" + std::to_string(rng() % 5) + "\"]";
    s += ",\"address\":{\"city\":\"City " + std::to_string(rng() % 50) + "\",\"zip\":\"" +
         std::to_string(10000 + rng() % 80000) + "\"}";
    s += ",\"avatar\":\"https://cdn.example.com/avatars/" + std::to_string(rng() % 100000) +
         ".png\"";
    // Two draws in three give null, the third a string, so the column mixes types.
    s += ",\"notes\":" + std::string(rng() % 3 ? "null" : "\"call back, maybe\"");
    s += ",\"version\":3}";
  }
  return s + "]";
}

// bytes_per_second is shown in MiB/s; the goal is set in MB/s (10^6 bytes), shown as MB_per_s.
void set_throughput(benchmark::State& state, size_t input_bytes) {
  // MB_per_s uses kIsIterationInvariantRate, which multiplies the value by the iteration count and
  // divides by elapsed time: 12 MB of input, 10 iterations in 2 s give 60.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input_bytes));
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(input_bytes) / 1e6,
                         benchmark::Counter::kIsIterationInvariantRate);
}

void run_table(benchmark::State& state, const std::string& text) {
  // Parsed once, outside the timed loop; every iteration reuses the same array.
  json::ParseResult parsed = json::parse(text);
  if (!parsed.ok) {
    state.SkipWithError("parse failed");
    return;
  }
  // One store, handed to every iteration through cfg.store.
  auto store = std::make_shared<InMemoryCcrStore>(1000, 1800, 0);
  CompactorConfig cfg;
  cfg.store = store;
  CsvSchemaFormatter formatter;
  size_t out_len = 0;
  for (auto _ : state) {
    Compaction c = compact_table(parsed.value.as_array(), cfg);
    std::string out = formatter.format(c);
    out_len = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_throughput(state, text.size());
  // Ratio of the last iteration's output length to the input length: 4 MB out of 20 MB gives 0.2.
  state.counters["ratio"] = static_cast<double>(out_len) / static_cast<double>(text.size());
}

void BM_CompactTableCsv_Logs100k(benchmark::State& state) {
  static const std::string text = log_rows(100000, 1);
  run_table(state, text);
}
BENCHMARK(BM_CompactTableCsv_Logs100k)->Unit(benchmark::kMillisecond);

void BM_CompactTableCsv_Api100k(benchmark::State& state) {
  static const std::string text = api_rows(100000, 2);
  run_table(state, text);
}
BENCHMARK(BM_CompactTableCsv_Api100k)->Unit(benchmark::kMillisecond);

// About 10 MB: arrays of log and API rows, rows carrying base64 blobs and HTML, strings
// holding embedded documents, and plain nested objects.
std::string document_10mb() {
  std::string blob;
  // Fills 2048 characters from the 64-letter alphabet at index (i*7 + i/5) % 64: i = 0 gives 'A',
  // i = 1 gives 'H', i = 5 gives 36, which is 'k'.
  for (int i = 0; i < 2048; ++i)
    blob.push_back(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7 + i / 5) % 64]);
  std::string s = "{\"meta\":{\"source\":\"bench\",\"version\":1},\"logs\":" + log_rows(15000, 3) +
                  ",\"users\":" + api_rows(9000, 4) + ",\"attachments\":[";
  for (int i = 0; i < 600; ++i) {
    if (i) s += ",";
    // blob.substr(i % 7) drops 0 to 6 leading characters, so neighbouring attachments differ in
    // length (i = 3 keeps 2045); the HTML carries a run of 300 'x'.
    s += "{\"name\":\"file" + std::to_string(i) + ".bin\",\"data\":\"" + blob.substr(i % 7) +
         "\",\"html\":\"<div><p>row " + std::to_string(i) + "</p><br><span>" +
         std::string(300, 'x') + "</span></div>\"}";
  }
  s += "],\"embedded\":[";
  std::string inner = log_rows(40, 5);
  std::string escaped;
  // Escaping both backslash and quote turns the inner array into one valid JSON string; the
  // backslashes already in the messages are doubled too, so the escaped quotes stay escaped.
  for (char c : inner) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  for (int i = 0; i < 150; ++i) {
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(i) + ",\"payload\":\"" + escaped + "\"}";
  }
  s += "],\"config\":{";
  // 2000 distinct keys, each holding a small object, so the config is a wide object rather than an
  // array.
  for (int i = 0; i < 2000; ++i) {
    if (i) s += ",";
    s += "\"key" + std::to_string(i) + "\":{\"enabled\":true,\"limit\":" + std::to_string(i) +
         ",\"label\":\"setting number " + std::to_string(i) + "\"}";
  }
  return s + "}}";
}

const std::string& document_text() {
  // Built on the first call and shared by the three 10 MB benchmarks, so the document is generated
  // once.
  static const std::string text = document_10mb();
  return text;
}

void BM_CompactValue_Document10MB(benchmark::State& state) {
  const std::string& text = document_text();
  json::ParseResult parsed = json::parse(text);
  if (!parsed.ok) {
    state.SkipWithError(parsed.error.c_str());
    return;
  }
  auto store = std::make_shared<InMemoryCcrStore>(1000, 1800, 0);
  CompactionConfig config = with_store(default_compaction_config(), store);
  size_t refs_n = 0;
  for (auto _ : state) {
    // compact_value consumes its input by move, so each pass needs a fresh copy; timing is paused
    // so the copy is not counted.
    state.PauseTiming();
    json::Value copy = parsed.value;
    state.ResumeTiming();
    std::vector<DroppedRef> refs;
    json::Value out = compact_value(std::move(copy), config, refs);
    refs_n = refs.size();
    benchmark::DoNotOptimize(&out);
    state.PauseTiming();
    { json::Value drop = std::move(out); }
    state.ResumeTiming();
  }
  set_throughput(state, text.size());
  // refs holds the count of the last pass; MB reports the input size in units of 10^6 bytes.
  state.counters["refs"] = static_cast<double>(refs_n);
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_CompactValue_Document10MB)->Unit(benchmark::kMillisecond);

// The whole document entry: read, walk, write compact text.
void BM_CompactDocumentText_10MB(benchmark::State& state) {
  const std::string& text = document_text();
  auto store = std::make_shared<InMemoryCcrStore>(1000, 1800, 0);
  CompactionConfig config = with_store(default_compaction_config(), store);
  size_t out_len = 0;
  for (auto _ : state) {
    // Reading happens inside the loop because compact_value consumes the parsed value.
    json::ParseResult parsed = json::parse(text);
    std::vector<DroppedRef> refs;
    json::Value out = compact_value(std::move(parsed.value), config, refs);
    std::string written;
    py_json_dumps(out, written,
                  PyJsonOptions{.sort_keys = false, .compact = true, .ensure_ascii = false});
    // Feeds the ratio counter below.
    out_len = written.size();
    benchmark::DoNotOptimize(written.data());
  }
  set_throughput(state, text.size());
  state.counters["ratio"] = static_cast<double>(out_len) / static_cast<double>(text.size());
}
BENCHMARK(BM_CompactDocumentText_10MB)->Unit(benchmark::kMillisecond);

// The reader alone over the same document, as the yardstick for the entry above.
void BM_ParseOnly_10MB(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    // As in the entry above, the parse result is freed inside the timed region, so both measure
    // the same teardown.
    json::ParseResult parsed = json::parse(text);
    benchmark::DoNotOptimize(&parsed);
  }
  set_throughput(state, text.size());
}
BENCHMARK(BM_ParseOnly_10MB)->Unit(benchmark::kMillisecond);

}  // namespace
