/*
 * Picks which positions of a long array, or which members of an object, to keep. Each crusher
 * passes short inputs through whole and asks the adaptive sizer for a budget k. It keeps a head
 * and a tail, then adds positions that carry a signal: error words, length or value outliers, and
 * change points. It then tops up with evenly spaced samples until a target of k plus some of the
 * signal counts is met or the input ends. The positions come back ascending in an ArrayCrush with
 * a strategy text summing up the pass; crush_object rebuilds an object from them, and
 * stat_number_text writes that text's min and max figures without exponents.
 */
#include "transforms/smart_crusher/crushers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "sizing/adaptive_sizer.h"
#include "transforms/smart_crusher/keep_signals.h"
#include "transforms/smart_crusher/number_text.h"
#include "transforms/smart_crusher/stats_math.h"
#include "util/decimal_text.h"
#include "util/pyjson.h"
#include "util/saturating.h"
#include "util/seeded_hash.h"
#include "util/utf8.h"

namespace wisp::crusher {

namespace {

// Inputs of n ≤ 8 keep every position.
constexpr size_t kPassthroughMax = 8;  // inputs this small are never crushed

// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2; infinities and NaN pass
// through.
double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  const double f = std::floor(x);
  const double d = x - f;
  if (d < 0.5) return f;
  if (d > 0.5) return f + 1.0;
  return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

// An ascending set of positions in [0, n): a bitmap with a count, so inserts are constant
// time and the ordered walk at the end is one pass.
class PositionSet {
 public:
  // Positions at or beyond n are ignored, and marking a position twice leaves the count unchanged,
  // so size() is the number of distinct kept positions.
  explicit PositionSet(size_t n) : marked_(n, false) {}
  void insert(size_t i) {
    if (i < marked_.size() && !marked_[i]) {
      marked_[i] = true;
      ++count_;
    }
  }
  bool contains(size_t i) const { return i < marked_.size() && marked_[i]; }
  size_t size() const { return count_; }
  // Both counts are clamped to n and overlap is counted once: n = 10 with head 3 and tail 2 marks
  // 0, 1, 2, 8, 9; head 8 and tail 5 mark all ten.
  void insert_head_tail(size_t n, uint64_t head, uint64_t tail) {
    const size_t h = head < n ? static_cast<size_t>(head) : n;
    for (size_t i = 0; i < h; ++i) insert(i);
    const size_t from = tail < n ? n - static_cast<size_t>(tail) : 0;
    for (size_t i = from; i < n; ++i) insert(i);
  }
  std::vector<size_t> ascending() const {
    std::vector<size_t> out;
    out.reserve(count_);
    for (size_t i = 0; i < marked_.size(); ++i) {
      if (marked_[i]) out.push_back(i);
    }
    return out;
  }

