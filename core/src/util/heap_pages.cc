/*
 * Wraps glibc's malloc_trim and mallinfo2; with other C libraries both functions do nothing.
 */
#include "util/heap_pages.h"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace wisp {

void release_free_heap_pages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

bool heap_at_new_peak() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  static std::atomic<size_t> peak{0};
  const size_t now = mallinfo2().arena;
  size_t before = peak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads `before`, so the loop ends once peak holds `now` or a
  // larger value from another thread; only a call that raised the peak returns true.
  while (now > before && !peak.compare_exchange_weak(before, now, std::memory_order_relaxed)) {
  }
  return now > before;
#else
  return false;
#endif
}

}  // namespace wisp
