#include "transforms/smart_crusher/column_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "transforms/smart_crusher/compaction/prefetch.h"
#include "transforms/smart_crusher/number_text.h"
#include "transforms/smart_crusher/text_hash.h"
#include "util/pyjson.h"
#include "util/utf8.h"

namespace wisp::crusher {

namespace {

// What the gathering learns of a column's values while they are in cache, so that sharing
// the column's texts reads no value just to learn its kind.
struct ColumnKinds {
  bool has_container = false;
  bool all_plain = true;  // every value a string or a number
  bool has_none_text = false;
  uint64_t strings = 0;
};

// Whether looking among the values met lately still pays: judged anew every kTrial misses,
// the lookups stop for good once fewer than a quarter as many hits came meanwhile.
template <uint64_t kTrial>
class HitRateGate {
 public:
  bool open() const { return open_; }
  void close() { open_ = false; }
  void hit() { ++hits_; }
  void miss() {
    if (++misses_ != kTrial) return;
    if (hits_ < kTrial / 4) open_ = false;
    hits_ = misses_ = 0;
  }

 private:
  uint64_t hits_ = 0, misses_ = 0;
  bool open_ = true;
};

// The texts of a column met lately, each with an id (its class, or an earlier entry holding
// it): most columns repeat a few values (levels, hosts, status codes), and a text found here
// needs no hash under the process key nor a look in the table of all texts. A slot is picked
// by an unkeyed mix of the text's length and end bytes; crafted texts can only make lookups
// miss, and a miss costs what hashing costs anyway. A column whose texts keep missing (ids,
// timestamps, messages) stops looking.
class RecentTexts {
 public:
  // The id remembered with `text` when it sits in its slot, else kNoClass.
  uint32_t find(std::string_view text) {
    if (!gate_.open()) return Column::kNoClass;
    Slot& slot = slots_[slot_of(text)];
    if (slot.size == text.size() && slot.data != nullptr &&
        same_text(std::string_view(slot.data, slot.size), text)) {
      gate_.hit();
      return slot.id;
    }
    gate_.miss();
    return Column::kNoClass;
  }
  void remember(std::string_view text, uint32_t id) {
    if (gate_.open()) slots_[slot_of(text)] = Slot{text.data(), text.size(), id};
  }
  bool active() const { return gate_.open(); }
  void stop() { gate_.close(); }

 private:
  static constexpr size_t kSlotBits = 7;
  struct Slot {
    const char* data = nullptr;
    size_t size = 0;
    uint32_t id = 0;
  };
  static size_t slot_of(std::string_view s) {
    const size_t n = s.size();
    const char* p = s.data();
    uint64_t w = n;
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      w ^= a ^ (b * 0x9e3779b97f4a7c15ULL);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      w ^= (uint64_t{a} << 32 | b) << 3;
    } else if (n != 0) {
      w ^= (uint64_t{static_cast<unsigned char>(p[0])} << 24) |
           (uint64_t{static_cast<unsigned char>(p[n - 1])} << 12);
    }
    return static_cast<size_t>((w * 0xbf58476d1ce4e5b9ULL) >> (64 - kSlotBits));
  }
  Slot slots_[size_t{1} << kSlotBits];
  HitRateGate<256> gate_;
};

// The text classes of a scalar column, built value by value in item order: ids dense in order
// of first appearance, and each distinct text hashed under the process key once (a text met
// lately is found without hashing at all).
class ClassBuild {
 public:
  // `look_back`: whether texts met lately are looked for (not when the gathering has).
  // `mostly_distinct`: whether the gathering found few of the texts among the recent ones.
  ClassBuild(size_t expected_entries, bool look_back, bool mostly_distinct)
      : expected_entries_(expected_entries) {
    if (!look_back) recent_.stop();
    // Room for up to 1024 distinct texts up front: columns of many values grow from there.
    const size_t distinct = std::min<size_t>(expected_entries, 1024);
    size_t size = 16;
    while (size < 2 * distinct) size <<= 1;
    slots_.assign(size, kEmptySlot);
    mask_ = size - 1;
    // A column of mostly distinct texts gets room for a class per entry: reserved, not written,
    // so the pages the classes never reach are never touched, while growing would copy each
    // vector several times over fresh pages.
    const size_t reserved = mostly_distinct ? expected_entries : distinct;
    class_count_.reserve(reserved);
    class_hash_.reserve(reserved);
    class_text_.reserve(reserved);
    class_chars_.reserve(reserved);
  }
  void reserve(size_t entries) { class_of_.reserve(entries); }

