// The conversion estimate's figures, measured on tables of numbers and short
// texts (the fallback for a text of unknown size), the pool that maps large
// buffers apart, and the release of the heaps once conversions end.
#include "lakehouse/conversion_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "common/heap_policy.h"
#include "common/saturating.h"
#include "lakehouse/typed_read_memory.h"

namespace qel {
namespace {

// Buffers from this size up are mapped apart: the page a mapping rounds up
// to is then at most a sixteenth more.
constexpr int64_t kMappedFrom = 64 << 10;

// Large buffers in mappings of their own, given back when freed; the others
// from the C library's heap (Arrow's system pool).
class MappedMemoryPool : public arrow::MemoryPool {
 public:
  MappedMemoryPool() : heap_(arrow::system_memory_pool()), page_(::sysconf(_SC_PAGESIZE)) {}

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (uint8_t* mapped = map_apart(size, alignment)) {
      *out = mapped;
    } else {
      ARROW_RETURN_NOT_OK(heap_->Allocate(size, alignment, out));
    }
    stats_.DidAllocateBytes(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    if (const std::optional<std::size_t> length = mapped_length(*ptr)) {
      ARROW_RETURN_NOT_OK(remap(*length, old_size, new_size, alignment, ptr));
    } else if (uint8_t* mapped = new_size > old_size ? map_apart(new_size, alignment) : nullptr) {
      // A heap buffer grown past the size for mappings moves into one.
      std::memcpy(mapped, *ptr, static_cast<std::size_t>(old_size));
      heap_->Free(*ptr, old_size, alignment);
      *ptr = mapped;
    } else {
      ARROW_RETURN_NOT_OK(heap_->Reallocate(old_size, new_size, alignment, ptr));
    }
    stats_.DidReallocateBytes(old_size, new_size);
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    if (const std::optional<std::size_t> length = forget(buffer)) {
      ::munmap(buffer, *length);
    } else {
      heap_->Free(buffer, size, alignment);
    }
    stats_.DidFreeBytes(size);
  }

  void ReleaseUnused() override { heap_->ReleaseUnused(); }
  int64_t bytes_allocated() const override { return stats_.bytes_allocated(); }
  int64_t max_memory() const override { return stats_.max_memory(); }
  int64_t total_bytes_allocated() const override { return stats_.total_bytes_allocated(); }
  int64_t num_allocations() const override { return stats_.num_allocations(); }
  std::string backend_name() const override { return "mapped"; }

 private:
  std::size_t pages_for(int64_t size) const {
    const auto page = static_cast<std::size_t>(page_);
    return (static_cast<std::size_t>(size) + page - 1) / page * page;
  }

  // A new mapping of `size` bytes, recorded; nullptr for a buffer the heap
  // is to give (too small, aligned past a page) and where the system or the
  // record refuses (the heap may still hold the room).
  uint8_t* map_apart(int64_t size, int64_t alignment) {
    if (size < kMappedFrom || alignment > page_) return nullptr;
    const std::size_t length = pages_for(size);
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      mapped_.emplace(static_cast<uint8_t*>(block), length);
    } catch (const std::bad_alloc&) {
      ::munmap(block, length);
      return nullptr;
    }
    return static_cast<uint8_t*>(block);
  }

