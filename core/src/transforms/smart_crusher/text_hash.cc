/*
 * Implements the counting hash tables and order-free hashes declared in the header. TextCounter
 * and WordCounter are open-addressing tables with linear probing over a power-of-two slot count,
 * grown once more than half full. Each new key gets the next dense id, and its data lives in a
 * vector indexed by that id. Growth therefore rebuilds only the slot arrays, while ids and counts
 * stay put. value_shape_hash walks a JSON value, folding arrays in order and summing object
 * members so member order drops out; byte_multiset_hash gets order-freedom from byte sums, using
 * an AVX2 build of the same loop when cpu_features reports it.
 */
#include "transforms/smart_crusher/text_hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/cpu.h"

namespace wisp::crusher {

namespace {

// An empty slot: id kAbsent under any tag (real ids stay below kAbsent).
constexpr uint64_t kEmptySlot = 0xffffffffu;

// Smallest power of two, at least 16, holding twice `distinct`: 20 gives 16, then 32, then 64,
// since 64 is the first size not below 40; the 2^62 cap keeps the shift from overflowing.
size_t table_size_for(size_t distinct) {
  size_t size = 16;
  while (size < distinct * 2 && size < (size_t{1} << 62)) size <<= 1;
  return size;
}

}  // namespace

TextCounter::TextCounter(size_t expected_distinct) : expected_(expected_distinct) {
  // Callers pass the number of texts to come, mostly far above the distinct ones: the table
  // starts small enough to cost little to clear and grows with what is actually added.
  constexpr size_t kMaxInitialDistinct = 2048;
  // An expected 100000 texts still starts at table_size_for(2048), which is 4096 slots.
  const size_t size = table_size_for(std::min(expected_distinct, kMaxInitialDistinct));
  slots_.assign(size, kEmptySlot);
  mask_ = size - 1;
  entries_.reserve(expected_distinct < 1024 ? expected_distinct : 1024);
}

uint32_t TextCounter::find(uint64_t hash, std::string_view text) const {
  const uint64_t tag = hash >> 32;
  // The probe ends at an empty slot; because the table is kept at most half full, one is always
  // reached.
  for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint64_t slot = slots_[i];
    if (slot == kEmptySlot) return kAbsent;
    // A tag mismatch skips the slot without loading its entry.
    if ((slot >> 32) != tag) continue;
    const uint32_t id = static_cast<uint32_t>(slot);
    const Entry& e = entries_[id];
    // Equal tags still need the full hash and the text compared, since the tag is only 32 bits.
    if (e.hash == hash && same_text(e.text, text)) return id;
  }
}

uint32_t TextCounter::add_n(uint64_t hash, std::string_view text, uint64_t times) {
  // Counts calls, not `times`, so grown_table_size sees texts offered rather than occurrences.
  ++adds_;
  const uint64_t tag = hash >> 32;
  for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint64_t slot = slots_[i];
    if (slot == kEmptySlot) {
      const uint32_t fresh = static_cast<uint32_t>(entries_.size());
      entries_.push_back(Entry{text, hash, times});
      slots_[i] = (tag << 32) | fresh;
      // Growth runs after the slot is written; the returned id is an index into entries_, which
      // growth does not renumber.
      if (entries_.size() * 2 > slots_.size()) grow();
      return fresh;
    }
    if ((slot >> 32) != tag) continue;
    const uint32_t id = static_cast<uint32_t>(slot);
    Entry& e = entries_[id];
    if (e.hash == hash && same_text(e.text, text)) {
      e.count += times;
      return id;
    }
  }
}

void TextCounter::grow() {
  const size_t size =
      grown_table_size(slots_.size(), entries_.size(), entries_.size() - entries_at_growth_,
                       adds_ - adds_at_growth_, adds_, expected_);
  // A jump above doubling happens only when expected_ > adds_, so this subtraction cannot wrap.
  if (size > 2 * slots_.size()) entries_.reserve(entries_.size() + (expected_ - adds_));
  entries_at_growth_ = entries_.size();
  adds_at_growth_ = adds_;
  slots_.assign(size, kEmptySlot);
  mask_ = size - 1;
  for (uint32_t id = 0; id < entries_.size(); ++id) {
    const uint64_t hash = entries_[id].hash;
    uint64_t i = hash & mask_;
    while (slots_[i] != kEmptySlot) i = (i + 1) & mask_;
    slots_[i] = ((hash >> 32) << 32) | id;
  }
}

uint64_t value_shape_hash(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
    case json::Kind::kBool:
    case json::Kind::kNumber:
    case json::Kind::kString:
      return scalar_shape_hash(v);
    case json::Kind::kArray: {
      uint64_t h = 0x66;
      // An ordered fold: [1,2] and [2,1] hash differently.
      for (const json::Value& e : v.as_array()) h = mix64(h * 31 + value_shape_hash(e));
      return h;
    }
    case json::Kind::kObject: {
      uint64_t sum = 0;
      for (const json::Member& m : v.as_object()) {
        // Each member is mixed on its own and the results are added, so any member order gives the
        // same sum.
        sum += mix64(quick_text_hash(m.key) * 0x9e3779b97f4a7c15ULL ^ value_shape_hash(m.value));
      }
      return mix64(sum ^ 0x77);
    }
  }
  return 0;
}

