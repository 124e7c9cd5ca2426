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
#include <cstdint>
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

// An object's member list, up to its first `max_bytes`: rows lie wherever the reader put
// them, so walks over many of them ask for later ones ahead of use.
inline void prefetch_members(const json::Object& o, size_t max_bytes = 1024) {
  const char* p = reinterpret_cast<const char*>(o.data());
  const size_t bytes = std::min<size_t>(o.size() * sizeof(json::Member), max_bytes);
  for (size_t off = 0; off < bytes; off += 64) prefetch(p + off);
}

// The keys of an object's members that are too long to live inside the member are texts of
// their own, for a parsed row views into its text, close together: a walk comparing each
// row's keys asks for them a few rows ahead, the stretch from the first such key to the last
// (at most 512 bytes). The member list must be in cache already. The keys may lie in separate
// allocations, so their distance is taken on addresses, not pointers.
inline void prefetch_key_texts(const json::Object& o) {
  std::uintptr_t first = 0;
  std::uintptr_t last = 0;
  for (const json::Member& m : o) {
    const std::string_view key = m.key.view();
    if (key.size() <= json::Key::kInline) continue;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(key.data());
    if (first == 0) first = at;
    last = at;
  }
  if (first == 0 || last < first) return;
  const std::uintptr_t stretch = std::min<std::uintptr_t>(last - first, 512);
  for (std::uintptr_t off = 0; off <= stretch; off += 64) {
    prefetch(reinterpret_cast<const void*>(first + off));
  }
}

}  // namespace wisp::compaction::internal

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_PREFETCH_H_
