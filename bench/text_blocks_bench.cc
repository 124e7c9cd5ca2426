// Building blocks of the text crusher over large texts: segmentation, tag protection and
// restoration, and the secret rail. The hostile shapes run at two sizes so that their ratio
// shows the cost stays linear.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "transforms/text_crusher/tag_protector.h"
#include "transforms/text_crusher/secret_rail.h"
#include "transforms/text_crusher/segmenter.h"

namespace {

// make_prose repeats a fixed paragraph until the text reaches target. The paragraph mixes sentence
// ends, an abbreviation, a decimal number, a heading, list lines, a "12)" line and a fenced code
// block.
std::string make_prose(size_t target) {
  static const char* kParagraph =
      "The build finished in 3.5 minutes. See e.g. the cache notes for details! Did the "
      "integration suite pass? Most checks did, but two flaky tests failed again.\n"
      "# Results\n- 1204 passed\n- 2 failed\n12) rerun scheduled\n\n"
      "```\nmake test -j8\nerror: timeout after 30s\n```\n\n";
  std::string text;
  // The paragraph is shorter than 512 bytes, so the last append fits in the reserved space.
  text.reserve(target + 512);
  while (text.size() < target) text += kParagraph;
  return text;
}

// Each round adds a tool_call whose JSON holds '>' inside a string, an HTML div, a self-closing
// tag with a single-quoted attribute, and a thinking block with a nested self-closing tag.
std::string make_tagged(size_t target) {
  std::string text;
  text.reserve(target + 512);
  while (text.size() < target) {
    text +=
        "Some prose before the call. <tool_call name=\"search\">{\"q\": \"a > b\"}</tool_call> ";
    text += "<div>html stays</div> and a <note id='1'/> then <thinking>step <x/> two</thinking>\n";
  }
  return text;
}

void BM_SegmentProse(benchmark::State& state) {
  const std::string text = make_prose(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(wisp::text::segment_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
// 10 << 20 is 10,485,760 bytes.
BENCHMARK(BM_SegmentProse)->Arg(10 << 20);

void BM_SegmentNoSentenceEnd(benchmark::State& state) {
  // The text has no punctuation and no newline, so nothing in it can end a sentence.
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(wisp::text::segment_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SegmentNoSentenceEnd)->Arg(1 << 20)->Arg(4 << 20);

void BM_ProtectTags(benchmark::State& state) {
  const std::string text = make_tagged(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(wisp::text::protect_tags(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ProtectTags)->Arg(10 << 20);

void BM_RestoreTags(benchmark::State& state) {
  // Protection runs once, outside the loop, so only restoration is timed. Throughput counts the
  // protected text, not the original.
  const wisp::text::ProtectedText p =
      wisp::text::protect_tags(make_tagged(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(wisp::text::restore_tags(p.text, p.blocks));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.text.size()));
}
BENCHMARK(BM_RestoreTags)->Arg(10 << 20);

// Hostile markup: opening tags whose attributes run into an unclosed quote, and deep nesting.
void BM_ProtectUnclosedQuotes(benchmark::State& state) {
  // A lone quote opens the text, and "<q a " repeats after it, so none of the tags is ever closed.
  std::string text = "\"";
  while (text.size() < static_cast<size_t>(state.range(0))) text += "<q a ";
  for (auto _ : state) benchmark::DoNotOptimize(wisp::text::protect_tags(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ProtectUnclosedQuotes)->Arg(1 << 20)->Arg(4 << 20);

void BM_ProtectUnbalanced(benchmark::State& state) {
  std::string text;
  // The first half is opening "<o>" tags and the second half is "</c>" tags, none of which matches
  // an opener.
  const size_t half = static_cast<size_t>(state.range(0)) / 2;
  while (text.size() < half) text += "<o>";
  while (text.size() < 2 * half) text += "</c>";
  for (auto _ : state) benchmark::DoNotOptimize(wisp::text::protect_tags(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ProtectUnbalanced)->Arg(1 << 20)->Arg(4 << 20);

void BM_SecretRailSegments(benchmark::State& state) {
  const std::string text = make_prose(static_cast<size_t>(state.range(0)));
  // Segmentation runs once, outside the loop. The loop then checks each segment's text, which
  // assumes end >= start.
  const std::vector<wisp::text::Segment> segs = wisp::text::segment_text(text);
  for (auto _ : state) {
    size_t hits = 0;
    for (const wisp::text::Segment& s : segs) {
      hits +=
          wisp::text::looks_like_secret(std::string_view(text).substr(s.start, s.end - s.start));
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SecretRailSegments)->Arg(10 << 20);

void BM_SecretRailRepeatedPrefix(benchmark::State& state) {
  // The three-byte unit repeats until it reaches the size argument. For 1 << 20 that takes 349,526
  // copies, or 1,048,578 bytes, all checked as a single string.
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "eyJ";
  for (auto _ : state) benchmark::DoNotOptimize(wisp::text::looks_like_secret(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SecretRailRepeatedPrefix)->Arg(1 << 20)->Arg(4 << 20);

}  // namespace