  std::optional<std::size_t> mapped_length(uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = mapped_.find(buffer);
    if (found == mapped_.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::size_t> forget(uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = mapped_.find(buffer);
    if (found == mapped_.end()) return std::nullopt;
    const std::size_t length = found->second;
    mapped_.erase(found);
    return length;
  }

  // A mapped buffer resized where it lies or moved by the system; where it
  // cannot grow so, a new buffer (mapped, else from the heap) takes its
  // bytes. It stays mapped when it shrinks.
  arrow::Status remap(std::size_t length, int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) {
    const std::size_t wanted = pages_for(std::max<int64_t>(new_size, 1));
    if (wanted == length) return arrow::Status::OK();
    void* moved = ::mremap(*ptr, length, wanted, MREMAP_MAYMOVE);
    if (moved != MAP_FAILED) {
      // The record changes in place: its node is moved, nothing allocated.
      std::lock_guard<std::mutex> lock(mutex_);
      auto node = mapped_.extract(*ptr);
      node.key() = static_cast<uint8_t*>(moved);
      node.mapped() = wanted;
      mapped_.insert(std::move(node));
      *ptr = static_cast<uint8_t*>(moved);
      return arrow::Status::OK();
    }
    if (new_size <= old_size) return arrow::Status::OutOfMemory("cannot shrink a mapped buffer");
    uint8_t* grown = map_apart(new_size, alignment);
    if (!grown) ARROW_RETURN_NOT_OK(heap_->Allocate(new_size, alignment, &grown));
    std::memcpy(grown, *ptr, static_cast<std::size_t>(old_size));
    forget(*ptr);
    ::munmap(*ptr, length);
    *ptr = grown;
    return arrow::Status::OK();
  }

  arrow::MemoryPool* const heap_;
  const int64_t page_;
  std::mutex mutex_;
  std::unordered_map<uint8_t*, std::size_t> mapped_;
  arrow::internal::MemoryPoolStats stats_;
};

// Table text per container byte: containers of typical tables are 5 to 15
// times smaller than their text (highly repetitive ones far more: then the
// cells count).
constexpr std::uint64_t kTextPerContainerByte = 12;
// Table text per cell, at the least: a short value and its delimiter.
constexpr std::uint64_t kTextPerCell = 8;
// Peak memory per byte of table text while the container is decoded (the
// container's streams decoded, and the text made of them).
constexpr std::uint64_t kPeakPerTextByte = 3;
// What any conversion holds besides: its decoders' tables, Arrow's CSV
// reader's block in flight, the Parquet writer's pages.
constexpr std::uint64_t kFixedPeak = 48ull << 20;
// The rows of a row group Arrow's Parquet writer makes (its default), and
// the bytes a row of the one column chunk it holds at a time may take
// there, at most.
constexpr std::uint64_t kRowGroupRows = 1 << 20;
constexpr std::uint64_t kWriterBytesPerRow = 8;

}  // namespace

std::uint64_t estimated_conversion_bytes(std::uint64_t container_bytes, const TableShape& shape,
                                         std::optional<std::uint64_t> decoded_bytes) {
  const std::uint64_t columns = shape.types.size();
  const std::optional<std::uint64_t> known = decoded_bytes ? decoded_bytes : shape.text_bytes;
  const std::uint64_t text = known
                                 ? *known
                                 : std::max(saturating_product(container_bytes, kTextPerContainerByte),
                                            saturating_product(saturating_product(shape.rows, columns), kTextPerCell));
  const std::uint64_t decoding = saturating_product(text, kPeakPerTextByte);
  const std::uint64_t table =
      saturating_sum(saturating_sum(text, typed_table_bytes(shape.types, shape.rows, text)),
                     saturating_product(std::min(shape.rows, kRowGroupRows), kWriterBytesPerRow));
  return saturating_sum(kFixedPeak, std::max(decoding, table));
}

std::uint64_t estimated_conversion_bytes(std::uint64_t container_bytes, std::uint64_t rows, std::uint64_t columns,
                                         std::optional<std::uint64_t> text_bytes) {
  TableShape shape;
  shape.rows = rows;
  shape.types.resize(static_cast<std::size_t>(std::min<std::uint64_t>(columns, 1ull << 20)));
  shape.text_bytes = text_bytes;
  return estimated_conversion_bytes(container_bytes, shape);
}

arrow::MemoryPool* conversion_memory_pool() {
  // Never destroyed: buffers it handed out may outlive any one conversion.
  static MappedMemoryPool* const pool = new MappedMemoryPool();
  return pool;
}

void keep_arrows_default_pool_on_the_heap() { ::setenv("ARROW_DEFAULT_MEMORY_POOL", "system", 0); }

void give_back_conversion_memory() {
  arrow::system_memory_pool()->ReleaseUnused();
  arrow::default_memory_pool()->ReleaseUnused();
  return_free_memory();
}

}  // namespace qel
