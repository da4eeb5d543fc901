// The conversion estimate's figures, measured on tables of numbers and short
// texts (the fallback for a text of unknown size), and the release of the
// heaps once conversions end.
#include "lakehouse/conversion_memory.h"

#include <algorithm>

#include "common/heap_policy.h"
#include "common/saturating.h"
#include "lakehouse/typed_read_memory.h"

namespace qel {
namespace {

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

arrow::MemoryPool* conversion_memory_pool() { return arrow::system_memory_pool(); }

void give_back_conversion_memory() {
  arrow::system_memory_pool()->ReleaseUnused();
  arrow::default_memory_pool()->ReleaseUnused();
  return_free_memory();
}

}  // namespace qel
