// return_large_blocks_when_freed over glibc's mallopt: a fixed mapping
// threshold also turns off its growth as blocks are freed; return_free_memory
// over its malloc_trim.
#include "common/heap_policy.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qel {

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace qel
