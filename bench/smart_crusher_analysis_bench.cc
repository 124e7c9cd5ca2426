// Smart crusher analysis and keep planning over large arrays, and query-anchor extraction
// on hostile queries. Throughput is reported in bytes of item text (compact JSON) or of query.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "relevance/hybrid_scorer.h"
#include "transforms/smart_crusher/analyzer.h"
#include "transforms/smart_crusher/planners.h"
#include "transforms/smart_crusher/query_anchors.h"
#include "util/json_reader.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

// A Fixture holds parsed items together with their compact JSON. The texts vector views owned, so
// owned must not grow after texts is filled.
struct Fixture {
  json::Array items;
  std::vector<std::string> owned;     // each item's compact JSON
  std::vector<std::string_view> texts;  // views of them
  // bytes is the sum of all compact texts. It is the throughput basis for every analysis
  // benchmark.
  size_t bytes = 0;
};

// finish parses the generated text and aborts if it is malformed. It then moves the array into the
// fixture and serializes each item compactly.
void finish(Fixture& f, const std::string& text) {
  json::ParseResult r = json::parse(text);
  if (!r.ok) std::abort();
  f.items = std::move(r.value.as_array());
  f.owned.reserve(f.items.size());
  for (const json::Value& v : f.items) {
    std::string out;
    py_json_dumps(v, out, kPyJsonCompact);
    f.bytes += out.size();
    f.owned.push_back(std::move(out));
  }
  // The views are taken only once owned is complete. A push_back could reallocate and move the
  // strings, which would leave earlier views dangling.
  f.texts.assign(f.owned.begin(), f.owned.end());
}

// Log-like rows of about 20 fields (about 300 bytes each).
const Fixture& wide_rows(size_t n) {
  // The cache keeps one fixture per size. std::map references stay valid when other entries are
  // inserted, so a returned reference survives later calls with new sizes.
  static std::map<size_t, Fixture> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  // Reseeding with 42 on each build makes the rows for a given n identical across runs.
  std::mt19937_64 rng(42);
  const char* levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
  const char* hosts[] = {"api-1.example.com", "api-2.example.com", "web-1.example.com",
                         "db-1.internal"};
  const char* words[] = {"request", "handled",   "cache",    "miss",  "user",
                         "login",   "refresh",   "token",    "queue", "drained",
                         "retry",   "scheduled", "upstream", "slow",  "ok"};
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    std::string msg;
    for (int w = 0; w < 6; ++w) {
      if (w) msg += ' ';
      msg += words[rng() % 15];
    }
    char uuid[40];
    // The masks and widths produce 8-4-4-4-12 hex digits, 36 characters in all. With the
    // terminator that fits in the 40-byte buffer.
    std::snprintf(uuid, sizeof uuid, "%08llx-%04llx-4%03llx-a%03llx-%012llx",
                  (unsigned long long)(rng() & 0xffffffff), (unsigned long long)(rng() & 0xffff),
                  (unsigned long long)(rng() & 0xfff), (unsigned long long)(rng() & 0xfff),
                  (unsigned long long)(rng() & 0xffffffffffffULL));
    // About 2% of rows draw level 3, ERROR. The rest draw one of the first three levels with a
    // second rng() call.
    const unsigned lvl = (rng() % 100) < 2 ? 3 : static_cast<unsigned>(rng() % 3);
    // Status is 500 when rng() % 50 == 0, about 2% of rows. Every other field draws its own rng()
    // value, so the order of draws decides the data.
    text += "{\"id\":" + std::to_string(i + 1) + ",\"request_id\":\"" + uuid +
            "\",\"ts\":" + std::to_string(1700000000 + i * 3) + ",\"level\":\"" + levels[lvl] +
            "\",\"message\":\"" + msg + "\",\"host\":\"" + hosts[rng() % 4] +
            "\",\"latency_ms\":" + std::to_string(5 + rng() % 400) +
            ".5,\"status\":" + std::to_string((rng() % 50) == 0 ? 500 : 200) +
            ",\"bytes\":" + std::to_string(rng() % 100000) + ",\"user\":\"user" +
            std::to_string(rng() % 5000) + "\",\"region\":\"eu-" + std::to_string(rng() % 3) +
            "\",\"cached\":" + ((rng() & 1) ? "true" : "false") +
            ",\"retries\":" + std::to_string(rng() % 3) + ",\"path\":\"/v1/items/" +
            std::to_string(rng() % 1000) + "\",\"method\":\"GET\",\"version\":\"2.4.1\"" +
            ",\"tags\":[\"a\",\"b" + std::to_string(rng() % 4) +
            "\"],\"meta\":{\"shard\":" + std::to_string(rng() % 16) + ",\"zone\":\"z" +
            std::to_string(rng() % 2) + "\"},\"weight\":" + std::to_string(rng() % 1000) +
            ",\"note\":null}";
  }
  text += "]";
  // cache[n] inserts an empty Fixture, and finish fills it in place so the cached copy is the one
  // returned.
  Fixture& f = cache[n];
  finish(f, text);
  return f;
}