 private:
  std::vector<bool> marked_;
  size_t count_ = 0;
};

std::vector<size_t> all_positions(size_t n) {
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// Spacing of the evenly spaced top-up samples: (n - 1) / (k - kept + 1), at least 1.
size_t sample_stride(size_t n, uint64_t k, uint64_t kept) {
  const uint64_t parts = k - kept + 1;  // callers ensure k > kept
  // E.g. n = 100, k = 15, kept 7: 9 parts, stride 99 / 9 = 11, so samples fall at 0, 11, 22 and
  // on.
  const uint64_t stride = parts == 0 ? 0 : static_cast<uint64_t>(n - 1) / parts;
  return stride < 1 ? 1 : static_cast<size_t>(stride);
}

// Mean of one change-point window; an infinite (overflowed) mean counts as 0.
std::optional<double> window_mean(const std::vector<double>& values,
                                  const std::vector<bool>& finite, size_t from, size_t to) {
  // Only positions flagged finite count; nullopt when the window holds none, and the caller then
  // skips the position.
  double sum = 0.0;
  size_t count = 0;
  for (size_t i = from; i < to; ++i) {
    if (finite[i]) {
      sum += values[i];
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  const double mean = sum / static_cast<double>(count);
  return std::isfinite(mean) ? mean : 0.0;
}

}  // namespace

// Head and tail are rounded shares of k, each raised to at least 1 before any cap: with the
// default fractions k = 20 gives 6 and 3. Capped, the head stays within k and the tail within what
// remains, so k = 1 gives head 1 and tail 0; uncapped, both stay 1 even then.
HeadTail head_tail_counts(uint64_t k, const SmartCrusherConfig& config, bool capped) {
  const double kd = static_cast<double>(k);
  uint64_t head = saturating_count(round_half_even(config.first_fraction * kd));
  uint64_t tail = saturating_count(round_half_even(config.last_fraction * kd));
  if (head < 1) head = 1;
  if (tail < 1) tail = 1;
  if (capped) {
    if (head > k) head = k;
    if (tail > k - head) tail = k - head;
  }
  return {head, tail};
}

// A max of 0 leaves the sizer without an upper bound; kMinKeptItems is the floor.
uint64_t crusher_budget(std::span<const std::string_view> texts, const SmartCrusherConfig& config,
                        double bias) {
  std::optional<uint64_t> max_k;
  if (config.max_items_after_crush != 0) max_k = config.max_items_after_crush;
  return compute_optimal_k(texts, kMinKeptItems, max_k, bias);
}

ArrayCrush crush_strings(std::span<const std::string_view> texts, const SmartCrusherConfig& config,
                         double bias) {
  const size_t n = texts.size();
  if (n <= kPassthroughMax) return {all_positions(n), "string:passthrough"};

  const uint64_t k = crusher_budget(texts, config, bias);
  const HeadTail ht = head_tail_counts(k, config, true);

  PositionSet kept(n);
  kept.insert_head_tail(n, ht.head, ht.tail);

  size_t errors = 0;
  // Every text with an error word is kept and counted, even beyond the budget.
  for (size_t i = 0; i < n; ++i) {
    if (text_has_error_word(texts[i])) {
      kept.insert(i);
      ++errors;
    }
  }

  // Length outliers, lengths in characters.
  size_t outliers = 0;
  {
    std::vector<double> lengths(n);
    // Lengths count Unicode scalar values, not bytes.
    for (size_t i = 0; i < n; ++i) lengths[i] = static_cast<double>(utf8::count_scalars(texts[i]));
    // Lengths are finite and few enough that their mean is too.
    const auto [mean, variance] = mean_and_variance(lengths);
    // Zero variance (all texts the same length) keeps no length outliers.
    if (std::isfinite(variance) && variance > 0.0) {
      const double deviation = std::sqrt(variance);
      for (size_t i = 0; i < n; ++i) {
        if (beyond_deviations(lengths[i], mean, deviation, config.variance_threshold)) {
          kept.insert(i);
          ++outliers;
        }
      }
    }
  }

  size_t dedup = 0;
  // The top-up runs only while the budget exceeds what is already kept.
  if (k > kept.size()) {
    // Seeded with the kept texts, so a sample equal to any kept text or an earlier sample is
    // skipped and counted as a duplicate instead.
    std::unordered_set<std::string_view, SeededHash, std::equal_to<>> seen;
    for (size_t i = 0; i < n; ++i) {
      if (kept.contains(i)) seen.insert(texts[i]);
    }
    const size_t stride = sample_stride(n, k, kept.size());
    // The target adds the signal counts, so error and outlier keeps do not eat into the sample
    // share; the loop also ends at n, so it may stop short.
    const uint64_t target = saturating_add(k, saturating_add(errors, outliers));
    for (size_t i = 0; i < n && kept.size() < target; i += stride) {
      if (kept.contains(i)) continue;
      if (!seen.insert(texts[i]).second) {
        ++dedup;
        continue;
      }
      kept.insert(i);
    }
  }

  ArrayCrush out;
  out.kept = kept.ascending();
  // Reads like "string:adaptive(100->15,dedup=2,errors=1)", with zero counts left out.
  out.strategy = "string:adaptive(";
  append_decimal(out.strategy, n);
  out.strategy += "->";
  append_decimal(out.strategy, out.kept.size());
  if (dedup > 0) {
    out.strategy += ",dedup=";
    append_decimal(out.strategy, dedup);
  }
  if (errors > 0) {
    out.strategy += ",errors=";
    append_decimal(out.strategy, errors);
  }
  out.strategy += ")";
  return out;
}

namespace {

// The figures of a number array's strategy text, over its finite values.
struct NumberSummary {
  double lo = 0.0;
  double hi = 0.0;
  double mean = 0.0;  // 0 when the sum overflowed
  double median = 0.0;
  double deviation = 0.0;  // 0 for one value, or when the mean or variance overflowed
  double p25 = 0.0;
  double p75 = 0.0;
};

// The sample must hold at least one value, which crush_numbers ensures. The mean is reported as 0
// when it overflowed, and the deviation is set only with two or more values and a finite mean and
// variance.
NumberSummary summarize_numbers(std::span<const double> sample) {
  const size_t m = sample.size();
  NumberSummary s;
  s.lo = sample[0];
  s.hi = sample[0];
  for (double v : sample) {
    s.lo = std::fmin(s.lo, v);
    s.hi = std::fmax(s.hi, v);
  }
  const MeanAndVariance mv = mean_and_variance(sample);
  s.mean = std::isfinite(mv.mean) ? mv.mean : 0.0;
  if (m >= 2 && std::isfinite(mv.mean) && std::isfinite(mv.variance)) {
    s.deviation = std::sqrt(mv.variance);
  }
  // The median and the quartiles read six places of the sorted order at most.
  struct Place {
    size_t lo = 0;
    size_t hi = 0;
    double f = 0.0;
  };
  // Linear interpolation between sorted ranks: the position is (m - 1) * q, lo its floor, hi the
  // next rank capped at m - 1, f the fraction. m = 10 and q = 0.25 give 2.25: ranks 2 and 3, f
  // 0.25.
  auto place = [m](double q) {
    const double p = static_cast<double>(m - 1) * q;
    Place at;
    at.lo = static_cast<size_t>(std::floor(p));
    at.hi = at.lo + 1 < m - 1 ? at.lo + 1 : m - 1;
    at.f = p - static_cast<double>(at.lo);
    return at;
  };
  const size_t mid = m / 2;
  const Place q1 = place(0.25);
  const Place q3 = place(0.75);
  // v follows this order: two ranks for the median (the same rank twice when m is odd), then lo
  // and hi of each quartile; with one value only the first two are read.
  const size_t ranks[] = {m % 2 == 1 ? mid : mid - 1, mid, q1.lo, q1.hi, q3.lo, q3.hi};
  const std::vector<double> v =
      values_at_ranks(sample, std::span<const size_t>(ranks, m >= 2 ? 6 : 2));
  // Even m averages the two middle ranks, e.g. sorted 1, 2, 3, 4 gives the middle of 2 and 3.
  s.median = m % 2 == 1 ? v[1] : middle_of_two(v[0], v[1]);
  s.p25 = sample[0];
  s.p75 = sample[0];
  if (m >= 2) {
    // f weights the upper rank: for m = 10 and sorted values 0 to 9, p25 = 3 * 0.25 + 2 * 0.75 =
    // 2.25.
    s.p25 = v[3] * q1.f + v[2] * (1.0 - q1.f);
    s.p75 = v[5] * q3.f + v[4] * (1.0 - q3.f);
  }
  return s;
}

// Keeps the finite values beyond the threshold's deviations from the mean; their count.
size_t keep_number_outliers(const std::vector<double>& values, const std::vector<bool>& finite,
                            const NumberSummary& summary, double threshold, PositionSet& kept) {
  // A zero deviation (equal values, a single value, or an overflowed mean or variance) keeps
  // nothing.
  if (!(summary.deviation > 0.0)) return 0;
  size_t outliers = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (finite[i] && beyond_deviations(values[i], summary.mean, summary.deviation, threshold)) {
      kept.insert(i);
      ++outliers;
    }
  }
  return outliers;
}

// Keeps every position where the means of the five finite values before and the five from
// it differ by more than the threshold's deviations; their count. This array crusher looks
// at positions (non-numbers and non-finite values leave gaps in a window); the analysis'
// change points of a column look at its finite values alone.
size_t keep_number_change_points(const std::vector<double>& values, const std::vector<bool>& finite,
                                 const NumberSummary& summary, double threshold,
                                 PositionSet& kept) {
  const size_t n = values.size();
  size_t change_points = 0;
  // Positions run from 5 to n - 6 so both windows fit; n = 11 checks only position 5, comparing
  // values 0 to 4 with 5 to 9. The deviation is the whole array's, not the windows'.
  for (size_t i = 5; i + 6 <= n; ++i) {
    const std::optional<double> left = window_mean(values, finite, i - 5, i);
    const std::optional<double> right = window_mean(values, finite, i, i + 5);
    if (!left || !right) continue;
    if (summary.deviation > 0.0 && beyond_deviations(*right, *left, summary.deviation, threshold)) {
      kept.insert(i);
      ++change_points;
    }
  }
  return change_points;
}

std::string number_strategy(size_t n, size_t kept, const NumberSummary& summary, size_t outliers,
                            size_t change_points) {
  // Reads like "number:adaptive(100->20,min=...,max=...,mean=...)": min and max through
  // stat_number_text, the rest through format_significant, outliers and change points only when
  // nonzero.
  std::string s = "number:adaptive(";
  append_decimal(s, n);
  s += "->";
  append_decimal(s, kept);
  s += ",min=" + stat_number_text(summary.lo);
  s += ",max=" + stat_number_text(summary.hi);
  s += ",mean=" + format_significant(summary.mean);
  s += ",median=" + format_significant(summary.median);
  s += ",stddev=" + format_significant(summary.deviation);
  s += ",p25=" + format_significant(summary.p25);
  s += ",p75=" + format_significant(summary.p75);
  if (outliers > 0) {
    s += ",outliers=";
    append_decimal(s, outliers);
  }
  if (change_points > 0) {
    s += ",change_points=";
    append_decimal(s, change_points);
  }
  s += ")";
  return s;
}

}  // namespace

ArrayCrush crush_numbers(std::span<const json::Value> elements, const SmartCrusherConfig& config,
                         double bias) {
  const size_t n = elements.size();
  if (n <= kPassthroughMax) return {all_positions(n), "number:passthrough"};

  // Non-numbers and non-finite numbers stay 0 with finite false, leaving gaps that the window
  // means skip.
  std::vector<double> values(n, 0.0);
  std::vector<bool> finite(n, false);
  std::vector<double> sample;  // the finite values in input order
  sample.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!elements[i].is_number()) continue;
    const double v = number_text_value(elements[i].number_text());
    if (std::isfinite(v)) {
      values[i] = v;
      finite[i] = true;
      sample.push_back(v);
    }
  }
  // With no finite value there is nothing to summarize, so everything is kept.
  if (sample.empty()) return {all_positions(n), "number:no_finite"};

