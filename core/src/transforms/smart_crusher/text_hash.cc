#include "transforms/smart_crusher/text_hash.h"

namespace wisp {

namespace {

size_t table_size_for(size_t distinct) {
  size_t size = 16;
  while (size < distinct * 2 && size < (size_t{1} << 62)) size <<= 1;
  return size;
}

}  // namespace

TextCounter::TextCounter(size_t expected_distinct) {
  const size_t size = table_size_for(expected_distinct);
  slots_.assign(size, kAbsent);
  mask_ = size - 1;
  entries_.reserve(expected_distinct < 1024 ? expected_distinct : 1024);
}

uint32_t TextCounter::find(uint64_t hash, std::string_view text) const {
  for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint32_t id = slots_[i];
    if (id == kAbsent) return kAbsent;
    const Entry& e = entries_[id];
    if (e.hash == hash && e.text == text) return id;
  }
}

uint32_t TextCounter::add_n(uint64_t hash, std::string_view text, uint64_t times) {
  for (uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint32_t id = slots_[i];
    if (id == kAbsent) {
      const uint32_t fresh = static_cast<uint32_t>(entries_.size());
      entries_.push_back(Entry{text, hash, times});
      slots_[i] = fresh;
      if (entries_.size() * 2 > slots_.size()) grow();
      return fresh;
    }
    Entry& e = entries_[id];
    if (e.hash == hash && e.text == text) {
      e.count += times;
      return id;
    }
  }
}

void TextCounter::grow() {
  const size_t size = slots_.size() * 2;
  slots_.assign(size, kAbsent);
  mask_ = size - 1;
  for (uint32_t id = 0; id < entries_.size(); ++id) {
    uint64_t i = entries_[id].hash & mask_;
    while (slots_[i] != kAbsent) i = (i + 1) & mask_;
    slots_[i] = id;
  }
}

}  // namespace wisp
