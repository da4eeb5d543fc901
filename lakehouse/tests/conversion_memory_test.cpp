// The pool conversions take their tables' buffers from: what a table held
// goes back to the system the moment it is freed, whatever the heap holds
// after it, and every buffer keeps its bytes as it grows and shrinks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <arrow/memory_pool.h>

#include "common/heap_policy.h"
#include "lakehouse/conversion_memory.h"

namespace qel {
namespace {

std::uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  return 0;
}

// A byte of buffer `b` at `i`, different from buffer to buffer.
std::uint8_t pattern(std::size_t b, std::size_t i) { return static_cast<std::uint8_t>(b * 31 + i * 7 + i / 4096); }

bool keeps_pattern(const std::uint8_t* data, std::size_t size, std::size_t b) {
  for (std::size_t i = 0; i < size; ++i)
    if (data[i] != pattern(b, i)) return false;
  return true;
}

// 64 buffers grown as a column's builder grows them (32 KiB, then 1 MiB:
// 64 MiB, below the size from which the heap maps blocks apart), a block
// allocated after them and still held (larger than any the heap has free
// meanwhile, so that it takes the heap's top), then the buffers freed: the
// process maps what it mapped before. They settled in the heap, beneath
// that block, and stayed mapped (64 MiB more) after the table was gone.
TEST(ConversionMemory, ATablesBuffersGoBackWhenFreedWhateverTheHeapHoldsAfterThem) {
  return_large_blocks_when_freed();  // as every program sets it
  arrow::MemoryPool* const pool = conversion_memory_pool();
  constexpr std::size_t kBuffers = 64, kSmall = 32 << 10, kLarge = 1 << 20;
  constexpr std::uint64_t kLeftBound = 16ull << 20;
  const std::uint64_t before = mapped_bytes();
  ASSERT_GT(before, 0u);
  std::vector<std::uint8_t*> buffers(kBuffers);
  for (std::size_t b = 0; b < kBuffers; ++b) {
    ASSERT_TRUE(pool->Allocate(kSmall, &buffers[b]).ok());
    for (std::size_t i = 0; i < kSmall; ++i) buffers[b][i] = pattern(b, i);
    ASSERT_TRUE(pool->Reallocate(kSmall, kLarge, &buffers[b]).ok());
    ASSERT_TRUE(keeps_pattern(buffers[b], kSmall, b)) << "buffer " << b << " grown";
    for (std::size_t i = kSmall; i < kLarge; ++i) buffers[b][i] = pattern(b, i);
  }
  void* const after_them = std::malloc(48 << 10);
  ASSERT_NE(after_them, nullptr);
  EXPECT_EQ(pool->bytes_allocated(), static_cast<int64_t>(kBuffers * kLarge));
  for (std::size_t b = 0; b < kBuffers; ++b) EXPECT_TRUE(keeps_pattern(buffers[b], kLarge, b)) << "buffer " << b;
  // A buffer shrunk, and grown again, keeps what it still holds.
  ASSERT_TRUE(pool->Reallocate(kLarge, 1000, &buffers[0]).ok());
  EXPECT_TRUE(keeps_pattern(buffers[0], 1000, 0));
  ASSERT_TRUE(pool->Reallocate(1000, 3 * kLarge, &buffers[0]).ok());
  EXPECT_TRUE(keeps_pattern(buffers[0], 1000, 0));
  pool->Free(buffers[0], 3 * kLarge);
  for (std::size_t b = 1; b < kBuffers; ++b) pool->Free(buffers[b], kLarge);
  EXPECT_EQ(pool->bytes_allocated(), 0);
  const std::uint64_t after = mapped_bytes();
  EXPECT_LT(after, before + kLeftBound) << "mapped before: " << (before >> 20) << " MiB, after: " << (after >> 20)
                                        << " MiB";
  std::free(after_them);
}

}  // namespace
}  // namespace qel
