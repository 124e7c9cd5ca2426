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

namespace wisp {

void release_free_heap_pages();

// Whether the allocator's heaps (its mapped blocks of their own apart) now hold more from the
// system than at any earlier call of this function in the process: below that size, pages the
// later stages touch are ones the process held before, and a hand-back lowers no peak. False
// with a C library that does not tell.
bool heap_at_new_peak();

}  // namespace wisp

#endif  // WISP_UTIL_HEAP_PAGES_H_
