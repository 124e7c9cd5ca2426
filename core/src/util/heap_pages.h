// Handing the heap's free pages back to the system.
//
// The allocator keeps the pages of freed blocks for reuse; only blocks of fitting sizes reuse
// them, so a call that frees a large short-lived structure of many small blocks and then builds
// others of other sizes peaks at the sum of its stages instead of the largest one. Releasing
// the free pages after such a structure lets the later stages fault in fresh pages in their
// place. It costs a walk over the allocator's free blocks and the faults of touching the pages
// again: worth it only after tens of megabytes were freed.
//
// Thread-safe (the allocator locks itself). Does nothing with a C library that offers no way.
#ifndef WISP_UTIL_HEAP_PAGES_H_
#define WISP_UTIL_HEAP_PAGES_H_

#include <cstddef>

namespace wisp {

// Hands back the free pages inside the heaps, and those at their top beyond `keep_at_top`
// bytes: room kept at the top lets a later call of about the same size fit without growing
// the heap (and so without handing its pages back again).
void release_free_heap_pages(size_t keep_at_top = 0);

// The bytes the allocator holds from the system for its heaps (mapped blocks of their own
// apart): compared before and after a stage, whether that stage had to grow them. 0 with a C
// library that does not tell.
size_t heap_system_bytes();

}  // namespace wisp

#endif  // WISP_UTIL_HEAP_PAGES_H_
