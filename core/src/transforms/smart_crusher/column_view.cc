#include "transforms/smart_crusher/column_view.h"

#include <algorithm>

#include "transforms/smart_crusher/text_hash.h"

namespace wisp {

ColumnView::ColumnView(std::span<const json::Value> items) : items_(items) {
  TextMap<size_t> slot;
  for (size_t i = 0; i < items.size(); ++i) {
    const json::Value& item = items[i];
    if (!item.is_object()) continue;
    object_items_.push_back(i);
    for (const json::Member& m : item.as_object()) {
      auto [it, inserted] = slot.try_emplace(m.key, columns_.size());
      if (inserted) columns_.push_back(Column{m.key, {}});
      columns_[it->second].entries.push_back(ColumnEntry{i, &m.value});
    }
  }
  std::sort(columns_.begin(), columns_.end(),
            [](const Column& a, const Column& b) { return a.name < b.name; });
}

const Column* ColumnView::find(std::string_view name) const {
  auto it = std::lower_bound(columns_.begin(), columns_.end(), name,
                             [](const Column& c, std::string_view n) { return c.name < n; });
  if (it == columns_.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace wisp
