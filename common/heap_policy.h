// How a program's heap treats large blocks and threads, what it holds that
// work can reuse, and when it gives free memory back. The C library's
// allocator gives each thread that allocates in parallel a heap of its own,
// and by default it raises the size from which blocks are mapped apart as
// large blocks are freed, so that multi-megabyte buffers (a coder's tables, a
// chunk, a decoded stream) settle in those heaps and stay there once freed:
// work that moves from worker to worker then holds its peak once per worker.
// Each such heap also reserves address space (64 MiB with glibc) for the rest
// of the process, whatever it holds, and what one thread's heap holds free
// no thread of another heap can take.
#pragma once

#include <cstdint>

namespace qel {

// Blocks from this size up are mapped apart and returned to the system when
// freed, whichever thread used them; smaller ones are reused in the heaps.
constexpr unsigned long kLargeBlockBytes = 4ul << 20;

// Fixes that size at kLargeBlockBytes for the rest of the process (where the
// C library has such a setting; elsewhere it does nothing). Called once by a
// program's top level, before its work starts.
void return_large_blocks_when_freed();

// Makes every thread of the process allocate from one heap (glibc: at most
// one arena), so that what any thread frees every other can reuse, and the
// address space the heaps reserve does not grow with the threads a burst of
// work started (glibc never gives an arena back, not even once its threads
// have ended). A number of heaps the user chose (MALLOC_ARENA_MAX, or the
// tunable glibc.malloc.arena_max in GLIBC_TUNABLES) is kept. Elsewhere it
// does nothing. Called once by a program's top level, before it starts a
// thread.
void share_one_heap_among_threads();

// What the heaps hold that an allocation on the calling thread can take
// without mapping more. `free_bytes`: memory the heaps have mapped and hold
// free (counted by the process's size and by its data alike); `reserved_bytes`:
// address space a heap has reserved and not made usable yet (counted by the
// process's size only: using it takes room under a data limit). Only heaps
// this thread can truly allocate from count: its own, and the process's
// first heap, where the C library turns for any thread whose own heap cannot
// serve it. Another thread's heap never counts, whatever it holds free: a
// thread stays with its heap, and a new thread takes over only a heap whose
// threads have all ended (glibc). Zero where the C library cannot say (not
// glibc), and for the calling thread's own heap where it cannot be told
// apart from the others (other threads allocating in it meanwhile).
struct HeapRoom {
  std::uint64_t free_bytes = 0;
  std::uint64_t reserved_bytes = 0;
};
HeapRoom reusable_heap_room();

// Gives the free memory the heaps still hold back to the system (every
// thread's heap; glibc's malloc_trim, nothing elsewhere): for a long-running
// program after a burst of large work, so it does not keep its peak while
// idle. Costs a walk over the heaps: call it when such work ends, not often.
void return_free_memory();

// A piece of large work in progress (a query, a decoding): once the last
// one of the process ends, what the heaps hold free goes back to the system
// (return_free_memory), so a server after a burst of requests does not keep
// their peak while idle; while others still run, their heaps keep it for
// them. Thread-safe.
class LargeWork {
 public:
  LargeWork();
  LargeWork(const LargeWork&) = delete;
  LargeWork& operator=(const LargeWork&) = delete;
  ~LargeWork();
};

}  // namespace qel
