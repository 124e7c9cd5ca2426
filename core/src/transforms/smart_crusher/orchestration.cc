#include "transforms/smart_crusher/orchestration.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "transforms/smart_crusher/keep_signals.h"
#include "transforms/smart_crusher/outliers.h"
#include "transforms/smart_crusher/text_hash.h"
#include "util/digest.h"
#include "util/failure.h"
#include "util/pyjson.h"
#include "util/saturating.h"
#include "util/seeded_hash.h"
#include "util/text_arena.h"

namespace wisp::crusher {

namespace {

// How many of the column's containers equal each compact class's value (per class, the size of
// its group of equal values), or none when the column's strings or texts do not allow it.
// Equal values have compact texts of one length, so only classes that share a length are
// hashed and compared. The hash reads the bytes of the texts in any order: cheap, but arrays
// holding the same elements in other orders share it, so a bucket that grows past a few values
// is sorted again by a hash that keeps array elements in their order (object members still in
// any). A bucket that grows past a few values then too (crafted collisions) gives none, and
// the caller compares canonical texts instead.
std::optional<std::vector<uint64_t>> container_group_sizes(const Column& col,
                                                           std::span<const size_t> first_entry,
                                                           std::span<const uint64_t> class_size) {
  constexpr size_t kMaxShapesPerBucket = 8;
  for (const ColumnEntry& e : col.entries) {
    // A string spelling a container's canonical text would count with it.
    if (!e.value->is_string()) continue;
    const std::string_view s = e.value->as_string();
    if (!s.empty() && (s[0] == '[' || s[0] == '{')) return std::nullopt;
  }
  const size_t classes = first_entry.size();
  WordCounter lengths(classes);
  std::vector<uint32_t> length_id(classes);
  for (size_t c = 0; c < classes; ++c) {
    length_id[c] = lengths.add(col.compact(first_entry[c]).size());
  }
  // Each bucket's representatives in place: most buckets hold one, and none is a heap block.
  struct Bucket {
    uint32_t size = 0;
    uint32_t reps[kMaxShapesPerBucket];
  };
  const auto group_by = [&](auto&& shape_of) -> std::optional<std::vector<uint64_t>> {
    std::vector<uint64_t> total(class_size.begin(), class_size.end());
    WordCounter bucket_of_shape;  // slots chosen under the process key
    std::vector<Bucket> buckets;
    std::vector<uint32_t> group(classes);
    for (size_t c = 0; c < classes; ++c) {
      group[c] = static_cast<uint32_t>(c);
      if (lengths.count(length_id[c]) < 2) continue;
      const uint32_t b = bucket_of_shape.add(shape_of(first_entry[c]));
      if (b == buckets.size()) buckets.emplace_back();
      Bucket& bucket = buckets[b];
      const json::Value& v = *col.entries[first_entry[c]].value;
      bool found = false;
      for (uint32_t j = 0; j < bucket.size; ++j) {
        const uint32_t r = bucket.reps[j];
        if (*col.entries[first_entry[r]].value == v) {
          group[c] = r;
          total[r] += class_size[c];
          found = true;
          break;
        }
      }
      if (found) continue;
      if (bucket.size == kMaxShapesPerBucket) return std::nullopt;
      bucket.reps[bucket.size++] = static_cast<uint32_t>(c);
    }
    for (size_t c = 0; c < classes; ++c) total[c] = total[group[c]];
    return total;
  };
  std::optional<std::vector<uint64_t>> total =
      group_by([&](size_t entry) { return byte_multiset_hash(col.compact(entry)); });
  if (!total)
    total = group_by([&](size_t entry) { return value_shape_hash(*col.entries[entry].value); });
  return total;
}

// Items holding, in some non-identifier field, a value no other item holds; ascending.
// Values compare by their text: a string is itself, anything else its canonical JSON.
std::vector<size_t> rare_items(const ColumnView& view, const IdentifierFields& ids) {
  std::vector<uint8_t> marked(view.item_count(), 0);
  // Once every object item is marked, the columns left cannot change the outcome.
  size_t unmarked = view.object_count();
  const auto mark = [&](size_t item) {
    unmarked -= marked[item] == 0;
    marked[item] = 1;
  };
  std::vector<uint32_t> id_of;
  std::string containers;
  std::vector<size_t> ends;
  std::vector<uint32_t> own_class_of, canonical_of;
  std::vector<size_t> own_first_entry;
  std::vector<uint64_t> own_class_size;
  for (const Column& col : view.columns()) {
    if (unmarked == 0) break;
    if (ids.contains(std::string(col.name))) continue;
    if (col.plain) {
      for (size_t i = 0; i < col.entries.size(); ++i) {
        if (col.class_count[col.class_of[i]] == 1) {
          mark(col.entries[i].item);
        }
      }
      continue;
    }
    if (col.entries.size() == 1) {  // a lone value is rare unless it is null
      if (!col.entries[0].value->is_null()) {
        mark(col.entries[0].item);
      }
      continue;
    }
    if (col.scalar) {
      // Booleans count under their words, with a string spelling the same; nulls never.
      const uint64_t trues = col.true_count, falses = col.false_count;
      const uint32_t true_class = col.class_of_text("true");
      const uint32_t false_class = col.class_of_text("false");
      const auto count_of = [&](uint32_t c) {
        if (c == Column::kTrueClass) {
          return trues + (true_class == Column::kNoClass ? 0 : col.class_count[true_class]);
        }
        if (c == Column::kFalseClass) {
          return falses + (false_class == Column::kNoClass ? 0 : col.class_count[false_class]);
        }
        return col.class_count[c] + (c == true_class ? trues : 0) + (c == false_class ? falses : 0);
      };
      for (size_t i = 0; i < col.entries.size(); ++i) {
        const uint32_t c = col.class_of[i];
        if (c == Column::kNullClass || count_of(c) != 1) continue;
        mark(col.entries[i].item);
      }
      continue;
    }
    // A container compares by its canonical text, that is by value. Equal compact texts are
    // equal values: containers are first grouped by them, in the classes a column view with
    // shared texts holds; without them (separate classes) each container is a class of its own.
    static_assert(Column::kNoClass == TextCounter::kAbsent);
    const bool has_compact = col.has_compact();
    std::span<const uint32_t> class_of = col.compact_class;
    std::span<const size_t> first_entry = col.compact_class_first;
    std::span<const uint64_t> class_size = col.compact_class_count;
    if (!has_compact) {
      own_class_of.assign(col.entries.size(), TextCounter::kAbsent);
      own_first_entry.clear();
      for (size_t i = 0; i < col.entries.size(); ++i) {
        const json::Value& v = *col.entries[i].value;
        if (!v.is_array() && !v.is_object()) continue;
        own_class_of[i] = static_cast<uint32_t>(own_first_entry.size());
        own_first_entry.push_back(i);
      }
      own_class_size.assign(own_first_entry.size(), 1);
      class_of = own_class_of;
      first_entry = own_first_entry;
      class_size = own_class_size;
    }
    // Without json-like strings, containers and scalars never hold the same value: groups of
    // equal containers are counted apart from the scalars.
    const std::optional<std::vector<uint64_t>> groups =
        has_compact ? container_group_sizes(col, first_entry, class_size) : std::nullopt;
    TextCounter counts(col.entries.size());
    if (!groups) {
      containers.clear();
      ends.clear();
      for (size_t i : first_entry) {
        py_json_dumps(*col.entries[i].value, containers, kPyJsonCanonical);
        ends.push_back(containers.size());
      }
      canonical_of.resize(first_entry.size());
      for (size_t c = 0; c < first_entry.size(); ++c) {
        const size_t begin = c == 0 ? 0 : ends[c - 1];
        const std::string_view text(containers.data() + begin, ends[c] - begin);
        canonical_of[c] = counts.add_n(seeded_hash(text), text, class_size[c]);
      }
    }
    TextArena store;  // stays empty: containers are counted above
    id_of.assign(col.entries.size(), TextCounter::kAbsent);
    for (size_t i = 0; i < col.entries.size(); ++i) {
      const ColumnEntry& e = col.entries[i];
      if (e.value->is_null()) continue;
      if (class_of[i] != TextCounter::kAbsent) {
        if (groups) {
          if ((*groups)[class_of[i]] == 1) {
            mark(e.item);
          }
        } else {
          id_of[i] = canonical_of[class_of[i]];
        }
        continue;
      }
      const auto [text, hash] = value_key(e, json_value_keys(), store);
      id_of[i] = counts.add(hash, text);
    }
    for (size_t i = 0; i < col.entries.size(); ++i) {
      if (id_of[i] != TextCounter::kAbsent && counts.entries()[id_of[i]].count == 1) {
        mark(col.entries[i].item);
      }
    }
  }
  if (unmarked == view.object_count()) return {};  // none marked
  return marked_items(marked);
}

}  // namespace

std::vector<size_t> IndexSet::sorted() const {
  std::vector<size_t> out;
  out.reserve(size_);
  for (size_t i = 0; i < flags_.size(); ++i) {
    if (flags_[i]) out.push_back(i);
  }
  return out;
}

namespace {

// The first 8 bytes of the MD5 of `text` as a big-endian word (its 16 hex digits as a number).
uint64_t md5_word(std::string_view text) {
  const auto digest = md5_digest(text);
  uint64_t word = 0;
  for (size_t j = 0; j < 8; ++j) word = (word << 8) | digest[j];
  return word;
}

}  // namespace

void ItemFingerprints::fail_out_of_range() { fail("crush plan index out of range"); }

uint64_t ItemFingerprints::hashed_word(size_t index) const {
  const json::Value& item = items_[index];
  switch (item.kind()) {
    case json::Kind::kObject:
    case json::Kind::kArray: {
      const json::Value* one = &item;
      uint64_t word = 0;
      item_hash_words_over_fields(std::span<const json::Value* const>(&one, 1), ids_,
                                  std::span<uint64_t>(&word, 1));
      return word;
    }
    case json::Kind::kNull:
      return md5_word("None");
    case json::Kind::kBool:
      return md5_word(item.as_bool() ? "true" : "false");
    case json::Kind::kNumber:
      return md5_word(item.number_text());
    case json::Kind::kString:
      return md5_word(item.as_string());
  }
  return 0;
}

void ItemFingerprints::fill_one(size_t index) {
  words_[index] = hashed_word(index);
  filled_[index] = kHashed;
}

void ItemFingerprints::find_lone() {
  const size_t n = items_.size();
  lone_.assign(n, 0);
  // A string spelling a container's canonical text shares its fingerprint: none is lone then.
  for (const json::Value& v : items_) {
    if (!v.is_string()) continue;
    const std::string_view s = v.as_string();
    if (!s.empty() && (s[0] == '[' || s[0] == '{')) return;
  }
  // A hash of part of what the fingerprint reads: the scalar members (less the identifier
  // fields) and the sizes of the containers. Equal canonical texts give equal hashes (members
  // are summed, so their order does not count), and a hash no other item has marks an item no
  // other can equal. Rows mostly take one of a few member lists: which members are left out
  // and the hashes of the names are found again only when the list is none of the last two.
  struct Names {
    std::vector<std::string_view> keys;
    std::vector<uint64_t> hashes;  // 0: an identifier field, left out
  };
  Names seen[2];
  size_t next_slot = 0;
  const auto names_of = [&](const json::Object& obj) -> const std::vector<uint64_t>& {
    for (const Names& s : seen) {
      bool same = obj.size() == s.keys.size();
      for (size_t j = 0; same && j < obj.size(); ++j) same = same_text(obj[j].key, s.keys[j]);
      if (same) return s.hashes;
    }
    Names& s = seen[next_slot];
    next_slot ^= 1;
    s.keys.clear();
    s.hashes.clear();
    for (const json::Member& m : obj) {
      s.keys.push_back(m.key);
      s.hashes.push_back(ids_.contains(m.key) ? 0 : seeded_hash(m.key) | 1);
    }
    return s.hashes;
  };
  const auto object_hash = [&](const json::Object& obj) {
    const std::vector<uint64_t>& names = names_of(obj);
    uint64_t sum = 0;
    for (size_t j = 0; j < obj.size(); ++j) {
      if (names[j] == 0) continue;
      const json::Value& v = obj[j].value;
      uint64_t h;
      if (v.is_array()) {
        h = 0x66 ^ (v.as_array().size() << 8);
      } else if (v.is_object()) {
        h = 0x77 ^ (v.as_object().size() << 8);
      } else {
        h = scalar_shape_hash(v);
      }
      sum += mix64(names[j] ^ h);
    }
    return mix64(sum ^ 0x77);
  };
  // Two-bit counts (0, 1, many) of the hashes in 32 buckets per item, chosen under the
  // process's key: a bucket counted once holds the only item of its hash. Two hashes that
  // share a bucket (about one item in 32) only go to the MD5; a table of the hashes themselves
  // would take twice the memory at the call's peak.
  std::vector<uint32_t> bucket(n);
  const size_t buckets = std::min(std::bit_ceil(std::max<size_t>(32 * n, 64)), size_t{1} << 32);
  std::vector<uint8_t> counts(buckets / 4);
  static const uint64_t key = seeded_hash("lone item buckets") | 1;
  const auto bucket_of = [&](uint64_t h) {
    return static_cast<size_t>(mix64(h ^ key) & (buckets - 1));
  };
  const auto count_of = [&](size_t b) { return (counts[b / 4] >> (2 * (b % 4))) & 3; };
  for (size_t i = 0; i < n; ++i) {
    const json::Value& v = items_[i];
    uint64_t h;
    if (v.is_object()) {
      h = object_hash(v.as_object());
    } else if (v.is_array()) {
      h = value_shape_hash(v);
    } else {
      continue;
    }
    const size_t b = bucket_of(h);
    bucket[i] = static_cast<uint32_t>(b);
    if (count_of(b) < 2) counts[b / 4] += static_cast<uint8_t>(1u << (2 * (b % 4)));
  }
  for (size_t i = 0; i < n; ++i) {
    const json::Value& v = items_[i];
    lone_[i] = (v.is_object() || v.is_array()) && count_of(bucket[i]) == 1;
  }
}

void ItemFingerprints::fill(std::span<const size_t> indices) {
  std::vector<const json::Value*> containers;
  std::vector<size_t> at;
  for (size_t i : indices) {
    if (i >= items_.size()) fail_out_of_range();
    if (filled_[i]) continue;
    const json::Value& item = items_[i];
    if (item.is_object() || item.is_array()) {
      filled_[i] = kHashed;  // a repeated index is hashed once
      containers.push_back(&item);
      at.push_back(i);
    } else {
      fill_one(i);
    }
  }
  if (containers.empty()) return;
  // Worth a pass over every item once many are to be hashed.
  if (lone_.empty() && containers.size() >= 64 && containers.size() >= items_.size() / 8) {
    find_lone();
  }
  if (!lone_.empty()) {
    // Distinct per item, and unlike any MD5 word but by chance under the process's key.
    static const uint64_t key = seeded_hash("lone item word");
    size_t kept = 0;
    for (size_t j = 0; j < at.size(); ++j) {
      if (lone_[at[j]]) {
        words_[at[j]] = mix64(key + at[j]);
        filled_[at[j]] = kOwnWord;
      } else {
        containers[kept] = containers[j];
        at[kept++] = at[j];
      }
    }
    containers.resize(kept);
    at.resize(kept);
  }
  std::vector<uint64_t> words(containers.size());
  item_hash_words_over_fields(containers, ids_, words);
  for (size_t j = 0; j < at.size(); ++j) words_[at[j]] = words[j];
}

void ItemFingerprints::fill_all() {
  std::vector<size_t> all;
  all.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!filled_[i]) all.push_back(i);
  }
  fill(all);
}