  // Non-number elements reach the sizer as empty texts.
  std::vector<std::string_view> texts(n);
  for (size_t i = 0; i < n; ++i) {
    if (elements[i].is_number()) texts[i] = elements[i].number_text();
  }
  const uint64_t k = crusher_budget(texts, config, bias);
  const HeadTail ht = head_tail_counts(k, config, true);
  const NumberSummary summary = summarize_numbers(sample);

  PositionSet kept(n);
  kept.insert_head_tail(n, ht.head, ht.tail);
  const double threshold = config.variance_threshold;
  const size_t outliers = keep_number_outliers(values, finite, summary, threshold, kept);
  size_t change_points = 0;
  // The change-point loop needs at least 11 elements: five before a position, five from it, and
  // one more.
  if (config.preserve_change_points && n > 10) {
    change_points = keep_number_change_points(values, finite, summary, threshold, kept);
  }
  if (k > kept.size()) {
    const size_t stride = sample_stride(n, k, kept.size());
    // Only outliers raise the target; change points count against it, and this top-up skips no
    // duplicates.
    const uint64_t target = saturating_add(k, outliers);
    for (size_t i = 0; i < n && kept.size() < target; i += stride) {
      kept.insert(i);
    }
  }

  ArrayCrush out;
  out.kept = kept.ascending();
  out.strategy = number_strategy(n, out.kept.size(), summary, outliers, change_points);
  return out;
}

ArrayCrush crush_object_members(const json::Object& members, const SmartCrusherConfig& config,
                                double bias) {
  const size_t n = members.size();
  if (n <= kPassthroughMax) return {all_positions(n), "object:passthrough"};

  // Every value's compact text, in one buffer.
  std::string buffer;
  // ends[i] is where member i's text stops in buffer, and member i + 1 starts there.
  std::vector<size_t> ends(n);
  std::vector<uint64_t> estimates(n);
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t start = buffer.size();
    py_json_dumps(members[i].value, buffer, kPyJsonCompact);
    ends[i] = buffer.size();
    // A rough token count at four bytes a token plus 2: key "name" and a 7-byte value "\"alice\""
    // give 1 + 1 + 2 = 4.
    estimates[i] = (ends[i] - start) / 4 + members[i].key.size() / 4 + 2;
    total = saturating_add(total, estimates[i]);
  }
  // Objects small in estimated tokens pass through whole.
  if (total < config.min_tokens_to_crush) return {all_positions(n), "object:passthrough"};
  auto value_text = [&](size_t i) {
    const size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(buffer).substr(start, ends[i] - start);
  };

