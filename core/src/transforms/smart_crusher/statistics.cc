/*
 * Decides whether a field's values behave like item identifiers. Counters are found by reading
 * JSON numbers and numeric strings, then checking the gaps between sorted neighbours and the order
 * in which the values came. Strings count as identifiers when most are dates, datetimes, UUIDs or
 * hex; failing that, they count when none is empty or holds white space, their mean entropy is
 * high and most are code-like. identifier_fields hands is_identifier_field up to 20 non-null
 * values per field, and both forms of looks_sequential end in sequential_numbers, so they judge
 * the same values alike.
 */
#include "transforms/smart_crusher/statistics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "transforms/smart_crusher/field_detect.h"
#include "transforms/smart_crusher/number_text.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::crusher {

namespace {

// An optional single sign and one or more ASCII digits, in the signed 64-bit range.
std::optional<int64_t> parse_i64(std::string_view s) {
  // from_chars takes a minus sign but no plus sign.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // A plus followed by a minus is refused here, since from_chars would otherwise take the minus
    // and accept "+-5".
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t value = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  // Refuses the empty text, values outside the 64-bit range (result_out_of_range), and any
  // trailing character such as ".0" or a space.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A numeric string of a counter column: trimmed, underscores as digit separators.
std::optional<double> sequential_string_value(std::string_view raw) {
  std::string_view t = unicode::strip(raw);
  if (t.find('_') == std::string_view::npos) {
    if (auto v = parse_i64(t)) return static_cast<double>(*v);
    return std::nullopt;
  }
  // Underscores must stand singly between other characters: "1_000" reads 1000, while "_2", "2_"
  // and "2__0" are refused. t cannot be empty here because it holds an underscore.
  if (t.front() == '_' || t.back() == '_' || t.find("__") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string joined;
  joined.reserve(t.size());
  for (char c : t) {
    if (c != '_') joined += c;
  }
  if (auto v = parse_i64(joined)) return static_cast<double>(*v);
  return std::nullopt;
}

// Gaps from 0.5 to 2, both ends included, count as counter-like steps.
bool in_gap_range(double g) { return g >= 0.5 && g <= 2.0; }

// Lower-case the five ASCII vowels of either case.
bool is_ascii_vowel(char32_t c) {
  // Setting bit 0x20 folds 'A' to 'a' and so on, so one case list matches either letter case.
  switch (c | 0x20) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
      return c < 0x80;
    default:
      return false;
  }
}

bool is_code_like(std::string_view s) {
  size_t alphabetic = 0;
  size_t vowels = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t c = utf8::decode(s.data() + i, s.size() - i, &len);
    i += len;
    // Any ASCII digit makes the string code-like at once.
    if (c >= '0' && c <= '9') return true;
    if (unicode::is_alphabetic(c)) {
      ++alphabetic;
      if (is_ascii_vowel(c)) ++vowels;
    }
  }
  if (alphabetic == 0) return true;
  // Otherwise vowels must be under a tenth of the letters: "xkcd" (0 of 4) passes, and "hello" (2
  // of 5) does not.
  return static_cast<double>(vowels) < 0.1 * static_cast<double>(alphabetic);
}

bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t c = utf8::decode(s.data() + i, s.size() - i, &len);
    if (unicode::is_white_space(c)) return true;
    i += len;
  }
  return false;
}

}  // namespace

size_t count_non_decreasing(std::span<const double> a) {
  size_t n = 0;
  // For {1, 2, 2, NaN, 1, 0}, the pairs (1,2) and (2,2) count here, and (2,2) and (1,0) count in
  // the reverse count below.
  for (size_t i = 0; i + 1 < a.size(); ++i) n += a[i] <= a[i + 1];
  return n;
}

size_t count_non_increasing(std::span<const double> a) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < a.size(); ++i) n += a[i] >= a[i + 1];
  return n;
}

namespace {

// The counter test on the values read: `nums` in their order, and whether any came from a
// JSON number (a number that read as infinite still shows the column holds JSON numbers).
bool sequential_numbers(const std::vector<double>& nums, bool saw_json_number) {
  // Numeric strings alone never make a counter: at least one JSON number must have been seen, and
  // at least five values must have been read.
  if (nums.size() < 5 || !saw_json_number) return false;
  std::vector<double> sorted = nums;
  std::sort(sorted.begin(), sorted.end());
  // The gaps are taken over the sorted values, so they ignore the original order; that order is
  // judged separately in the last step.
  const size_t gaps = sorted.size() - 1;
  double gap_sum = 0;
  size_t in_range = 0;
  for (size_t i = 0; i < gaps; ++i) {
    const double g = sorted[i + 1] - sorted[i];
    gap_sum += g;
    in_range += in_gap_range(g);
  }
  const double mean_gap = gap_sum / static_cast<double>(gaps);
  if (!in_gap_range(mean_gap)) return false;
  // Strictly more than 80% of the gaps must be in range. [1, 1, 2, 3, 4, 5] has gaps 0, 1, 1, 1,
  // 1, so 4 of 5 is exactly 0.8 and fails.
  if (!(static_cast<double>(in_range) / static_cast<double>(gaps) > 0.8)) return false;
  // The adjacent pairs are counted in the original order. [1, 3, 2, 4, 5] has 3 of 4
  // non-decreasing, which is 0.75 and passes; [5, 4, 3, 2, 1] has 0 and fails.
  return static_cast<double>(count_non_decreasing(nums)) / static_cast<double>(gaps) > 0.7;
}

}  // namespace

