// The conversion estimate's figures, measured on tables of numbers and short
// texts (the fallback for a text of unknown size), and the release of the
// heaps once conversions end.
#include "lakehouse/conversion_memory.h"

#include <algorithm>

#include "common/heap_policy.h"

namespace qel {
namespace {

// Table text per container byte: containers of typical tables are 5 to 15
// times smaller than their text (highly repetitive ones far more: then the
// cells count).
constexpr std::uint64_t kTextPerContainerByte = 12;
// Table text per cell, at the least: a short value and its delimiter.
constexpr std::uint64_t kTextPerCell = 8;
// Peak memory per byte of table text, in either step (decoding the text;
// the Arrow table with the Parquet writer's pages).
constexpr std::uint64_t kPeakPerTextByte = 3;
// What any conversion holds besides: its decoders' tables, Arrow's CSV
// reader's blocks on each of its threads, the Parquet writer's column
// buffers.
constexpr std::uint64_t kFixedPeak = 48ull << 20;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace

std::uint64_t estimated_conversion_bytes(std::uint64_t container_bytes, std::uint64_t rows, std::uint64_t columns,
                                         std::optional<std::uint64_t> text_bytes) {
  const std::uint64_t text = text_bytes ? *text_bytes
                                        : std::max(saturating_product(container_bytes, kTextPerContainerByte),
                                                   saturating_product(saturating_product(rows, columns), kTextPerCell));
  const std::uint64_t peak = saturating_product(text, kPeakPerTextByte);
  return peak > UINT64_MAX - kFixedPeak ? UINT64_MAX : peak + kFixedPeak;
}

arrow::MemoryPool* conversion_memory_pool() { return arrow::system_memory_pool(); }

void give_back_conversion_memory() {
  arrow::system_memory_pool()->ReleaseUnused();
  arrow::default_memory_pool()->ReleaseUnused();
  return_free_memory();
}

}  // namespace qel