namespace {

struct ByteSums {
  uint32_t sum = 0;
  uint32_t squares = 0;
  uint32_t cubes = 0;
};

// Sums of the bytes and of their squares and cubes: order-free, and together they tell apart
// nearly all texts of one length that are not permutations of each other. 32-bit sums wrap
// around, which keeps them order-free, and run many bytes per instruction.
[[gnu::always_inline]] inline ByteSums byte_sums_of(const unsigned char* p, size_t n) {
  ByteSums s;
  for (size_t i = 0; i < n; ++i) {
    // The +1 makes a zero byte still move all three sums.
    const uint32_t b = p[i] + 1u;
    s.sum += b;
    s.squares += b * b;
    s.cubes += b * b * b;
  }
  return s;
}

ByteSums byte_sums(const unsigned char* p, size_t n) { return byte_sums_of(p, n); }

// The same loop with eight 32-bit products an instruction (the baseline has no 32-bit vector
// multiply).
__attribute__((target("avx2"))) ByteSums byte_sums_avx2(const unsigned char* p, size_t n) {
  return byte_sums_of(p, n);
}

}  // namespace

uint64_t byte_multiset_hash(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const ByteSums s =
      cpu_features().avx2 ? byte_sums_avx2(p, text.size()) : byte_sums(p, text.size());
  // The length seeds the hash, so texts of different lengths with equal sums still differ.
  uint64_t h = text.size() * 0x9e3779b97f4a7c15ull;
  for (const uint64_t part : {uint64_t{s.sum}, uint64_t{s.squares}, uint64_t{s.cubes}}) {
    h = (h ^ part) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  return h;
}

WordCounter::WordCounter(size_t expected_distinct) {
  const size_t size = table_size_for(expected_distinct);
  keys_.resize(size);
  ids_.assign(size, kAbsent);
  // The slot is taken from the product's top bits: 16 slots give a shift of 60 and slots 0 to 15.
  shift_ = 64 - std::countr_zero(size);
}

size_t WordCounter::slot_of(uint64_t word) const {
  // Computed once per process, on the first call.
  static const uint64_t key = seeded_hash("fingerprint word table") | 1;
  const unsigned __int128 m = static_cast<unsigned __int128>(word ^ key) * 0x9e3779b97f4a7c15ull;
  // Folding the 128-bit product's halves lets every word bit reach the top bits kept.
  return static_cast<size_t>((static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64)) >> shift_);
}

uint32_t WordCounter::find(uint64_t word) const {
  const size_t mask = keys_.size() - 1;
  for (size_t i = slot_of(word);; i = (i + 1) & mask) {
    if (ids_[i] == kAbsent) return kAbsent;
    if (keys_[i] == word) return ids_[i];
  }
}

bool WordCounter::insert(uint64_t word) {
  const size_t mask = keys_.size() - 1;
  for (size_t i = slot_of(word);; i = (i + 1) & mask) {
    if (ids_[i] == kAbsent) {
      keys_[i] = word;
      ids_[i] = static_cast<uint32_t>(counts_.size());
      // Inserted words start at count 0, unlike add.
      counts_.push_back(0);
      if (counts_.size() * 2 > keys_.size()) grow();
      return true;
    }
    if (keys_[i] == word) return false;
  }
}

uint32_t WordCounter::add(uint64_t word) {
  const size_t mask = keys_.size() - 1;
  for (size_t i = slot_of(word);; i = (i + 1) & mask) {
    if (ids_[i] == kAbsent) {
      const uint32_t fresh = static_cast<uint32_t>(counts_.size());
      keys_[i] = word;
      ids_[i] = fresh;
      counts_.push_back(1);
      if (counts_.size() * 2 > keys_.size()) grow();
      return fresh;
    }
    if (keys_[i] == word) {
      ++counts_[ids_[i]];
      return ids_[i];
    }
  }
}

void WordCounter::grow() {
  std::vector<uint64_t> old_keys = std::move(keys_);
  std::vector<uint32_t> old_ids = std::move(ids_);
  // Unlike TextCounter, this table always grows by plain doubling.
  const size_t size = old_keys.size() * 2;
  keys_.assign(size, 0);
  ids_.assign(size, kAbsent);
  shift_ = 64 - std::countr_zero(size);
  const size_t mask = size - 1;
  for (size_t j = 0; j < old_keys.size(); ++j) {
    // Ids move with their words, so ids and counts_ keep agreeing.
    if (old_ids[j] == kAbsent) continue;
    size_t i = slot_of(old_keys[j]);
    while (ids_[i] != kAbsent) i = (i + 1) & mask;
    keys_[i] = old_keys[j];
    ids_[i] = old_ids[j];
  }
}

}  // namespace wisp::crusher
