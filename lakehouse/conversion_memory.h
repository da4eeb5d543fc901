// The memory of the gateway's conversions (container to Parquet): what one
// is estimated to hold at its peak, known before it starts, so conversions
// can be admitted against an allowance; the pool their tables come from;
// and giving back to the system what they left in the heaps once none runs.
#pragma once

#include <cstdint>
#include <optional>

#include <arrow/memory_pool.h>

namespace qel {

// The peak a conversion is estimated to hold: a fixed part (decoders,
// Arrow's readers and writer) and about three times the table's text, which
// decoding holds and then the Arrow table with the Parquet writer's pages.
// The text's size is the one the sidecar gives (`text_bytes`, written since
// tiering records it); for an older sidecar, the larger of the container's
// size times a ratio typical of tables and a few bytes a cell of the rows
// and columns it names (0 when unknown).
std::uint64_t estimated_conversion_bytes(std::uint64_t container_bytes, std::uint64_t rows, std::uint64_t columns,
                                         std::optional<std::uint64_t> text_bytes = std::nullopt);

// The pool conversions take their Arrow buffers from: the C library's heap,
// which return_free_memory() empties (Arrow's default pool keeps freed
// memory for the threads that used it).
arrow::MemoryPool* conversion_memory_pool();

// Gives back to the system the free memory the heaps and Arrow's pools hold.
void give_back_conversion_memory();

}  // namespace qel
