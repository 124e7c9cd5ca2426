/*
 * Tests the compressor end to end. They cover the line-count pass-through threshold, empty input,
 * format voting with ties and the 100-line window, and a pytest run with its traceback. They also
 * cover each branch of the CCR gate and the claim that the no-copy variant differs only in the two
 * input copies. Further tests cover CRLF input, extreme settings and one engine shared by threads.
 * repeat_lines and pytest_log build the inputs.
 */
#include "transforms/log_compressor/log_compressor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ccr/persist.h"
#include "util/lines.h"

namespace wisp {
namespace {

// Joins with "\n" and adds none at the end, so `count` copies split into exactly `count` lines. A
// count of 0 gives the empty string.
std::string repeat_lines(const std::string& line, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '\n';
    out += line;
  }
  return out;
}

// A pytest run of 60 lines: passing tests, one failure with its traceback, a summary.
std::string pytest_log() {
  // Two header lines, 48 PASSED lines and 8 closing lines, with no final newline, make 58 lines,
  // the count checked in PytestRunEndToEnd.
  std::string out =
      "============================= test session starts ==============================\n"
      "collected 52 items\n";
  for (int i = 0; i < 48; ++i) {
    out += "tests/test_mod.py::test_case_" + std::to_string(i) + " PASSED [" +
           std::to_string(i * 2) + "%]\n";
  }
  out +=
      "tests/test_mod.py::test_broken FAILED [98%]\n"
      "=================================== FAILURES ===================================\n"
      "Traceback (most recent call last):\n"
      "  File \"tests/test_mod.py\", line 12, in test_broken\n"
      "    assert compute() == 3\n"
      "AssertionError: assert 2 == 3\n"
      "WARNING: cache dir not writable\n"
      "========================= 1 failed, 51 passed in 0.52s =========================";
  return out;
}

TEST(LogCompressorTest, PassthroughBelowMinLines) {
  const LogCompressor engine = make_log_compressor({});
  // 49 lines is one below the default min_lines_for_ccr of 50.
  const std::string text = repeat_lines("ERROR: something broke", 49);
  const LogCompressionResult r = compress(engine, text, 1.0);
  EXPECT_EQ(r.compressed, text);
  EXPECT_EQ(r.original, text);
  EXPECT_EQ(r.original_line_count, 49u);
  EXPECT_EQ(r.compressed_line_count, 49u);
  EXPECT_EQ(r.format_detected, LogFormat::kGeneric);
  EXPECT_EQ(r.compression_ratio, 1.0);
  EXPECT_TRUE(r.stats.empty());
  EXPECT_FALSE(r.cache_key);
  EXPECT_FALSE(r.ccr_skip_reason);
  EXPECT_FALSE(r.ccr_emitted);
  EXPECT_EQ(
      r.stack_traces_seen + r.stack_traces_kept + r.warnings_dropped_by_dedupe + r.unique_logs_kept,
      0u);

  // A final newline makes the fiftieth line: now it is analysed.
  const LogCompressionResult full = compress(engine, text + "\n", 1.0);
  EXPECT_EQ(full.original_line_count, 50u);
  EXPECT_EQ(full.stats.at("total"), 50u);
}

TEST(LogCompressorTest, EmptyInputAnalysedWithoutGate) {
  LogCompressorConfig config;
  config.min_lines_for_ccr = 0;
  const LogCompressionResult r = compress(make_log_compressor(config), "", 1.0);
  // The empty string splits into one empty line, and a threshold of 0 lets even that be analysed.
  EXPECT_EQ(r.original_line_count, 1u);
  EXPECT_EQ(r.compressed_line_count, 1u);  // the one empty line is a rare line
  EXPECT_EQ(r.unique_logs_kept, 1u);
  EXPECT_EQ(r.compression_ratio, 0.0);  // 0 bytes over max(0, 1)
  // Nothing dropped, but the ratio is below the threshold: the marker goes out.
  ASSERT_TRUE(r.ccr_emitted);
  EXPECT_EQ(*r.cache_key, ccr_key(""));
  EXPECT_EQ(r.compressed, "\n[1 lines compressed to 1. Retrieve more: hash=" + ccr_key("") + "]");
  const std::map<std::string, uint64_t> stats = {{"errors", 0},   {"fails", 0}, {"info", 0},
                                                 {"selected", 1}, {"total", 1}, {"warnings", 0}};
  EXPECT_EQ(r.stats, stats);
}

TEST(LogCompressorTest, FormatDetection) {
  const LogCompressor engine = make_log_compressor({});
  auto detect = [&](const std::vector<std::string_view>& lines) {
    return log_format_name(detect_log_format(engine, lines));
  };
  EXPECT_EQ(detect({"x PASSED [1%]", "make: ok", "y PASSED [", "make[1]", "FAILED [", "make:"}),
            "pytest");  // 3 against 3: the earlier row wins
  // The first line holds three pytest markers but counts once, so the two make lines win 2 to 1.
  EXPECT_EQ(detect({"x PASSED [1%] FAILED [2%] collected 3", "make: a", "make: b"}), "make");
  // "npm err!" differs in case from "npm ERR!" and does not match, so npm wins by one line.
  EXPECT_EQ(detect({"npm ERR! code 1", "npm err! lower"}), "npm");
  EXPECT_EQ(detect({"npm err! lower"}), "generic");
  EXPECT_EQ(detect({"foo.c:1: warning: unused"}), "cargo");
  EXPECT_EQ(detect({"gcc -O2 foo.c"}), "make");
  EXPECT_EQ(detect({"PASS src/a.test.js", "Test Suites: 1 passed"}), "jest");
  EXPECT_EQ(detect({"plain", "lines"}), "generic");
  EXPECT_EQ(detect({""}), "generic");

  // The 100 plain lines fill the window, so the npm lines at positions 100 and 101 are never seen.
  // The cargo line then goes at position 99, the last one inside the window.
  std::vector<std::string_view> late(100, "plain");
  late.push_back("npm ERR! beyond the window");
  late.push_back("npm ERR! beyond the window");
  EXPECT_EQ(detect(late), "generic");
  late[99] = "Compiling foo v0.1.0";
  EXPECT_EQ(detect(late), "cargo");

  const LogCompressionResult r = compress(engine, pytest_log(), 1.0);
  EXPECT_EQ(log_format_name(r.format_detected), "pytest");
}

TEST(LogCompressorTest, PytestRunEndToEnd) {
  const LogCompressor engine = make_log_compressor({});
  const std::string text = pytest_log();
  const LogCompressionResult r = compress(engine, text, 1.0);
  EXPECT_EQ(r.original_line_count, 58u);
  EXPECT_EQ(r.stack_traces_seen, 1u);
  EXPECT_EQ(r.stack_traces_kept, 1u);
  ASSERT_TRUE(r.ccr_emitted);
  EXPECT_LT(r.compressed_line_count, r.original_line_count);
  // The failure, its traceback, the warning and the summary all survive.
  for (const char* line :
       {"tests/test_mod.py::test_broken FAILED [98%]", "Traceback (most recent call last):",
        "AssertionError: assert 2 == 3", "WARNING: cache dir not writable",
        "========================= 1 failed, 51 passed in 0.52s ========================="}) {
    EXPECT_NE(r.compressed.find(line), std::string::npos) << line;
  }
  const std::string marker =
      ccr_retrieval_marker(58, r.compressed_line_count, *r.cache_key, CcrMarkerUnit::kLines);
  // The marker is built from the same counts and key, so the output must end with exactly that
  // text.
  ASSERT_TRUE(r.compressed.ends_with(marker));
  const std::string body = r.compressed.substr(0, r.compressed.size() - marker.size());
  // The ratio is the body without the marker over the input size.
  EXPECT_EQ(r.compression_ratio, static_cast<double>(body.size()) / text.size());
  EXPECT_EQ(*r.cache_key, ccr_key(text));
  EXPECT_EQ(r.stats.at("fails"), 2u);  // "FAILED" and "1 failed"
  EXPECT_EQ(r.stats.at("warnings"), 1u);
  // "selected" in the stats equals the number of kept lines.
  EXPECT_EQ(r.stats.at("selected"), r.compressed_line_count);
}

TEST(LogCompressorTest, CcrGate) {
  // Sixty distinct plain lines: all rare only when few, so most are dropped.
  std::string many;
  for (int i = 0; i < 60; ++i) {
    if (i) many += '\n';
    many += "step " + std::string(1, static_cast<char>('a' + i % 26)) + " done";
  }
  {
    LogCompressorConfig config;
    // The disabled check comes first and wins even though lines were dropped.
    config.enable_ccr = false;
    const LogCompressionResult r = compress(make_log_compressor(config), many, 1.0);
    EXPECT_LT(r.compressed_line_count, 60u);
    EXPECT_FALSE(r.ccr_emitted);
    EXPECT_FALSE(r.cache_key);
    EXPECT_EQ(r.ccr_skip_reason, "ccr disabled in config");
    EXPECT_EQ(r.stats.at("total"), 60u);
    EXPECT_EQ(r.compressed.find("Retrieve more"), std::string::npos);
  }
  // Every line kept: the output is the input, ratio 1.0.
  LogCompressorConfig keep_all;
  keep_all.min_lines_for_ccr = 0;
  const std::string few = "alpha\nbeta\ngamma";
  {
    // All three lines are kept. The output equals the input, and ratio 1.0 is not below the 0.5
    // threshold.
    const LogCompressionResult r = compress(make_log_compressor(keep_all), few, 1.0);
    EXPECT_EQ(r.compressed, few);
    EXPECT_EQ(r.compression_ratio, 1.0);
    EXPECT_EQ(r.ccr_skip_reason, "compression ratio too high");
    EXPECT_FALSE(r.cache_key);
  }
  {
    LogCompressorConfig config = keep_all;
    // A threshold above 1.0 puts the ratio of 1.0 below it, so the marker goes out with nothing
    // dropped.
    config.min_compression_ratio_for_ccr = 1.5;
    const LogCompressionResult r = compress(make_log_compressor(config), few, 1.0);
    ASSERT_TRUE(r.ccr_emitted);
    EXPECT_FALSE(r.ccr_skip_reason);
    EXPECT_EQ(r.compressed,
              few + "\n[3 lines compressed to 3. Retrieve more: hash=" + ccr_key(few) + "]");
  }
  // Lines dropped and the output longer than the input: the marker still goes out.
  {
    // Nineteen newlines split into 20 empty lines, and all of them are dropped. The 28-byte
    // omission line over 19 input bytes gives the ratio, and the marker follows after a newline.
    const std::string blanks(19, '\n');
    const LogCompressionResult r = compress(make_log_compressor(keep_all), blanks, 1.0);
    EXPECT_EQ(r.compressed_line_count, 0u);
    EXPECT_GT(r.compression_ratio, 1.0);
    EXPECT_EQ(r.compression_ratio, 28.0 / 19.0);
    EXPECT_EQ(r.compressed,
              "[20 lines omitted: 20 OTHER]\n[20 lines compressed to 0. "
              "Retrieve more: hash=" +
                  ccr_key(blanks) + "]");
  }
}

// Without the input's copies the result differs from compress's in those copies alone. The
// kept-whole log is the case where the output equals the input without passing it through.
TEST(LogCompressorTest, WithoutInputCopyLeavesOnlyTheCopiesOut) {
  LogCompressorConfig keep_all;
  keep_all.min_lines_for_ccr = 0;
  // Empty input under the default config is one line, below 50, so it passes through.
  const struct {
    LogCompressorConfig config;
    std::string text;
    bool passed_through;
  } cases[] = {
      {{}, "", true},
      {{}, repeat_lines("ERROR: something broke", 49), true},
      {{}, pytest_log(), false},
      {keep_all, "alpha\nbeta\ngamma", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const LogCompressor engine = make_log_compressor(c.config);
    const LogCompressionResult full = compress(engine, c.text, 1.0);
    LogCompressionResult bare = compress_without_input_copy(engine, c.text, 1.0);
    EXPECT_EQ(full.passed_through, c.passed_through);
    EXPECT_EQ(bare.original, "");
    // bare.compressed is empty exactly when the input passed through or the full output is itself
    // empty.
    EXPECT_EQ(bare.compressed.empty(), c.passed_through || full.compressed.empty());
    // With both copies put back, the defaulted == must find every other field equal.
    bare.original = c.text;
    if (bare.passed_through) bare.compressed = c.text;
    EXPECT_EQ(bare, full);
  }
}

TEST(LogCompressorTest, CrlfInputKeyOfTheWholeText) {
  std::string text;
  // Splitting is at "\n" only, so 60 terminated lines give 61 and each keeps its "\r". The key is
  // still over the whole text.
  for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i % 7) + "\r\n";
  const LogCompressionResult r = compress(make_log_compressor({}), text, 1.0);
  EXPECT_EQ(r.original_line_count, 61u);
  ASSERT_TRUE(r.cache_key);
  EXPECT_EQ(*r.cache_key, ccr_key(text));
  EXPECT_EQ(r.original, text);
}

TEST(LogCompressorTest, HostileSettingsAndInput) {
  LogCompressorConfig config;
  // Every count setting is at the largest uint64 value. The test asks only that the call finishes
  // with the right line count.
  const uint64_t max = ~uint64_t{0};
  config.max_errors = config.error_context_lines = config.max_stack_traces = max;
  config.stack_trace_max_lines = config.max_warnings = config.max_total_lines = max;
  config.max_unique_logs = config.unique_log_threshold = max;
  config.min_lines_for_ccr = 0;
  const LogCompressor engine = make_log_compressor(config);
  std::string text;
  // 2000 newline-terminated lines plus the empty line after the last newline make 2001.
  for (int i = 0; i < 2000; ++i) text += (i % 3 ? "ERROR x\n" : "at a.B(C.java:1)\n");
  const LogCompressionResult r = compress(engine, text, 1.0);
  EXPECT_EQ(r.original_line_count, 2001u);

  // All zero: still an ordinary result.
  LogCompressorConfig zero;
  // With every limit and the threshold at zero and both keep flags off, no line is kept.
  zero.max_errors = zero.error_context_lines = zero.max_stack_traces = 0;
  zero.stack_trace_max_lines = zero.max_warnings = zero.max_total_lines = 0;
  zero.max_unique_logs = zero.unique_log_threshold = zero.min_lines_for_ccr = 0;
  zero.keep_first_error = zero.keep_last_error = false;
  const LogCompressionResult z = compress(make_log_compressor(zero), text, 1.0);
  EXPECT_EQ(z.compressed_line_count, 0u);

  // One 1 MB line and lines full of "\r".
  const std::string wide(1 << 20, 'e');
  // With no newline the 1 MiB text is a single line.
  EXPECT_EQ(compress(engine, wide, 1.0).original_line_count, 1u);
  const std::string returns = repeat_lines(std::string(1000, '\r'), 100);
  // "\r" is not a separator, so 100 joined lines of carriage returns stay 100 lines.
  EXPECT_EQ(compress(engine, returns, 1.0).original_line_count, 100u);
}

TEST(LogCompressorTest, ConcurrentCallsOnOneEngine) {
  const LogCompressor engine = make_log_compressor({});
  const std::string text = pytest_log();
  // The reference output is computed on one thread before the threads share the engine by const
  // reference.
  const LogCompressionResult want = compress(engine, text, 1.0);
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(4);
  for (size_t t = 0; t < outputs.size(); ++t) {
    // Each thread writes only its own slot, and the slots are compared only after every join.
    threads.emplace_back([&, t] { outputs[t] = compress(engine, text, 1.0).compressed; });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& out : outputs) EXPECT_EQ(out, want.compressed);
}

}  // namespace
}  // namespace wisp
