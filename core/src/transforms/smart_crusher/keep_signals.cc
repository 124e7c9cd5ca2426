#include "transforms/smart_crusher/keep_signals.h"

#include <cmath>

#include "signals/multi_matcher.h"
#include "transforms/smart_crusher/number_text.h"
#include "transforms/smart_crusher/stats_math.h"
#include "util/failure.h"
#include "util/pyjson.h"

namespace wisp::crusher {

namespace {

constexpr std::string_view kErrorWords[] = {
    "error", "exception", "failed", "failure", "critical", "fatal",
    "crash", "panic",     "abort",  "timeout", "denied",   "rejected",
};

// The error words as one matcher. Only whether some word occurs matters, so the order in
// which the words are tried cannot change a result.
const MultiMatcher& error_word_matcher() {
  static const MultiMatcher matcher = [] {
    return MultiMatcher::build_static(kErrorWords, MatchKind::kLeftmostFirst, AsciiCase::kFold,
                                      "error word matcher must build");
  }();
  return matcher;
}

}  // namespace

bool text_has_error_word(std::string_view text) {
  // The words are ASCII, so a hit in the lower-cased text is a run of ASCII letters, which
  // ASCII folding finds in the text as it is. Lower-casing can make ASCII of only two other
  // characters: the Kelvin sign gives k, which no word holds, and capital I with dot gives i
  // followed by a combining dot, so that i could only end a hit, and no word ends in i.
  return error_word_matcher().is_match(text);
}

std::vector<size_t> error_item_indices(std::span<const json::Value> items, ItemTexts item_texts) {
  std::vector<size_t> out;
  std::string scratch;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    std::string_view text;
    if (i < item_texts.size()) {
      text = item_texts[i];
    } else {
      scratch.clear();
      py_json_dumps(items[i], scratch, kPyJsonCompact);
      text = scratch;
    }
    if (text_has_error_word(text)) out.push_back(i);
  }
  return out;
}

namespace {

// Calls `visit(item)` for each item holding a number farther than sqrt(variance) x
// variance_threshold from its field's mean, field by field, until `visit` returns false.
template <typename Visit>
void visit_numeric_deviations(const FieldStatsMap& field_stats, const ColumnView& view,
                              double variance_threshold, Visit&& visit) {
  for (const FieldStats& fs : field_stats) {
    if (fs.field_type != FieldType::kNumber || !fs.mean || !fs.variance || !(*fs.variance > 0)) {
      continue;
    }
    const Column* col = view.find(fs.name);
    if (col == nullptr) continue;
    const double deviation = std::sqrt(*fs.variance);
    for (size_t i = 0; i < col->numbers.size(); ++i) {
      const double x = col->numbers[i];
      if (std::isfinite(x) && beyond_deviations(x, *fs.mean, deviation, variance_threshold) &&
          !visit(col->entries[i].item)) {
        return;
      }
    }
  }
}

}  // namespace

std::vector<size_t> numeric_deviation_indices(const FieldStatsMap& field_stats,
                                              const ColumnView& view, double variance_threshold) {
  std::vector<bool> marked;
  visit_numeric_deviations(field_stats, view, variance_threshold, [&](size_t item) {
    if (marked.empty()) marked.assign(view.item_count(), false);
    marked[item] = true;
    return true;
  });
  if (marked.empty()) return {};
  return marked_items(marked);
}

bool has_numeric_deviation(const FieldStatsMap& field_stats, const ColumnView& view,
                           double variance_threshold) {
  bool found = false;
  visit_numeric_deviations(field_stats, view, variance_threshold, [&](size_t) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace wisp::crusher