bool looks_sequential(std::span<const json::Value* const> values) {
  // This count of five includes nulls and values skipped below; sequential_numbers checks again on
  // what was actually read.
  if (values.size() < 5) return false;
  std::vector<double> nums;
  nums.reserve(values.size());
  bool saw_json_number = false;
  for (const json::Value* v : values) {
    if (v == nullptr) continue;
    if (v->is_number()) {
      saw_json_number = true;
      const double d = number_text_value(v->number_text());
      // An infinite or NaN number is left out of the sample but still sets saw_json_number.
      if (std::isfinite(d)) nums.push_back(d);
    } else if (v->is_string()) {
      if (auto d = sequential_string_value(v->as_string())) nums.push_back(*d);
    }
  }
  return sequential_numbers(nums, saw_json_number);
}

bool looks_sequential(const Column& col) {
  if (col.entries.size() < 5) return false;
  // Every entry a finite number (NaN marks the others): the column's numbers are the sample.
  if (!col.numbers.empty() && col.all_numbers_finite()) {
    return sequential_numbers(col.numbers, true);
  }
  std::vector<double> nums;
  nums.reserve(col.entries.size());
  bool saw_json_number = false;
  for (size_t i = 0; i < col.entries.size(); ++i) {
    const ColumnEntry& e = col.entries[i];
    // A number's value was read when the column was built: no second reading of its text.
    if (e.value->is_number()) {
      saw_json_number = true;
      if (std::isfinite(col.numbers[i])) nums.push_back(col.numbers[i]);
    } else if (e.value->is_string()) {
      if (auto d = sequential_string_value(e.value->as_string())) nums.push_back(*d);
    }
  }
  return sequential_numbers(nums, saw_json_number);
}

double normalized_entropy(std::string_view text) {
  // Distinct characters in first-occurrence order with their counts.
  std::vector<std::pair<char32_t, size_t>> counts;
  std::unordered_map<char32_t, size_t> slot;
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = utf8::decode(text.data() + i, text.size() - i, &len);
    i += len;
    ++n;
    // The map gives each character its slot in counts. Summing in first-occurrence order lets the
    // text, not hash-map iteration, fix the order of the floating-point additions.
    auto [it, inserted] = slot.try_emplace(c, counts.size());
    if (inserted) counts.emplace_back(c, 0);
    ++counts[it->second].second;
  }
  // Fewer than two characters give 0. So does one character repeated, because log2(1) is 0 and
  // fails the check below.
  if (n < 2) return 0.0;
  double h = 0.0;
  const double total = static_cast<double>(n);
  for (const auto& [c, k] : counts) {
    const double p = static_cast<double>(k) / total;
    h -= p * std::log2(p);
  }
  // For "aab", p is 2/3 and 1/3, so h ≈ 0.918; two distinct characters give max_h = 1, and the
  // result is ≈ 0.918.
  const double max_h = std::log2(static_cast<double>(counts.size()));
  if (!(max_h > 0)) return 0.0;
  return h / max_h;
}

bool is_identifier_field(const FieldStats& stats, std::span<const json::Value* const> values) {
  // A constant field, or one with under 90% unique values, is never an identifier; a numeric field
  // qualifies only as a counter.
  if (stats.is_constant || stats.unique_ratio < 0.9) return false;
  if (stats.field_type == FieldType::kNumber) return looks_sequential(values);
  if (stats.field_type != FieldType::kString) return false;
  std::vector<std::string_view> strings;
  for (const json::Value* v : values) {
    if (v != nullptr && v->is_string()) strings.push_back(v->as_string());
  }
  if (strings.empty()) return false;
  const double total = static_cast<double>(strings.size());
  size_t structured = 0;
  for (std::string_view s : strings) {
    structured += is_date_shape(s) || has_datetime_prefix(s) || is_uuid(s) || is_hex_text(s);
  }
  // When at least 80% of the strings are dates, datetimes, UUIDs or hex texts, that settles it
  // before the stricter tests below.
  if (static_cast<double>(structured) / total >= 0.8) return true;
  for (std::string_view s : strings) {
    // A single empty string, or white space anywhere, rules the field out.
    if (s.empty() || has_white_space(s)) return false;
  }
  double entropy_sum = 0;
  for (std::string_view s : strings) entropy_sum += normalized_entropy(s);
  if (entropy_sum / total <= 0.7) return false;
  size_t code_like = 0;
  for (std::string_view s : strings) code_like += is_code_like(s);
  return static_cast<double>(code_like) / total >= 0.8;
}

IdentifierFields identifier_fields(const FieldStatsMap& field_stats, const ColumnView& view) {
  IdentifierFields out;
  for (const FieldStats& fs : field_stats) {
    // Checked here as well, so that no sample is built for a field that is_identifier_field would
    // refuse at once.
    if (fs.is_constant || fs.unique_ratio < 0.9) continue;
    std::vector<const json::Value*> sample;
    if (const Column* col = view.find(fs.name)) {
      // Nulls are skipped, and the sample stops at 20 values in item order. A field with no column
      // gets an empty sample, which is_identifier_field refuses.
      for (const ColumnEntry& e : col->entries) {
        if (e.value->is_null()) continue;
        sample.push_back(e.value);
        if (sample.size() == 20) break;
      }
    }
    if (is_identifier_field(fs, sample)) out.insert(out.end(), fs.name);
  }
  return out;
}

}  // namespace wisp::crusher