  // The sizer sees "key: value" lines.
  std::string lines;
  std::vector<size_t> line_ends(n);
  for (size_t i = 0; i < n; ++i) {
    lines += members[i].key;
    lines += ": ";
    lines += value_text(i);
    line_ends[i] = lines.size();
  }
  // Views are cut only after lines is complete, since appending to it may move its storage.
  std::vector<std::string_view> texts(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t start = i == 0 ? 0 : line_ends[i - 1];
    texts[i] = std::string_view(lines).substr(start, line_ends[i] - start);
  }
  const uint64_t k = crusher_budget(texts, config, bias);
  // A budget covering every member keeps them all.
  if (k >= n) return {all_positions(n), "object:passthrough"};
  // Uncapped, so head plus tail may exceed k.
  const HeadTail ht = head_tail_counts(k, config, false);

  PositionSet kept(n);
  size_t errors = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text_has_error_word(value_text(i))) {
      kept.insert(i);
      ++errors;
    }
    // Members under 13 estimated tokens are always kept.
    if (estimates[i] < 13) kept.insert(i);
  }
  kept.insert_head_tail(n, ht.head, ht.tail);

  if (k > kept.size()) {
    const size_t stride = sample_stride(n, k, kept.size());
    // Only errors raise the target; the cheap members kept above count against it, and no
    // duplicates are skipped.
    const uint64_t target = saturating_add(k, errors);
    for (size_t i = 0; i < n && kept.size() < target; i += stride) {
      kept.insert(i);
    }
  }

  ArrayCrush out;
  out.kept = kept.ascending();
  // Reads like "object:adaptive(40->12 keys)".
  out.strategy = "object:adaptive(";
  append_decimal(out.strategy, n);
  out.strategy += "->";
  append_decimal(out.strategy, out.kept.size());
  out.strategy += " keys)";
  return out;
}

