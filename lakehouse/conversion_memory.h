// The memory of the gateway's conversions (container to Parquet): what one
// is estimated to hold at its peak, known before it starts, so conversions
// can be admitted against an allowance; the pool their tables come from;
// and giving back to the system what they left in the heaps once none runs.
#pragma once

#include <cstdint>

#include <arrow/memory_pool.h>

namespace qel {

// The peak a conversion is estimated to hold, from its container's size and
// the rows and columns its sidecar names (0 when unknown): a fixed part
// (decoders, Arrow's readers and writer) and about three times the table's
// text, which decoding holds and then the Arrow table with the Parquet
// writer's pages; the text is taken as the larger of the container's size
// times a ratio typical of tables and a few bytes a cell.
std::uint64_t estimated_conversion_bytes(std::uint64_t container_bytes, std::uint64_t rows, std::uint64_t columns);

// The pool conversions take their Arrow buffers from: the C library's heap,
// which return_free_memory() empties (Arrow's default pool keeps freed
// memory for the threads that used it).
arrow::MemoryPool* conversion_memory_pool();

// Gives back to the system the free memory the heaps and Arrow's pools hold.
void give_back_conversion_memory();

}  // namespace qel
