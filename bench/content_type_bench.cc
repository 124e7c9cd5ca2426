// Content-type detection over large texts.
#include <benchmark/benchmark.h>

#include <string>

#include "transforms/content_type.h"

namespace {

constexpr size_t kTarget = 100u << 20;  // 100 MB

std::string make_diff() {
  std::string text;
  text.reserve(kTarget + 4096);
  for (int file = 0; text.size() < kTarget; ++file) {
    const std::string name = "src/module_" + std::to_string(file) + ".py";
    text += "diff --git a/" + name + " b/" + name + "\nindex 3f2a1b0..9c8d7e6 100644\n";
    text += "--- a/" + name + "\n+++ b/" + name + "\n";
    for (int hunk = 0; hunk < 8; ++hunk) {
      text += "@@ -" + std::to_string(hunk * 40 + 1) + ",7 +" + std::to_string(hunk * 40 + 1) +
              ",8 @@ def handler(request):\n";
      text += "     context = build_context(request)\n     user = context.user\n";
      text += "-    result = process(user, context.payload)\n";
      text += "+    result = process(user, context.payload, timeout=30)\n";
      text += "+    log.debug(\"processed %s\", user.id)\n";
      text += "     if result.failed:\n         raise HandlerError(result.reason)\n";
      text += "     return result\n";
    }
  }
  return text;
}

std::string make_prose() {
  std::string text;
  text.reserve(kTarget + 256);
  while (text.size() < kTarget) {
    text +=
        "The service answered every request within the budget, except for a handful of "
        "retries - see the notes below.\n";
  }
  return text;
}

void BM_DetectDiff(benchmark::State& state) {
  const std::string text = make_diff();
  for (auto _ : state) benchmark::DoNotOptimize(wisp::detect_content_type(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_DetectDiff)->Unit(benchmark::kMillisecond);

void BM_DetectProse(benchmark::State& state) {
  const std::string text = make_prose();
  for (auto _ : state) benchmark::DoNotOptimize(wisp::detect_content_type(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_DetectProse)->Unit(benchmark::kMillisecond);

}  // namespace
