// A cache-line prefetch hint that the optimizer keeps.
//
// The table stages walk rows whose values lie wherever the reader allocated them, so they
// ask for later rows ahead of use. GCC 12 drops __builtin_prefetch calls that sit in a
// helper it judges free of side effects (its mod-ref analysis), so on x86-64 the hint is
// written as a volatile instruction. A hint only: never faults, any address is fine.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_PREFETCH_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_PREFETCH_H_

namespace wisp::compaction::internal {

inline void prefetch(const void* p) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace wisp::compaction::internal

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_PREFETCH_H_
