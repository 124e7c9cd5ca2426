/*
 * Tests the byte shape of strings and judges whether a numeric column looks like a relevance
 * score. Each shape test checks fixed byte positions. score_field_confidence starts from a base
 * confidence chosen by the column's value range and rejects sequential columns. It then adds
 * bonuses when the values mostly do not increase and when many of them have fractional parts.
 */
#include "transforms/smart_crusher/field_detect.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "transforms/smart_crusher/number_text.h"
#include "transforms/smart_crusher/statistics.h"
#include "util/ascii.h"

namespace wisp::crusher {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// There is no bounds check, so the caller must ensure from + count <= s.size().
bool all_digits(std::string_view s, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    if (!is_digit(s[i])) return false;
  }
  return true;
}

// This reads bytes 0 to 9, so both callers check for at least 10 bytes first.
bool date_prefix(std::string_view s) {
  return all_digits(s, 0, 4) && s[4] == '-' && all_digits(s, 5, 2) && s[7] == '-' &&
         all_digits(s, 8, 2);
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    // Hyphens at positions 8, 13, 18 and 23 split the string into hex groups of 8, 4, 4, 4 and 12.
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? text[i] != '-' : !is_ascii_hex_digit(text[i])) return false;
  }
  return true;
}

bool is_date_shape(std::string_view text) { return text.size() == 10 && date_prefix(text); }

bool has_datetime_prefix(std::string_view text) {
  // Bytes after the first 19, such as fractional seconds or a zone, are allowed and not checked.
  if (text.size() < 19 || !date_prefix(text)) return false;
  return (text[10] == 'T' || text[10] == ' ') && all_digits(text, 11, 2) && text[13] == ':' &&
         all_digits(text, 14, 2) && text[16] == ':' && all_digits(text, 17, 2);
}

bool is_hex_text(std::string_view text) {
  // The prefix is stripped before the length test, so with a prefix at least 10 bytes are needed
  // in all.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.size() < 8) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_hex_digit(c); });
}

std::pair<bool, double> score_field_confidence(const FieldStats& stats, const ColumnView& view) {
  // There must be real spread: at least two distinct values and a variance above zero.
  if (stats.field_type != FieldType::kNumber || !stats.min || !stats.max ||
      stats.unique_count < 2 || !stats.variance || !(*stats.variance > 0)) {
    return {false, 0.0};
  }
  const double lo = *stats.min;
  const double hi = *stats.max;
  double confidence;
  // Ranges are tried narrowest first. For example, min 0.2 and max 0.9 give 0.4; min 0 and max 50
  // give 0.25; min -0.5 and max 0.8 fall through to 0.35.
  if (lo >= 0 && hi <= 1) {
    confidence = 0.4;
  } else if (lo >= 0 && hi <= 10) {
    confidence = 0.3;
  } else if (lo >= 0 && hi <= 100) {
    confidence = 0.25;
  } else if (lo >= -1 && hi <= 1) {
    confidence = 0.35;
  } else {
    return {false, 0.0};
  }
  const Column* col = view.find(stats.name);
  if (col == nullptr) return {false, 0.0};
  std::vector<const json::Value*> head;
  for (const ColumnEntry& e : col->entries) {
    // The loop stops at the first entry from item 50 onwards, which treats entries as ordered by
    // item.
    if (e.item >= 50) break;
    head.push_back(e.value);
  }
  if (looks_sequential(head)) return {false, 0.0};
  std::vector<double> scratch;
  const std::span<const double> values = col->finite_numbers(scratch);
  if (values.size() >= 5) {
    // The count is divided by the number of adjacent pairs. For example, 6 values with 4
    // non-increasing steps give 4/5 = 0.8, which adds 0.3.
    const double ratio =
        static_cast<double>(count_non_increasing(values)) / static_cast<double>(values.size() - 1);
    if (ratio > 0.7) confidence += 0.3;
  }
  const size_t considered = std::min<size_t>(values.size(), 20);
  if (considered > 0) {
    size_t fractional = 0;
    // Only the first 20 finite values are checked. More than 30% of them fractional, such as 7 of
    // 20, adds 0.1.
    for (size_t i = 0; i < considered; ++i) fractional += values[i] != std::trunc(values[i]);
    if (static_cast<double>(fractional) > 0.3 * static_cast<double>(considered)) {
      confidence += 0.1;
    }
  }
  // With a 0.4 threshold, a 0..100 column (base 0.25) passes only with the ordering bonus: 0.25 +
  // 0.1 = 0.35 fails, while 0.25 + 0.3 = 0.55 passes.
  return {confidence >= 0.4, std::min(confidence, 0.95)};
}

}  // namespace wisp::crusher
