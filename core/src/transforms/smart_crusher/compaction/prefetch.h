// A cache-line prefetch hint that the optimizer keeps.
//
// The table stages walk rows whose values lie wherever the reader allocated them, so they
// ask for later rows ahead of use. GCC 12 drops __builtin_prefetch calls that sit in a
// helper it judges free of side effects (its mod-ref analysis), so on x86-64 the hint is
// written as a volatile instruction. A hint only: never faults, any address is fine.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_PREFETCH_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_PREFETCH_H_

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "util/json_value.h"

namespace wisp::compaction::internal {

inline void prefetch(const void* p) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// The keys of an object's members that are too long to live inside the member are texts of
// their own, for a parsed row views into its text, close together: a walk comparing each
// row's keys asks for them a few rows ahead, the stretch from the first such key to the last
// (at most 512 bytes). The member list must be in cache already.
inline void prefetch_key_texts(const json::Object& o) {
  const char* first = nullptr;
  const char* last = nullptr;
  for (const json::Member& m : o) {
    const std::string_view key = m.key.view();
    if (key.size() <= json::Key::kInline) continue;
    if (first == nullptr) first = key.data();
    last = key.data();
  }
  if (first == nullptr || last < first) return;
  const size_t stretch = std::min<size_t>(static_cast<size_t>(last - first), 512);
  for (size_t off = 0; off <= stretch; off += 64) prefetch(first + off);
}

}  // namespace wisp::compaction::internal

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_PREFETCH_H_
