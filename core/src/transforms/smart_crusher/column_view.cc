#include "transforms/smart_crusher/column_view.h"

#include <algorithm>
#include <limits>

#include "transforms/smart_crusher/number_text.h"
#include "transforms/smart_crusher/text_hash.h"
#include "util/pyjson.h"

namespace wisp::crusher {

namespace {

// The members of the object items by column id (the counter's dense ids, in order of first
// appearance), and the name of each id.
struct GatheredColumns {
  std::vector<std::string_view> names;
  std::vector<std::vector<ColumnEntry>> entries;
};

GatheredColumns gather_columns(std::span<const json::Value> items,
                               std::vector<size_t>& object_items) {
  GatheredColumns out;
  TextCounter keys(16);
  // Objects of one array mostly repeat their keys in one order: the column of the member at
  // position j of the previous object is tried first, which saves hashing the key.
  std::vector<uint32_t> previous;
  for (size_t i = 0; i < items.size(); ++i) {
    const json::Value& item = items[i];
    if (!item.is_object()) continue;
    object_items.push_back(i);
    const json::Object& members = item.as_object();
    if (previous.size() < members.size()) previous.resize(members.size(), TextCounter::kAbsent);
    for (size_t j = 0; j < members.size(); ++j) {
      const json::Member& m = members[j];
      uint32_t id = previous[j];
      if (id == TextCounter::kAbsent || out.names[id] != m.key) {
        id = keys.add(seeded_hash(m.key), m.key);
        previous[j] = id;
      }
      if (id == out.names.size()) {
        out.names.push_back(m.key);
        out.entries.emplace_back();
      }
      ColumnEntry e{i, &m.value, 0, std::numeric_limits<double>::quiet_NaN()};
      if (m.value.is_string()) {
        e.text_hash = seeded_hash(m.value.as_string());
      } else if (m.value.is_number()) {
        e.text_hash = seeded_hash(m.value.number_text());
        e.number = number_text_value(m.value.number_text());
      }
      out.entries[id].push_back(e);
    }
  }
  return out;
}

// The column ids in the byte order of their names. The first eight bytes, read big-endian,
// decide most comparisons without a call into memcmp (arrays of objects with many distinct
// keys have many names).
std::vector<uint32_t> name_order(const std::vector<std::string_view>& names) {
  struct SortKey {
    uint64_t prefix;
    std::string_view name;
    uint32_t column;
  };
  std::vector<SortKey> keys_sorted;
  keys_sorted.reserve(names.size());
  for (uint32_t c = 0; c < names.size(); ++c) {
    uint64_t prefix = 0;
    const std::string_view name = names[c];
    for (size_t b = 0; b < 8; ++b) {
      prefix = (prefix << 8) | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0u);
    }
    keys_sorted.push_back(SortKey{prefix, name, c});
  }
  // Names are distinct; a merge sort keeps n log n whatever order they arrive in.
  std::stable_sort(keys_sorted.begin(), keys_sorted.end(), [](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.name < b.name;
  });
  std::vector<uint32_t> order;
  order.reserve(keys_sorted.size());
  for (const SortKey& key : keys_sorted) order.push_back(key.column);
  return order;
}

// A column holding arrays or objects gets their compact texts; a column of strings and
// numbers alone (a plain one) gets its text classes.
void share_column_texts(Column& col) {
  const bool has_container =
      std::any_of(col.entries.begin(), col.entries.end(),
                  [](const ColumnEntry& e) { return e.value->is_array() || e.value->is_object(); });
  if (has_container) {
    col.compact_end.resize(col.entries.size());
    col.compact_hash.assign(col.entries.size(), 0);
    for (size_t i = 0; i < col.entries.size(); ++i) {
      const json::Value& v = *col.entries[i].value;
      if (v.is_array() || v.is_object()) py_json_dumps(v, col.compact_text, kPyJsonCompact);
      col.compact_end[i] = col.compact_text.size();
    }
    for (size_t i = 0; i < col.entries.size(); ++i) {
      const json::Value& v = *col.entries[i].value;
      if (v.is_array() || v.is_object()) col.compact_hash[i] = seeded_hash(col.compact(i));
    }
    return;
  }
  col.plain = std::all_of(col.entries.begin(), col.entries.end(), [](const ColumnEntry& e) {
    return e.value->is_string() || e.value->is_number();
  });
  if (!col.plain) return;
  if (col.entries.size() == 1) {  // common with many distinct keys: no table needed
    col.class_of.assign(1, 0);
    col.class_count.assign(1, 1);
    col.class_text.assign(1, col.entries[0].raw_text());
    col.has_none_text =
        col.entries[0].value->is_string() && col.entries[0].value->as_string() == "None";
    return;
  }
  TextCounter classes(col.entries.size());
  col.class_of.resize(col.entries.size());
  for (size_t i = 0; i < col.entries.size(); ++i) {
    const ColumnEntry& e = col.entries[i];
    col.class_of[i] = classes.add(e.text_hash, e.raw_text());
    if (e.value->is_string() && e.value->as_string() == "None") col.has_none_text = true;
  }
  col.class_count.reserve(classes.distinct());
  col.class_text.reserve(classes.distinct());
  for (const TextCounter::Entry& c : classes.entries()) {
    col.class_count.push_back(c.count);
    col.class_text.push_back(c.text);
  }
}

}  // namespace

