// One column view of an array of JSON objects: for every key, the items that hold it and
// their values, in item order.
//
// The analysis, keep signals, planners and plan execution all read a field's values through
// this view, so per-field work costs the values that are present rather than the length of
// the array: an array of many objects with mostly distinct keys stays linear. The view
// borrows the items (pointers into them): it must not outlive them. Built once per array;
// read-only afterwards and safe to share between threads. Building cannot fail.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COLUMN_VIEW_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COLUMN_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_value.h"
#include "util/pyjson.h"
#include "util/text_arena.h"

namespace wisp::crusher {

struct ColumnEntry {
  size_t item;               // index of the object item in the array
  const json::Value* value;  // its member under the column's key (possibly a JSON null)

  // The raw text of a string or a number: the string itself, the number's stored text.
  std::string_view raw_text() const {
    return value->is_string() ? std::string_view(value->as_string())
                              : std::string_view(value->number_text());
  }
};

struct Column {
  std::string_view name;
  std::vector<ColumnEntry> entries;  // ascending item index; one entry per holding object
  // Per entry, for a number: its stored text read as a double (may be infinite); NaN for other
  // values. Empty when the column holds no number: most columns hold none, and a value apiece
  // would widen every entry of theirs by half.
  std::vector<double> numbers;
  double number(size_t index) const {
    return numbers.empty() ? std::numeric_limits<double>::quiet_NaN() : numbers[index];
  }
  // Whether every entry holds a finite number (NaN marks the others).
  bool all_numbers_finite() const;
  // The finite ones of those numbers, in entry order: read in place when every entry holds one
  // (the common case), else copied into `scratch`.
  std::span<const double> finite_numbers(std::vector<double>& scratch) const;

  // A column whose values are all strings or numbers is "plain": every way the crusher
  // compares values then compares their raw texts, so the distinct texts are counted once
  // here and shared. Ids are dense, in order of first appearance.
  bool plain = false;
  // A column without arrays and objects is "scalar" (a plain one is too): its strings and
  // numbers get text classes all the same, and its nulls and booleans the marks below in
  // class_of, so the passes count every style of value key from the classes.
  bool scalar = false;
  static constexpr uint32_t kNullClass = 0xfffffff0u;
  static constexpr uint32_t kTrueClass = 0xfffffff1u;
  static constexpr uint32_t kFalseClass = 0xfffffff2u;
  std::vector<uint32_t> class_of;            // per entry: the id of its text (or a mark)
  std::vector<uint64_t> class_count;         // per id: how many entries hold that text
  std::vector<std::string_view> class_text;  // per id: the text
  std::vector<uint64_t> class_hash;          // per id: seeded_hash of the text
  std::vector<size_t> class_chars;           // per id: the text's length in characters
  // How many entries of a scalar column hold null, true and false (the marks above), and
  // how many hold strings.
  uint64_t null_count = 0, true_count = 0, false_count = 0, string_count = 0;
  bool has_none_text = false;  // some entry is the string "None"

  // The id of the class holding `text`, or kNoClass (a scan of the classes: for the few
  // words a style gives nulls and booleans).
  static constexpr uint32_t kNoClass = 0xffffffffu;
  uint32_t class_of_text(std::string_view text) const {
    for (uint32_t c = 0; c < class_text.size(); ++c) {
      if (class_text[c] == text) return c;
    }
    return kNoClass;
  }

  // For a column holding arrays or objects: per entry, the compact JSON text of a container
  // value and its seeded hash (empty and 0 for other values), shared by the passes that
  // compare containers by that text. Empty when there is no container. A text the caller
  // already holds is a view into its buffer; the others are written once into compact_own.
  std::vector<std::string_view> compact_texts;
  std::string compact_own;
  std::vector<uint64_t> compact_hash;
  // The distinct compact texts of those containers, counted once here for every pass that
  // counts containers by them: per entry the id of its text (kNoClass for other values), per
  // id the number of entries and the first entry holding it. Ids in order of first appearance.
  std::vector<uint32_t> compact_class;
  std::vector<uint64_t> compact_class_count;
  std::vector<size_t> compact_class_first;

  std::string_view compact(size_t i) const { return compact_texts[i]; }
  // Whether the column holds the compact texts (and their hashes and classes) above: a view
  // with shared texts gives them to every column holding a container.
  bool has_compact() const { return !compact_texts.empty(); }
};

// How a value key spells what has no raw text: null, the booleans, and containers (their
// compact JSON as written, or canonical JSON with sorted keys). Each style's words are hashed
// once per process.
struct ValueKeyStyle {
  std::string_view null_text, true_text, false_text;
  bool canonical_containers;
  uint64_t null_hash, true_hash, false_hash;
};
// "null", "true", "false", canonical containers: the texts the anchors and the plan's rare
// items compare.
const ValueKeyStyle& json_value_keys();
// "None", "True", "False", compact containers: the distinct counts of the field statistics.
const ValueKeyStyle& python_value_keys();
// "__none__", "true", "false", compact containers: the rare values of the anomaly search.
const ValueKeyStyle& marked_value_keys();

// The key of a column entry and its seeded hash: the raw text of a number or a string, the
// style's word for null or a boolean, and a container's JSON, written into `store`. The form
// with the column takes what the column holds already: the hash of a text class, and a compact
// container's text.
std::pair<std::string_view, uint64_t> value_key(const ColumnEntry& e, const ValueKeyStyle& style,
                                                TextArena& store);
std::pair<std::string_view, uint64_t> value_key(const Column& col, size_t index,
                                                const ValueKeyStyle& style, TextArena& store);

// Whether the view shares its columns' text classes with the passes over it. kSeparate leaves
// every column non-plain, so every pass counts values its own way: the tests compare both roads.
enum class TextClasses : uint8_t { kShared, kSeparate };

class ColumnView {
 public:
  // An empty view (no items).
  ColumnView() = default;
  // `known` holds compact texts of the items' members that the caller wrote already: the view
  // takes them from there (and must then not outlive that buffer either).
  explicit ColumnView(std::span<const json::Value> items,
                      TextClasses classes = TextClasses::kShared, KnownTexts known = {});

  std::span<const json::Value> items() const { return items_; }
  size_t item_count() const { return items_.size(); }
  // Indices of the items that are objects, ascending.
  const std::vector<size_t>& object_items() const { return object_items_; }
  size_t object_count() const { return object_items_.size(); }
  // Every key held by some object, in ascending byte order of the names.
  const std::vector<Column>& columns() const { return columns_; }
  // The column of `name`, or nullptr when no object holds it.
  const Column* find(std::string_view name) const;
  // The item index of the k-th object item (0-based), or item_count() when there are fewer.
  size_t object_item_at(size_t k) const {
    return k < object_items_.size() ? object_items_[k] : items_.size();
  }

 private:
  std::span<const json::Value> items_;
  std::vector<size_t> object_items_;
  std::vector<Column> columns_;
};

// The items whose flag in `marked` (one per item, indexed by item) is set, ascending. The
// per-field signals collect their items this way.
template <typename Flags>
std::vector<size_t> marked_items(const Flags& marked) {
  std::vector<size_t> out;
  for (size_t i = 0; i < marked.size(); ++i) {
    if (marked[i]) out.push_back(i);
  }
  return out;
}

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COLUMN_VIEW_H_
