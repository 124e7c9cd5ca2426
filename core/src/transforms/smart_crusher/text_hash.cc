#include "transforms/smart_crusher/text_hash.h"

namespace wisp::crusher {

namespace {

// An empty slot: id kAbsent under any tag (real ids stay below kAbsent).
constexpr uint64_t kEmptySlot = 0xffffffffu;

size_t table_size_for(size_t distinct) {
  size_t size = 16;
  while (size < distinct * 2 && size < (size_t{1} << 62)) size <<= 1;
  return size;
}

}  // namespace

TextCounter::TextCounter(size_t expected_distinct) {
  const size_t size = table_size_for(expected_distinct);
  slots_.assign(size, kEmptySlot);
  mask_ = size - 1;
  entries_.reserve(expected_distinct < 1024 ? expected_distinct : 1024);
}

uint32_t TextCounter::find(uint64_t hash, std::string_view text) const {
  const uint64_t tag = hash >> 32;
  for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint64_t slot = slots_[i];
    if (slot == kEmptySlot) return kAbsent;
    if ((slot >> 32) != tag) continue;
    const uint32_t id = static_cast<uint32_t>(slot);
    const Entry& e = entries_[id];
    if (e.hash == hash && e.text == text) return id;
  }
}

uint32_t TextCounter::add_n(uint64_t hash, std::string_view text, uint64_t times) {
  const uint64_t tag = hash >> 32;
  for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint64_t slot = slots_[i];
    if (slot == kEmptySlot) {
      const uint32_t fresh = static_cast<uint32_t>(entries_.size());
      entries_.push_back(Entry{text, hash, times});
      slots_[i] = (tag << 32) | fresh;
      if (entries_.size() * 2 > slots_.size()) grow();
      return fresh;
    }
    if ((slot >> 32) != tag) continue;
    const uint32_t id = static_cast<uint32_t>(slot);
    Entry& e = entries_[id];
    if (e.hash == hash && e.text == text) {
      e.count += times;
      return id;
    }
  }
}

void TextCounter::grow() {
  const size_t size = slots_.size() * 2;
  slots_.assign(size, kEmptySlot);
  mask_ = size - 1;
  for (uint32_t id = 0; id < entries_.size(); ++id) {
    const uint64_t hash = entries_[id].hash;
    uint64_t i = hash & mask_;
    while (slots_[i] != kEmptySlot) i = (i + 1) & mask_;
    slots_[i] = ((hash >> 32) << 32) | id;
  }
}

}  // namespace wisp::crusher