ColumnView::ColumnView(std::span<const json::Value> items, TextClasses classes) : items_(items) {
  // Gathered by column id first; the columns are built once, in name order, at the end.
  GatheredColumns gathered = gather_columns(items, object_items_);
  const std::vector<uint32_t> order = name_order(gathered.names);
  columns_.resize(order.size());
  for (size_t c = 0; c < order.size(); ++c) {
    columns_[c].name = gathered.names[order[c]];
    columns_[c].entries = std::move(gathered.entries[order[c]]);
  }
  if (classes == TextClasses::kSeparate) return;
  for (Column& col : columns_) share_column_texts(col);
}

namespace {

ValueKeyStyle make_style(std::string_view null_text, std::string_view true_text,
                         std::string_view false_text, bool canonical) {
  return ValueKeyStyle{null_text,
                       true_text,
                       false_text,
                       canonical,
                       seeded_hash(null_text),
                       seeded_hash(true_text),
                       seeded_hash(false_text)};
}

}  // namespace

const ValueKeyStyle& json_value_keys() {
  static const ValueKeyStyle style = make_style("null", "true", "false", true);
  return style;
}

const ValueKeyStyle& python_value_keys() {
  static const ValueKeyStyle style = make_style("None", "True", "False", false);
  return style;
}

const ValueKeyStyle& marked_value_keys() {
  static const ValueKeyStyle style = make_style("__none__", "true", "false", false);
  return style;
}

std::pair<std::string_view, uint64_t> value_key(const ColumnEntry& e, const ValueKeyStyle& style,
                                                TextArena& store) {
  const json::Value& v = *e.value;
  switch (v.kind()) {
    case json::Kind::kNull:
      return {style.null_text, style.null_hash};
    case json::Kind::kBool:
      return v.as_bool() ? std::pair{style.true_text, style.true_hash}
                         : std::pair{style.false_text, style.false_hash};
    case json::Kind::kNumber:
    case json::Kind::kString:
      return {e.raw_text(), e.text_hash};
    default: {
      thread_local std::string out;
      out.clear();
      py_json_dumps(v, out, style.canonical_containers ? kPyJsonCanonical : kPyJsonCompact);
      const std::string_view text = store.copy(out);
      if (out.capacity() > (size_t{1} << 20)) std::string().swap(out);  // after a huge value
      return {text, seeded_hash(text)};
    }
  }
}

std::pair<std::string_view, uint64_t> value_key(const Column& col, size_t index,
                                                const ValueKeyStyle& style, TextArena& store) {
  const ColumnEntry& e = col.entries[index];
  if (!style.canonical_containers && !col.compact_hash.empty() &&
      (e.value->is_array() || e.value->is_object())) {
    return {col.compact(index), col.compact_hash[index]};
  }
  return value_key(e, style, store);
}

const Column* ColumnView::find(std::string_view name) const {
  auto it = std::lower_bound(columns_.begin(), columns_.end(), name,
                             [](const Column& c, std::string_view n) { return c.name < n; });
  if (it == columns_.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace wisp::crusher