  // Classes one more value, a scalar.
  void add(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::kNull:
        class_of_.push_back(Column::kNullClass);
        ++nulls_;
        return;
      case json::Kind::kBool:
        class_of_.push_back(v.as_bool() ? Column::kTrueClass : Column::kFalseClass);
        ++(v.as_bool() ? trues_ : falses_);
        return;
      case json::Kind::kString:
        add_text(v.as_string(), false);
        return;
      case json::Kind::kNumber:
        add_text(v.number_text(), true);  // a number's text is ASCII
        return;
      default:
        return;  // containers are never fed
    }
  }

  // Classes one more text, the same as the value at `earlier` (an index of a value fed before).
  void add_same(size_t earlier) {
    const uint32_t id = class_of_[earlier];
    ++class_count_[id];
    class_of_.push_back(id);
  }

  // Whether texts are hashed a few values ahead of their turn: only once texts met lately are
  // no longer looked for (a text found there needs no hash at all).
  bool hashes_ahead() const { return !recent_.active(); }
  // The hash of a text taken ahead of its turn. Its slot is fetched meanwhile: a column of
  // many distinct texts has a table far larger than the cache, and each lookup would otherwise
  // wait on memory. A slot fetched before the table grows is merely a wasted fetch.
  uint64_t hash_ahead(std::string_view text) {
    const uint64_t hash = seeded_hash(text);
    __builtin_prefetch(slots_.data() + (hash & mask_));
    return hash;
  }
  // A few values later, for a text hashed ahead: the class in its first slot when that has the
  // same tag (else kNoClass), whose hash and text view are fetched meanwhile.
  uint32_t class_ahead(uint64_t hash) const {
    const uint64_t slot = slots_[hash & mask_];
    if (slot == kEmptySlot || (slot >> 32) != (hash >> 32)) return Column::kNoClass;
    const auto id = static_cast<uint32_t>(slot);
    __builtin_prefetch(class_hash_.data() + id);
    __builtin_prefetch(class_text_.data() + id);
    return id;
  }
  // A few values later still: the text of that class, which lies anywhere in the input, is
  // fetched for the lookup to compare.
  void fetch_text_ahead(uint32_t id) const {
    if (id < class_text_.size()) __builtin_prefetch(class_text_[id].data());
  }
  // Classes one more value, a string or a number whose text has `hash` (from hash_ahead, while
  // hashes_ahead() holds).
  void add_hashed(const json::Value& v, uint64_t hash) {
    class_of_.push_back(find_or_add(hash, v.as_string(), v.is_number()));
  }

  // Hands the classes to the column.
  void finish(Column& col) && {
    col.class_of = std::move(class_of_);
    col.class_count = std::move(class_count_);
    col.class_text = std::move(class_text_);
    col.class_hash = std::move(class_hash_);
    col.class_chars = std::move(class_chars_);
    // Grown by doubling: the spare room of a column of many distinct texts is given back.
    if (col.class_count.capacity() > col.class_count.size() + col.class_count.size() / 4 + 64) {
      col.class_count.shrink_to_fit();
      col.class_text.shrink_to_fit();
      col.class_hash.shrink_to_fit();
      col.class_chars.shrink_to_fit();
    }
    col.null_count = nulls_;
    col.true_count = trues_;
    col.false_count = falses_;
  }

 private:
  static constexpr uint64_t kEmptySlot = 0xffffffffu;