ObjectCrush crush_object(const json::Value& object, const SmartCrusherConfig& config, double bias) {
  // Non-objects come back unchanged.
  if (!object.is_object()) return {object, "object:passthrough"};
  const json::Object& members = object.as_object();
  ArrayCrush c = crush_object_members(members, config, bias);
  // When every member is kept the input value is returned as it is, not rebuilt.
  if (c.kept.size() == members.size()) return {object, std::move(c.strategy)};
  json::Object out;
  out.reserve(c.kept.size());
  // kept is ascending, so members keep their original order.
  for (size_t i : c.kept) out.push_back(members[i]);
  return {json::Value::object(std::move(out)), std::move(c.strategy)};
}

std::string stat_number_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[400];
  // Integral values below 1e16 in magnitude are written as int64 digits (3.0 gives "3", -0.0 gives
  // "0"); the bound keeps the cast in range.
  if (x == std::trunc(x) && std::fabs(x) < 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(x));
    return std::string(buf, r.ptr);
  }
  // The shortest round-trip digits, then the exponent written out with zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e_pos)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars takes no leading '+', so it is stripped before the exponent is read.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // digits d0 d1 ... with the decimal point after d0, scaled by 10^exponent.
  const long point = 1L + exponent;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  // 0.00125 arrives as 1.25e-03, point -2, giving "0." plus two zeros plus "125"; 1.5e20 gives
  // point 21, "15" plus 19 zeros; 123.5 gives point 3 and "123.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace wisp::crusher
