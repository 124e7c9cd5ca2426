// Test probe: the engines' default settings, one "CLASS FIELD JSON-VALUE" line each, so that
// tests/test_configs.py can compare them with the defaults the binding's signatures show.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "transforms/diff_compressor/diff_compressor.h"
#include "transforms/log_compressor/log_compressor.h"
#include "transforms/search_compressor/search_compressor.h"
#include "transforms/smart_crusher/smart_crusher.h"
#include "transforms/text_crusher/text_crusher.h"
#include "util/pyjson.h"

namespace {

// Booleans print as the JSON literals, so a default of true prints "true" and never "1".
std::string json_text(bool v) { return v ? "true" : "false"; }
// std::to_chars without a precision gives the shortest text that round-trips, so 0.35 prints as
// "0.35" rather than 0.34999999999999998. Thirty-two characters is enough room for any double in
// that form, and r.ptr marks where the text ends.
std::string json_text(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
// Covers every integer type. A bool still goes to the non-template overload above, because an
// exact non-template match wins over a template.
template <class T>
requires std::is_integral_v<T> std::string json_text(T v) { return std::to_string(v); }
// Emits the value as a quoted, escaped JSON string through the library's own escaper, so the test
// can parse each value as JSON.
std::string json_text(std::string_view v) {
  std::string out;
  wisp::py_json_escape_str(v, out, false);
  return out;
}
// An enum field prints as the quoted JSON string of its name, not as its number.
std::string json_text(wisp::RoutingPolicy v) { return json_text(wisp::routing_policy_name(v)); }
// A list such as {"a","b"} prints as ["a","b"], with no spaces after the commas.
std::string json_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + json_text(std::string_view(v[i]));
  return out + "]";
}

// Stringizes the class and field names, so a double field named ratio holding 0.5 in class X
// prints "X ratio 0.5". The field is read from the object c.
#define FIELD(Class, c, name) std::cout << #Class " " #name " " << json_text(c.name) << "\n"

}  // namespace

// Each config is default-constructed, so every line shows the in-class default. Lines come out in
// a fixed order, grouped by class.
int main() {
  const wisp::SmartCrusherConfig s;
  FIELD(SmartCrusherConfig, s, min_items_to_analyze);
  FIELD(SmartCrusherConfig, s, min_tokens_to_crush);
  FIELD(SmartCrusherConfig, s, variance_threshold);
  FIELD(SmartCrusherConfig, s, max_items_after_crush);
  FIELD(SmartCrusherConfig, s, preserve_change_points);
  FIELD(SmartCrusherConfig, s, dedup_identical_items);
  FIELD(SmartCrusherConfig, s, first_fraction);
  FIELD(SmartCrusherConfig, s, last_fraction);
  FIELD(SmartCrusherConfig, s, relevance_threshold);
  FIELD(SmartCrusherConfig, s, lossless_min_savings_ratio);
  FIELD(SmartCrusherConfig, s, advertise_retrieval_tool);
  FIELD(SmartCrusherConfig, s, routing_policy);
  FIELD(SmartCrusherConfig, s, lossless_only);
  const wisp::DiffCompressorConfig d;
  FIELD(DiffCompressorConfig, d, max_context_lines);
  FIELD(DiffCompressorConfig, d, max_hunks_per_file);
  FIELD(DiffCompressorConfig, d, max_files);
  FIELD(DiffCompressorConfig, d, enable_ccr);
  FIELD(DiffCompressorConfig, d, min_lines_for_ccr);
  FIELD(DiffCompressorConfig, d, min_compression_ratio_for_ccr);
  FIELD(DiffCompressorConfig, d, drop_noise_hunks);
  const wisp::LogCompressorConfig l;
  FIELD(LogCompressorConfig, l, max_errors);
  FIELD(LogCompressorConfig, l, error_context_lines);
  FIELD(LogCompressorConfig, l, keep_first_error);
  FIELD(LogCompressorConfig, l, keep_last_error);
  FIELD(LogCompressorConfig, l, max_stack_traces);
  FIELD(LogCompressorConfig, l, stack_trace_max_lines);
  FIELD(LogCompressorConfig, l, max_warnings);
  FIELD(LogCompressorConfig, l, dedupe_warnings);
  FIELD(LogCompressorConfig, l, keep_summary_lines);
  FIELD(LogCompressorConfig, l, max_total_lines);
  FIELD(LogCompressorConfig, l, enable_ccr);
  FIELD(LogCompressorConfig, l, min_lines_for_ccr);
  FIELD(LogCompressorConfig, l, min_compression_ratio_for_ccr);
  FIELD(LogCompressorConfig, l, max_unique_logs);
  FIELD(LogCompressorConfig, l, unique_log_threshold);
  const wisp::SearchCompressorConfig q;
  FIELD(SearchCompressorConfig, q, max_matches_per_file);
  FIELD(SearchCompressorConfig, q, always_keep_first);
  FIELD(SearchCompressorConfig, q, always_keep_last);
  FIELD(SearchCompressorConfig, q, max_total_matches);
  FIELD(SearchCompressorConfig, q, max_files);
  FIELD(SearchCompressorConfig, q, context_keywords);
  FIELD(SearchCompressorConfig, q, boost_errors);
  FIELD(SearchCompressorConfig, q, enable_ccr);
  FIELD(SearchCompressorConfig, q, min_matches_for_ccr);
  FIELD(SearchCompressorConfig, q, min_compression_ratio_for_ccr);
  FIELD(SearchCompressorConfig, q, group_by_file);
  // These twelve fields, in this order, match the kTextConfigFields table of the binding.
  const wisp::TextCrusherConfig t;
  FIELD(TextCrusherConfig, t, target_ratio);
  FIELD(TextCrusherConfig, t, min_chars);
  FIELD(TextCrusherConfig, t, min_segments);
  FIELD(TextCrusherConfig, t, min_kept_segments);
  FIELD(TextCrusherConfig, t, always_keep_first);
  FIELD(TextCrusherConfig, t, always_keep_last);
  FIELD(TextCrusherConfig, t, shingle_size);
  FIELD(TextCrusherConfig, t, dedup_threshold);
  FIELD(TextCrusherConfig, t, max_pairwise_dedup_segments);
  FIELD(TextCrusherConfig, t, enable_ccr);
  FIELD(TextCrusherConfig, t, max_shippable_ratio);
  FIELD(TextCrusherConfig, t, secret_keep_rail);
  return 0;
}