// Objects whose keys are mostly their own: two shared keys and eighteen distinct ones each.
const Fixture& distinct_key_rows(size_t n) {
  // Sizes are cached the same way as in wide_rows. No randomness is used, so the rows follow from
  // n alone.
  static std::map<size_t, Fixture> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    // Only id and kind repeat across rows. The 18 other keys are named f<i>_<j> with the value i *
    // 31 + j; for example, i = 2 and j = 3 gives "f2_3":65. So 1000 rows bring 18,000 distinct
    // keys.
    text += "{\"id\":" + std::to_string(i) + ",\"kind\":\"row\"";
    for (int j = 0; j < 18; ++j) {
      text +=
          ",\"f" + std::to_string(i) + "_" + std::to_string(j) + "\":" + std::to_string(i * 31 + j);
    }
    text += '}';
  }
  text += "]";
  Fixture& f = cache[n];
  finish(f, text);
  return f;
}

// Analysis and planning both run inside the timed loop, because the plan is built from that
// iteration's analysis. The configuration, anchors and scorer are built once.
void run_analysis_and_plan(benchmark::State& state, const Fixture& f, std::string_view query) {
  const SmartCrusherConfig config;
  const AnchorConfig anchors;
  const HybridScorer scorer;
  for (auto _ : state) {
    const ArrayAnalysis analysis = analyze_array(config, f.items, f.texts);
    const CrushPlan plan =
        plan_kept({config, anchors, scorer, query, {f.items, f.texts, analysis, 7}});
    benchmark::DoNotOptimize(plan.kept_indices.data());
  }
  // Throughput uses compact item bytes. The items and MB counters report the input size, with MB
  // in decimal megabytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
  state.counters["items"] = static_cast<double>(f.items.size());
  state.counters["MB"] = static_cast<double>(f.bytes) / 1e6;
}

void BM_AnalyzeAndPlanWide(benchmark::State& state) {
  run_analysis_and_plan(state, wide_rows(static_cast<size_t>(state.range(0))), "");
}
BENCHMARK(BM_AnalyzeAndPlanWide)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AnalyzeAndPlanWideQuery(benchmark::State& state) {
  // The query uses words and a host name that appear in the generated rows.
  run_analysis_and_plan(state, wide_rows(static_cast<size_t>(state.range(0))),
                        "slow upstream on api-2.example.com request 4711");
}
BENCHMARK(BM_AnalyzeAndPlanWideQuery)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AnalyzeAndPlanDistinctKeys(benchmark::State& state) {
  run_analysis_and_plan(state, distinct_key_rows(static_cast<size_t>(state.range(0))), "");
}
BENCHMARK(BM_AnalyzeAndPlanDistinctKeys)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// hostile repeats unit until the query holds at least bytes characters, then appends tail. For
// example, unit "a-" with bytes 5 gives "a-a-a-" followed by the tail.
std::string hostile(std::string_view unit, std::string_view tail, size_t bytes) {
  std::string q;
  q.reserve(bytes + tail.size());
  while (q.size() < bytes) q += unit;
  q += tail;
  return q;
}

void run_anchor_extraction(benchmark::State& state, std::string_view unit, std::string_view tail) {
  // The query is built outside the loop, so only anchor extraction is timed. Throughput counts the
  // query bytes.
  const std::string q = hostile(unit, tail, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const QueryAnchorSet anchors = extract_query_anchors(q);
    benchmark::DoNotOptimize(anchors.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(q.size()));
}

// Each shape is a long run of one unit. Where a tail is given, only the final bytes break the
// repeated pattern.
void BM_QueryAnchorsHyphenRun(benchmark::State& state) { run_anchor_extraction(state, "a-", "_"); }
void BM_QueryAnchorsDotRunAt(benchmark::State& state) { run_anchor_extraction(state, "a.", "@"); }
void BM_QueryAnchorsHostBackoff(benchmark::State& state) {
  run_anchor_extraction(state, "a-", ".b_");
}
void BM_QueryAnchorsEmailDomain(benchmark::State& state) {
  run_anchor_extraction(state, "a.", "@b.c_");
}
void BM_QueryAnchorsQuotes(benchmark::State& state) {
  run_anchor_extraction(state, "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "");
}
void BM_QueryAnchorsUuidish(benchmark::State& state) {
  run_anchor_extraction(state, "01234567-89ab-cdef-0123-", "");
}
void BM_QueryAnchorsDigits(benchmark::State& state) { run_anchor_extraction(state, "1234a", ""); }
// The sizes step by a factor of four, so each pair of adjacent timings can be compared.
BENCHMARK(BM_QueryAnchorsHyphenRun)->Arg(100000)->Arg(400000)->Arg(1600000);
BENCHMARK(BM_QueryAnchorsDotRunAt)->Arg(100000)->Arg(400000)->Arg(1600000);
BENCHMARK(BM_QueryAnchorsHostBackoff)->Arg(100000)->Arg(400000);
BENCHMARK(BM_QueryAnchorsEmailDomain)->Arg(100000)->Arg(400000);
BENCHMARK(BM_QueryAnchorsQuotes)->Arg(100000)->Arg(400000);
BENCHMARK(BM_QueryAnchorsUuidish)->Arg(100000)->Arg(400000);
BENCHMARK(BM_QueryAnchorsDigits)->Arg(100000)->Arg(400000);

}  // namespace
}  // namespace wisp::crusher
