#include "transforms/smart_crusher/keep_signals.h"

#include <cmath>

#include "transforms/smart_crusher/number_text.h"
#include "util/pyjson.h"
#include "util/unicode.h"

namespace wisp {

namespace {

constexpr std::string_view kErrorWords[] = {
    "error", "exception", "failed", "failure", "critical", "fatal",
    "crash", "panic",     "abort",  "timeout", "denied",   "rejected",
};

bool contains_error_word(std::string_view lowered) {
  for (std::string_view w : kErrorWords) {
    if (lowered.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  unsigned char acc = 0;
  for (char c : s) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

}  // namespace

bool text_has_error_word(std::string_view text) {
  if (is_ascii(text)) {
    // ASCII text lower-cases byte by byte: the full mapping agrees with it there.
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return contains_error_word(lowered);
  }
  return contains_error_word(unicode::to_lower(text));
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

std::vector<size_t> numeric_deviation_indices(const FieldStatsMap& field_stats,
                                              const ColumnView& view, double variance_threshold) {
  std::vector<bool> marked(view.item_count(), false);
  bool any = false;
  for (const FieldStats& fs : field_stats) {
    if (fs.field_type != FieldType::kNumber || !fs.mean || !fs.variance || !(*fs.variance > 0)) {
      continue;
    }
    const Column* col = view.find(fs.name);
    if (col == nullptr) continue;
    const double threshold = std::sqrt(*fs.variance) * variance_threshold;
    for (const ColumnEntry& e : col->entries) {
      const auto v = finite_number(*e.value);
      if (v && std::fabs(*v - *fs.mean) > threshold) {
        marked[e.item] = true;
        any = true;
      }
    }
  }
  std::vector<size_t> out;
  if (!any) return out;
  for (size_t i = 0; i < marked.size(); ++i) {
    if (marked[i]) out.push_back(i);
  }
  return out;
}

}  // namespace wisp