std::string ItemFingerprints::get(size_t index) {
  uint64_t w = word(index);
  if (filled_[index] == kOwnWord) w = hashed_word(index);
  std::string out(16, '0');
  for (size_t j = 0; j < 16; ++j) out[j] = "0123456789abcdef"[(w >> (60 - 4 * j)) & 0xF];
  return out;
}

std::string cached_item_hash(ItemFingerprints& cache, size_t index) { return cache.get(index); }

namespace {

// Step 1: the candidates, without those whose fingerprint repeats an earlier one's.
IndexSet deduplicate(const SmartCrusherConfig& config, const IndexSet& candidates, size_t n,
                     ItemFingerprints& fingerprints) {
  IndexSet kept(n);
  if (config.dedup_identical_items) {
    const std::vector<size_t> order = candidates.sorted();
    fingerprints.fill(order);
    WordCounter seen(order.size());
    for (size_t i : order) {
      if (seen.insert(fingerprints.word(i))) kept.insert(i);
    }
  } else {
    for (size_t i : candidates.sorted()) kept.insert(i);
  }
  return kept;
}

// Step 2: a plan short of k items is topped up with evenly spread items whose content is not
// kept yet.
void top_up(uint64_t k, ItemFingerprints& fingerprints, IndexSet& kept) {
  const size_t n = kept.bound();
  if (!(kept.size() < k && kept.size() < n)) return;
  const std::vector<size_t> kept_order = kept.sorted();
  fingerprints.fill(kept_order);
  WordCounter seen(kept_order.size() + (k - kept.size() < n ? k - kept.size() : n));
  for (size_t i : kept_order) seen.insert(fingerprints.word(i));
  std::vector<size_t> rest;
  rest.reserve(n - kept.size());
  for (size_t i = 0; i < n; ++i) {
    if (!kept.contains(i)) rest.push_back(i);
  }
  const uint64_t places = k - kept.size();
  const uint64_t step = rest.size() / saturating_add(places, 1);
  const uint64_t stride = step == 0 ? 1 : step;
  uint64_t added = 0;
  for (uint64_t offset = 0; added < places;) {
    for (uint64_t pos = offset; pos < rest.size() && added < places; pos += stride) {
      const size_t index = rest[pos];
      if (seen.insert(fingerprints.word(index))) {
        kept.insert(index);
        ++added;
      }
    }
    ++offset;
    if (offset >= step) break;
  }
}

// Step 3, first part: the priority classes of a plan over k items: errors, anomalies and
// numeric deviations (each class only while it is at most half the items), the protected
// items, and up to k rare-valued items.
IndexSet priority_items(const SmartCrusherConfig& config, const PlanInput& input,
                        const IdentifierFields& identifier_fields,
                        const IndexSet& protected_items) {
  const ArrayAnalysis& analysis = input.analysis;
  const size_t n = input.items.size();
  IndexSet m(n);
  std::vector<size_t> errors, anomalies;
  if (analysis.crushability) {
    errors = analysis.crushability->error_indices;
    anomalies = analysis.crushability->anomaly_indices;
  } else {
    errors = error_item_indices(input.items, input.item_texts);
    anomalies = anomaly_indices(analysis.columns);
  }
  const std::vector<size_t> deviations =
      numeric_deviation_indices(analysis.field_stats, analysis.columns, config.variance_threshold);
  for (size_t i : errors) m.insert(i);
  if (n >= 2 * anomalies.size()) {
    for (size_t i : anomalies) m.insert(i);
  }
  if (n >= 2 * deviations.size()) {
    for (size_t i : deviations) m.insert(i);
  }
  for (size_t i : protected_items.sorted()) m.insert(i);
  const std::vector<size_t> rare = rare_items(analysis.columns, identifier_fields);
  if (!rare.empty() && n >= 2 * rare.size()) {
    uint64_t counted = 0;
    for (size_t i : rare) {
      if (counted >= input.k) break;
      if (m.insert(i)) ++counted;
    }
  }
  return m;
}

// Step 3, second part: the room left under k goes to the first three and last two items,
// then to the remaining kept items, least repeated content first.
void fill_room(uint64_t k, const IndexSet& kept, ItemFingerprints& fingerprints, IndexSet& m) {
  const size_t n = kept.bound();
  uint64_t room = m.size() >= k ? 0 : k - m.size();
  std::vector<size_t> ends;
  for (size_t i = 0; i < 3 && i < n; ++i) ends.push_back(i);
  for (size_t i = n < 2 ? 0 : n - 2; i < n; ++i) ends.push_back(i);
  for (size_t i : ends) {
    if (room == 0) break;
    if (m.insert(i)) --room;
  }
  if (room == 0) return;
  std::vector<size_t> rest;
  for (size_t i : kept.sorted()) {
    if (!m.contains(i)) rest.push_back(i);
  }
  if (rest.empty()) return;
  fingerprints.fill_all();
  WordCounter counts(n);
  std::vector<uint32_t> id_of(n);
  for (size_t i = 0; i < n; ++i) id_of[i] = counts.add(fingerprints.word(i));
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(rest.size());
  for (size_t i : rest) order.emplace_back(counts.count(id_of[i]), i);
  std::sort(order.begin(), order.end());
  for (const auto& [count, i] : order) {
    if (room == 0) break;
    m.insert(i);
    --room;
  }
}

}  // namespace

std::vector<size_t> execute_crush_plan(const SmartCrusherConfig& config, const PlanInput& input,
                                       const IdentifierFields& identifier_fields,
                                       const IndexSet& candidates,
                                       const IndexSet& protected_items) {
  const size_t n = input.items.size();
  if (candidates.bound() > n || protected_items.bound() > n) fail("crush plan index out of range");
  ItemFingerprints own(input.items, identifier_fields);
  ItemFingerprints& fingerprints =
      input.fingerprints != nullptr && input.fingerprints->identifier_fields() == identifier_fields
          ? *input.fingerprints
          : own;
  IndexSet kept = deduplicate(config, candidates, n, fingerprints);
  top_up(input.k, fingerprints, kept);
  if (kept.size() <= input.k) return kept.sorted();
  IndexSet m = priority_items(config, input, identifier_fields, protected_items);
  fill_room(input.k, kept, fingerprints, m);
  return m.sorted();
}

}  // namespace wisp::crusher
