// The heap policy over glibc's mallopt (a fixed mapping threshold also turns
// off its growth as blocks are freed; one arena for every thread), the room
// its heaps hold from its malloc_info report, and the release of free memory
// over its malloc_trim.
#include "common/heap_policy.h"

#include <algorithm>
#include <cstdlib>  // defines __GLIBC__ where it applies
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <stdio.h>
#endif

namespace qel {
namespace {

#if defined(__GLIBC__)

// The address space glibc reserves for each heap of a thread's arena: twice
// its largest mapping threshold (64 MiB where a long has 64 bits).
constexpr std::uint64_t kHeapSpan = 2ull * 4 * 1024 * 1024 * sizeof(long);

// One arena as malloc_info reports it.
struct ArenaReport {
  bool first = false;        // the main arena, the one every thread may fall back to
  std::uint64_t free = 0;    // its free chunks, its top chunk among them
  std::uint64_t system = 0;  // what it has taken from the system
  std::uint64_t size = 0;    // its heaps' sizes, all together (a thread's arena)
  std::uint64_t usable = 0;  // the parts of its heaps made readable and writable
  std::uint64_t heaps = 0;   // how many heaps it has
  std::uint64_t in_use() const { return system > free ? system - free : 0; }
};

// The number in the `size="N"` attribute of the first element of `heap`
// that begins with `tag`.
std::optional<std::uint64_t> size_of(std::string_view heap, std::string_view tag) {
  const std::size_t at = heap.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t end = heap.find('>', at);
  std::size_t digit = heap.find("size=\"", at);
  if (digit == std::string_view::npos || digit > end) return std::nullopt;
  digit += 6;
  std::uint64_t value = 0;
  const std::size_t first = digit;
  for (; digit < heap.size() && heap[digit] >= '0' && heap[digit] <= '9'; ++digit)
    value = value * 10 + static_cast<std::uint64_t>(heap[digit] - '0');
  if (digit == first || digit >= heap.size() || heap[digit] != '"') return std::nullopt;
  return value;
}

// How many arenas a report names, read without allocating (so that reading
// it changes no figure of the next report).
std::size_t arenas_named(std::string_view report) {
  std::size_t count = 0;
  for (std::size_t at = report.find("<heap nr="); at != std::string_view::npos; at = report.find("<heap nr=", at + 1))
    ++count;
  return count;
}

// Every arena of a report, the main arena first; nothing for a report that
// does not read as glibc writes it.
std::optional<std::vector<ArenaReport>> arenas_of(std::string_view report) {
  std::vector<ArenaReport> arenas;
  for (std::size_t at = report.find("<heap nr="); at != std::string_view::npos; at = report.find("<heap nr=", at)) {
    const std::size_t end = report.find("</heap>", at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view heap = report.substr(at, end - at);
    ArenaReport arena;
    arena.first = arenas.empty();
    const auto fast = size_of(heap, "<total type=\"fast\"");
    const auto rest = size_of(heap, "<total type=\"rest\"");
    const auto system = size_of(heap, "<system type=\"current\"");
    const auto size = size_of(heap, "<aspace type=\"total\"");
    const auto usable = size_of(heap, "<aspace type=\"mprotect\"");
    if (!fast || !rest || !system || !size || !usable) return std::nullopt;
    arena.free = *fast + *rest;
    arena.system = *system;
    arena.size = *size;
    arena.usable = *usable;
    if (!arena.first) {
      const auto heaps = size_of(heap, "<aspace type=\"subheaps\"");
      if (!heaps) return std::nullopt;
      arena.heaps = *heaps;
    }
    arenas.push_back(arena);
    at = end;
  }
  if (arenas.empty()) return std::nullopt;
  return arenas;
}

// malloc_info written into a buffer made beforehand, unbuffered, so that
// taking a report allocates nothing: two reports taken around an allocation
// differ by that allocation alone (and what other threads did meanwhile).
class HeapReport {
 public:
  HeapReport() : buffer_(new (std::nothrow) char[kBytes]) {
    if (!buffer_) return;
    file_ = ::fmemopen(buffer_.get(), kBytes, "w");
    if (file_ && ::setvbuf(file_, nullptr, _IONBF, 0) != 0) {
      ::fclose(file_);
      file_ = nullptr;
    }
  }
  HeapReport(const HeapReport&) = delete;
  HeapReport& operator=(const HeapReport&) = delete;
  ~HeapReport() {
    if (file_) ::fclose(file_);
  }

  // The report now; empty when it could not be taken whole.
  std::string_view take() {
    if (!file_ || ::fseek(file_, 0, SEEK_SET) != 0 || ::malloc_info(0, file_) != 0) return {};
    const long length = ::ftell(file_);
    // A report that filled the buffer may have been cut short.
    if (length <= 0 || static_cast<std::size_t>(length) >= kBytes - 1) return {};
    return std::string_view(buffer_.get(), static_cast<std::size_t>(length));
  }

 private:
  // Room for the report of many arenas, each listing its free chunks by size.
  static constexpr std::size_t kBytes = 1 << 20;
  std::unique_ptr<char[]> buffer_;
  FILE* file_ = nullptr;
};

// An allocation that only the calling thread's arena serves (too large for
// the thread's cache of small chunks, too small to be mapped apart), and the
// chunk it takes there.
constexpr std::size_t kProbeBytes = (64 << 10) - 8;
constexpr std::uint64_t kProbeChunk = 64 << 10;

// The calling thread's arena among the arenas of two reports taken just
// before and just after the probe was allocated: the one whose bytes in use
// grew by the probe's chunk, when exactly one did. Arenas made meanwhile come
// first after the main arena, so the others are matched from the end.
std::optional<ArenaReport> probed_arena(const std::vector<ArenaReport>& before, const std::vector<ArenaReport>& after) {
  std::optional<ArenaReport> found;
  const std::size_t common = std::min(before.size(), after.size());
  for (std::size_t k = 0; k < common; ++k) {
    const ArenaReport& was = k == 0 ? before[0] : before[before.size() - k];
    const ArenaReport& is = k == 0 ? after[0] : after[after.size() - k];
    if (is.in_use() != was.in_use() + kProbeChunk) continue;
    if (found) return std::nullopt;
    found = was;
  }
  return found;
}

#endif

std::mutex large_work_mutex;
std::size_t large_work_running = 0;

}  // namespace

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
#endif
}

void share_one_heap_among_threads() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.arena_max")) return;
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

HeapRoom reusable_heap_room() {
#if defined(__GLIBC__)
  HeapReport before;
  std::optional<std::vector<ArenaReport>> arenas;
  std::optional<ArenaReport> own;
  const std::string_view first = before.take();
  if (first.empty()) return {};
  if (arenas_named(first) == 1) {
    // One arena: every thread's, this one's too.
    arenas = arenas_of(first);
    if (!arenas) return {};
    own = arenas->front();
  } else {
    // Which arena is this thread's shows only by an allocation of its own
    // between two reports; other threads allocating meanwhile in the same
    // arena can hide it, so it is tried a few times.
    HeapReport after;
    for (int attempt = 0; attempt < 3 && !own; ++attempt) {
      const std::string_view was = before.take();
      void* probe = was.empty() ? nullptr : std::malloc(kProbeBytes);
      // Written to, so that no compiler takes the allocation away.
      if (probe) *static_cast<volatile char*>(probe) = 0;
      const std::string_view is = probe ? after.take() : std::string_view();
      std::free(probe);
      if (is.empty()) return {};
      arenas = arenas_of(was);
      const auto later = arenas_of(is);
      if (!arenas || !later) return {};
      own = probed_arena(*arenas, *later);
    }
  }
  // The main arena serves any thread whose own arena cannot.
  HeapRoom room;
  room.free_bytes = arenas->front().free;
  if (own && !own->first) {
    room.free_bytes += own->free + (own->usable > own->size ? own->usable - own->size : 0);
    const std::uint64_t span = own->heaps * kHeapSpan;
    room.reserved_bytes = span > own->usable ? span - own->usable : 0;
  }
  return room;
#else
  return {};
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

LargeWork::LargeWork() {
  std::lock_guard<std::mutex> lock(large_work_mutex);
  ++large_work_running;
}

LargeWork::~LargeWork() {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(large_work_mutex);
    last = --large_work_running == 0;
  }
  if (last) return_free_memory();
}

}  // namespace qel