  void add_text(std::string_view text, bool ascii) {
    uint32_t id = recent_.find(text);
    if (id == Column::kNoClass) {
      id = find_or_add(seeded_hash(text), text, ascii);
      recent_.remember(text, id);
    } else {
      ++class_count_[id];
    }
    class_of_.push_back(id);
  }

  // Per slot, as in TextCounter: the id in the low 32 bits, the hash's high 32 bits above it.
  uint32_t find_or_add(uint64_t hash, std::string_view text, bool ascii) {
    const uint64_t tag = hash >> 32;
    for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint64_t slot = slots_[i];
      if (slot == kEmptySlot) {
        const auto id = static_cast<uint32_t>(class_count_.size());
        class_count_.push_back(1);
        class_text_.push_back(text);
        class_hash_.push_back(hash);
        // Counted here while the text is in cache.
        class_chars_.push_back(ascii ? text.size() : utf8::count_scalars(text));
        slots_[i] = (tag << 32) | id;
        if (2 * class_count_.size() > slots_.size()) grow();
        return id;
      }
      if ((slot >> 32) != tag) continue;
      const auto id = static_cast<uint32_t>(slot);
      if (class_hash_[id] == hash && same_text(class_text_[id], text)) {
        ++class_count_[id];
        return id;
      }
    }
  }

  void grow() {
    // The entry being classed is not counted yet.
    const size_t seen = class_of_.size() + 1;
    const size_t size =
        grown_table_size(slots_.size(), class_count_.size(), class_count_.size() - count_at_growth_,
                         seen - seen_at_growth_, seen, expected_entries_);
    count_at_growth_ = class_count_.size();
    seen_at_growth_ = seen;
    slots_.assign(size, kEmptySlot);
    mask_ = size - 1;
    for (uint32_t id = 0; id < class_hash_.size(); ++id) {
      const uint64_t hash = class_hash_[id];
      uint64_t i = hash & mask_;
      while (slots_[i] != kEmptySlot) i = (i + 1) & mask_;
      slots_[i] = ((hash >> 32) << 32) | id;
    }
  }

  size_t expected_entries_;
  size_t count_at_growth_ = 0, seen_at_growth_ = 0;  // classes and entries at the last growth
  RecentTexts recent_;
  std::vector<uint64_t> slots_;
  uint64_t mask_ = 0;
  std::vector<uint32_t> class_of_;
  std::vector<uint64_t> class_count_, class_hash_;
  std::vector<std::string_view> class_text_;
  std::vector<size_t> class_chars_;
  uint64_t nulls_ = 0, trues_ = 0, falses_ = 0;
};

// The members of the object items by column id (the counter's dense ids, in order of first
// appearance), and the name of each id.
struct GatheredColumns {
  std::vector<std::string_view> names;
  std::vector<std::vector<ColumnEntry>> entries;
  std::vector<std::vector<double>> numbers;  // see Column::numbers
  std::vector<ColumnKinds> kinds;
  // For the first columns, the texts met lately, looked for while the values are in cache:
  // per entry the index of an earlier entry of the column holding the same text (kNoClass for
  // none), as far as the lookups went on (a column of mostly distinct texts stops them).
  std::vector<std::unique_ptr<RecentTexts>> recent;
  std::vector<std::vector<uint32_t>> same_as;
};

// Columns whose recent texts are looked for while they are gathered: each holds a table of a
// few kB, so an array of objects with very many distinct keys has the rest looked for later.
constexpr size_t kColumnsLookedBackOnTheWay = 64;

// The earlier entry holding `text` when it is among the texts met lately, else kNoClass;
// `index` is the entry's own index in its column.
uint32_t look_back_at(RecentTexts& recent, std::string_view text, size_t index) {
  const uint32_t earlier = recent.find(text);
  if (earlier == Column::kNoClass && index < Column::kNullClass) {
    recent.remember(text, static_cast<uint32_t>(index));
  }
  return earlier;
}

