#include "util/heap_pages.h"

#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace wisp {

void release_free_heap_pages(size_t keep_at_top) {
#if defined(__GLIBC__)
  malloc_trim(keep_at_top);
#else
  (void)keep_at_top;
#endif
}

size_t heap_system_bytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  return mallinfo2().arena;
#else
  return 0;
#endif
}

}  // namespace wisp
