// How a program's heap treats large blocks. The C library's allocator gives
// each thread that allocates in parallel a heap of its own, and by default it
// raises the size from which blocks are mapped apart as large blocks are
// freed, so that multi-megabyte buffers (a coder's tables, a chunk, a decoded
// stream) settle in those heaps and stay there once freed: work that moves
// from worker to worker then holds its peak once per worker.
#pragma once

namespace qel {

// Blocks from this size up are mapped apart and returned to the system when
// freed, whichever thread used them; smaller ones are reused in the heaps.
constexpr unsigned long kLargeBlockBytes = 4ul << 20;

// Fixes that size at kLargeBlockBytes for the rest of the process (where the
// C library has such a setting; elsewhere it does nothing). Called once by a
// program's top level, before its work starts.
void return_large_blocks_when_freed();

// Gives the free memory the heaps still hold back to the system (every
// thread's heap; glibc's malloc_trim, nothing elsewhere): for a long-running
// program after a burst of large work, so it does not keep its peak while
// idle. Costs a walk over the heaps: call it when such work ends, not often.
void return_free_memory();

}  // namespace qel