GatheredColumns gather_columns(std::span<const json::Value> items,
                               std::vector<size_t>& object_items, bool look_back) {
  GatheredColumns out;
  // Objects of one array mostly hold the same keys: each column of the first object gets room
  // for a value of every object up front, unless that would reserve far more than all the
  // members there are. Spares the regrowth (copies, and fresh pages touched twice).
  size_t objects = 0, members_total = 0;
  const json::Object* first = nullptr;
  for (const json::Value& item : items) {
    if (!item.is_object()) continue;
    if (first == nullptr) first = &item.as_object();
    ++objects;
    members_total += item.as_object().size();
  }
  object_items.reserve(objects);
  const size_t reserve_each =
      first != nullptr && first->size() * objects <= 2 * members_total ? objects : 0;
  TextCounter keys(16);
  // Objects of one array mostly repeat their keys in one order: the column of the member at
  // position j of the previous object is tried first, which saves hashing the key.
  std::vector<uint32_t> previous;
  for (size_t i = 0; i < items.size(); ++i) {
    // Items lie wherever the reader put them: their members are asked for a few items ahead,
    // and then the keys compared below, which lie in the items' texts, far from the members.
    if (i + 4 < items.size() && items[i + 4].is_object()) {
      compaction::internal::prefetch_members(items[i + 4].as_object());
    }
    if (i + 2 < items.size() && items[i + 2].is_object()) {
      compaction::internal::prefetch_key_texts(items[i + 2].as_object());
    }
    const json::Value& item = items[i];
    if (!item.is_object()) continue;
    object_items.push_back(i);
    const json::Object& members = item.as_object();
    if (previous.size() < members.size()) previous.resize(members.size(), TextCounter::kAbsent);
    for (size_t j = 0; j < members.size(); ++j) {
      const json::Member& m = members[j];
      const std::string_view key = m.key.view();
      uint32_t id = previous[j];
      if (id == TextCounter::kAbsent || !same_text(out.names[id], key)) {
        id = keys.add(seeded_hash(key), key);
        previous[j] = id;
      }
      if (id == out.names.size()) {
        out.names.push_back(key);
        out.entries.emplace_back();
        out.numbers.emplace_back();
        out.kinds.emplace_back();
        const size_t reserve = &members == first ? reserve_each : 0;
        out.entries.back().reserve(reserve);
        out.recent.emplace_back();
        out.same_as.emplace_back();
        if (look_back && id < kColumnsLookedBackOnTheWay) {
          out.recent.back() = std::make_unique<RecentTexts>();
          out.same_as.back().reserve(reserve);
        }
      }
      ColumnKinds& kinds = out.kinds[id];
      std::vector<ColumnEntry>& entries = out.entries[id];
      std::vector<double>& numbers = out.numbers[id];
      RecentTexts* recent = out.recent[id].get();
      uint32_t same_as = Column::kNoClass;
      switch (m.value.kind()) {
        case json::Kind::kString: {
          const std::string_view s = m.value.as_string();
          ++kinds.strings;
          if (s.size() == 4 && same_text(s, "None")) kinds.has_none_text = true;
          if (recent != nullptr) same_as = look_back_at(*recent, s, entries.size());
          break;
        }
        case json::Kind::kNumber: {
          if (recent != nullptr) {
            same_as = look_back_at(*recent, m.value.number_text(), entries.size());
          }
          // A number met lately was read already (unless that was a string of the same text).
          const double earlier = same_as != Column::kNoClass && !numbers.empty()
                                     ? numbers[same_as]
                                     : std::numeric_limits<double>::quiet_NaN();
          if (numbers.empty()) {  // the column's first number: the entries before it hold none
            numbers.reserve(entries.capacity());
            numbers.assign(entries.size(), std::numeric_limits<double>::quiet_NaN());
          }
          numbers.push_back(!std::isnan(earlier) ? earlier
                                                 : number_text_value(m.value.number_text()));
          break;
        }
        case json::Kind::kArray:
        case json::Kind::kObject:
          kinds.has_container = true;
          kinds.all_plain = false;
          if (recent != nullptr) recent->stop();  // its containers get compact texts instead
          break;
        default:
          kinds.all_plain = false;
          break;
      }
      if (recent != nullptr && recent->active()) out.same_as[id].push_back(same_as);
      if (!numbers.empty() && numbers.size() == entries.size()) {
        numbers.push_back(std::numeric_limits<double>::quiet_NaN());  // not a number
      }
      entries.push_back(ColumnEntry{i, &m.value});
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

// Whether two values are the same tree: the same kinds, texts and members in the same order,
// so that their compact texts are the same. Recursion is bounded by the depth of the values.
bool same_tree(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull:
      return true;
    case json::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case json::Kind::kNumber:
    case json::Kind::kString:
      return same_text(a.as_string(), b.as_string());
    case json::Kind::kArray: {
      const json::Array& x = a.as_array();
      const json::Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same_tree(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Kind::kObject: {
      const json::Object& x = a.as_object();
      const json::Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same_text(x[i].key.view(), y[i].key.view()) || !same_tree(x[i].value, y[i].value)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

// The containers of a column met lately, one per distinct tree: most container columns repeat
// a few values (tags, settings), and a container found here shares the earlier one's text,
// hash and class instead of being written and hashed again. A column whose containers keep
// missing stops looking.
class RecentContainers {
 public:
  // The entry of an earlier container that is the same tree as `v`, else kNoClass.
  uint32_t find(const json::Value& v, const std::vector<ColumnEntry>& entries) {
    if (!gate_.open()) return Column::kNoClass;
    for (size_t k = 0; k < size_; ++k) {
      if (same_tree(*entries[ring_[k]].value, v)) {
        gate_.hit();
        return ring_[k];
      }
    }
    gate_.miss();
    return Column::kNoClass;
  }
  // Remembers the container at entry `index`, in place of the oldest one.
  void remember(size_t index) {
    if (!gate_.open() || index >= Column::kNullClass) return;
    ring_[next_] = static_cast<uint32_t>(index);
    next_ = (next_ + 1) % kSize;
    size_ = std::min(size_ + 1, kSize);
  }

 private:
  static constexpr size_t kSize = 8;
  uint32_t ring_[kSize] = {};
  size_t size_ = 0, next_ = 0;
  HitRateGate<64> gate_;
};

// Whether the gathering found entry `i`'s text among the column's recent ones.
bool found_earlier(std::span<const uint32_t> same_as, size_t i) {
  return i < same_as.size() && same_as[i] != Column::kNoClass;
}

// Columns at least this long hash their texts ahead: their values, tables and first texts
// lie far beyond the cache, while in shorter ones the fetches ahead cost more than the waits
// they spare.
constexpr size_t kLongColumn = size_t{1} << 17;

// The text classes of a long column. Once texts met lately are no longer looked for, each
// string or number is hashed 3 * kStep entries ahead and its slot fetched, the class found
// there 2 * kStep entries ahead, that class's text kStep entries ahead: each read waits on one
// fetched before. Entry i's progress waits in ahead[i % kRing].
void class_long_column(const Column& col, std::span<const uint32_t> same_as, ClassBuild& classes) {
  constexpr size_t kStep = 8, kRing = 4 * kStep;
  struct Ahead {
    size_t entry = std::numeric_limits<size_t>::max();
    uint64_t hash = 0;
    uint32_t id = Column::kNoClass;
  };
  Ahead ahead[kRing];
  const size_t n = col.entries.size();
  // Values are fetched far enough ahead to be in cache when their texts are hashed ahead.
  constexpr size_t kValueAhead = 4 * kStep;
  for (size_t i = 0; i < n; ++i) {
    if (i + kValueAhead < n && !found_earlier(same_as, i + kValueAhead)) {
      __builtin_prefetch(col.entries[i + kValueAhead].value);
    }
    const json::Value& v = *col.entries[i].value;
    const Ahead& mine = ahead[i % kRing];
    if (found_earlier(same_as, i)) {
      classes.add_same(same_as[i]);
    } else if (mine.entry == i) {
      classes.add_hashed(v, mine.hash);
    } else {
      classes.add(v);
    }
    if (const Ahead& a = ahead[(i + kStep) % kRing]; a.entry == i + kStep) {
      classes.fetch_text_ahead(a.id);
    }
    if (Ahead& a = ahead[(i + 2 * kStep) % kRing]; a.entry == i + 2 * kStep) {
      a.id = classes.class_ahead(a.hash);
    }
    const size_t j = i + 3 * kStep;
    if (j < n && !found_earlier(same_as, j) && classes.hashes_ahead()) {
      const json::Value& w = *col.entries[j].value;
      if (w.is_string() || w.is_number()) {
        ahead[j % kRing] = Ahead{j, classes.hash_ahead(w.as_string()), Column::kNoClass};
      }
    }
  }
}

// A column holding arrays or objects gets their compact texts; a column of strings and
// numbers alone (a plain one) gets its text classes.
// `same_as`: what the gathering found of the column's recent texts (see GatheredColumns).
void share_column_texts(Column& col, const ColumnKinds& kinds, const KnownTexts& known,
                        bool looked_back, std::span<const uint32_t> same_as) {
  if (kinds.has_container) {
    col.compact_texts.assign(col.entries.size(), std::string_view());
    col.compact_hash.assign(col.entries.size(), 0);
    // Per entry, an earlier entry holding the same tree (kNoClass for none, or no container).
    std::vector<uint32_t> same(col.entries.size(), Column::kNoClass);
    RecentContainers recent;
    // Texts the caller holds are viewed; the rest are written one after another, their ends
    // kept in compact_hash until all are written and the buffer no longer moves.
    for (size_t i = 0; i < col.entries.size(); ++i) {
      const json::Value& v = *col.entries[i].value;
      if (!v.is_array() && !v.is_object()) continue;
      same[i] = recent.find(v, col.entries);
      if (same[i] != Column::kNoClass) continue;
      recent.remember(i);
      const std::string_view held = known.find(v);
      if (held.empty()) {
        py_json_dumps(v, col.compact_own, kPyJsonCompact);
        col.compact_hash[i] = col.compact_own.size();
      } else {
        col.compact_texts[i] = held;
      }
    }
    size_t start = 0;
    for (size_t i = 0; i < col.entries.size(); ++i) {
      if (same[i] != Column::kNoClass) {
        col.compact_texts[i] = col.compact_texts[same[i]];
        col.compact_hash[i] = col.compact_hash[same[i]];
        continue;
      }
      if (col.compact_hash[i] != 0) {  // written here (a compact text is never empty)
        const size_t end = col.compact_hash[i];
        col.compact_texts[i] = std::string_view(col.compact_own).substr(start, end - start);
        start = end;
      }
      if (!col.compact_texts[i].empty()) col.compact_hash[i] = seeded_hash(col.compact_texts[i]);
    }
    // A container's compact text is never empty, any other value's always is. A container
    // met lately has the class of its earlier entry: its text is the same.
    TextCounter classes(col.entries.size());
    col.compact_class.assign(col.entries.size(), Column::kNoClass);
    for (size_t i = 0; i < col.entries.size(); ++i) {
      if (same[i] != Column::kNoClass) {
        col.compact_class[i] = col.compact_class[same[i]];
        continue;
      }
      const std::string_view text = col.compact(i);
      if (text.empty()) continue;
      const uint32_t id = classes.add(col.compact_hash[i], text);
      col.compact_class[i] = id;
      if (id == col.compact_class_first.size()) col.compact_class_first.push_back(i);
    }
    col.compact_class_count.assign(classes.distinct(), 0);
    for (const uint32_t id : col.compact_class) {
      if (id != Column::kNoClass) ++col.compact_class_count[id];
    }
    return;
  }
  col.plain = kinds.all_plain;
  col.scalar = true;
  col.has_none_text = kinds.has_none_text;
  col.string_count = kinds.strings;
  if (col.plain && col.entries.size() == 1) {  // common with many distinct keys: no table needed
    col.class_of.assign(1, 0);
    col.class_count.assign(1, 1);
    col.class_text.assign(1, col.entries[0].raw_text());
    col.class_hash.assign(1, seeded_hash(col.class_text[0]));
    col.class_chars.assign(1, utf8::count_scalars(col.class_text[0]));
    return;
  }
  // The gathering's look back stops once the texts keep missing (see RecentTexts).
  const bool mostly_distinct = looked_back && same_as.size() < col.entries.size();
  ClassBuild classes(col.entries.size(), !looked_back, mostly_distinct);
  classes.reserve(col.entries.size());
  // A text found among the recent ones while gathering takes its class from the earlier entry,
  // without its value being read again. The other values lie one item apart across the whole
  // tree: each is fetched a few entries ahead, so the reads of many overlap instead of waiting
  // one after another.
  const size_t n = col.entries.size();
  if (n >= kLongColumn) {
    class_long_column(col, same_as, classes);
  } else {
    // Values are fetched kValueAhead entries ahead, and their texts, which a long string
    // keeps apart from the value, half as far ahead, once the value is there.
    constexpr size_t kValueAhead = 16, kTextAhead = kValueAhead / 2;
    for (size_t i = 0; i < n; ++i) {
      if (i + kValueAhead < n && !found_earlier(same_as, i + kValueAhead)) {
        __builtin_prefetch(col.entries[i + kValueAhead].value);
      }
      if (i + kTextAhead < n && !found_earlier(same_as, i + kTextAhead)) {
        const json::Value& w = *col.entries[i + kTextAhead].value;
        if (w.is_string() || w.is_number()) __builtin_prefetch(w.as_string().data());
      }
      if (found_earlier(same_as, i)) {
        classes.add_same(same_as[i]);
      } else {
        classes.add(*col.entries[i].value);
      }
    }
  }
  std::move(classes).finish(col);
}

}  // namespace

ColumnView::ColumnView(std::span<const json::Value> items, TextClasses classes, KnownTexts known)
    : items_(items) {
  // Gathered by column id first; the columns are built once, in name order, at the end.
  GatheredColumns gathered = gather_columns(items, object_items_, classes == TextClasses::kShared);
  const std::vector<uint32_t> order = name_order(gathered.names);
  columns_.resize(order.size());
  for (size_t c = 0; c < order.size(); ++c) {
    columns_[c].name = gathered.names[order[c]];
    columns_[c].entries = std::move(gathered.entries[order[c]]);
    columns_[c].numbers = std::move(gathered.numbers[order[c]]);
  }
  if (classes == TextClasses::kSeparate) return;
  for (size_t c = 0; c < order.size(); ++c) {
    const uint32_t id = order[c];
    share_column_texts(columns_[c], gathered.kinds[id], known, gathered.recent[id] != nullptr,
                       gathered.same_as[id]);
    gathered.recent[id].reset();
    std::vector<uint32_t>().swap(gathered.same_as[id]);
  }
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
    case json::Kind::kString: {
      const std::string_view text = e.raw_text();
      return {text, seeded_hash(text)};
    }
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
  if (index < col.class_of.size()) {
    const uint32_t c = col.class_of[index];  // the marks of nulls and booleans lie beyond
    if (c < col.class_hash.size()) return {col.class_text[c], col.class_hash[c]};
  }
  if (!style.canonical_containers && col.has_compact() &&
      (e.value->is_array() || e.value->is_object())) {
    return {col.compact(index), col.compact_hash[index]};
  }
  return value_key(e, style, store);
}

bool Column::all_numbers_finite() const {
  return std::all_of(numbers.begin(), numbers.end(), [](double x) { return std::isfinite(x); });
}

std::span<const double> Column::finite_numbers(std::vector<double>& scratch) const {
  const auto finite = [](double x) { return std::isfinite(x); };
  if (all_numbers_finite()) return numbers;
  scratch.clear();
  std::copy_if(numbers.begin(), numbers.end(), std::back_inserter(scratch), finite);
  return scratch;
}

const Column* ColumnView::find(std::string_view name) const {
  auto it = std::lower_bound(columns_.begin(), columns_.end(), name,
                             [](const Column& c, std::string_view n) { return c.name < n; });
  if (it == columns_.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace wisp::crusher
