// return_large_blocks_when_freed over glibc's mallopt: a fixed mapping
// threshold also turns off its growth as blocks are freed.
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

}  // namespace qel
