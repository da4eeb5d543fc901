// The memory of the gateway's conversions (container to Parquet): what one
// is estimated to hold at its peak, known before it starts, so conversions
// can be admitted against an allowance; the pool their tables come from;
// and giving back to the system what they left in the heaps once none runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/memory_pool.h>
#include <arrow/type.h>

namespace qel {

// What a conversion's sidecar says of its table, as far as it can be read
// (nothing of a sidecar that cannot).
struct TableShape {
  std::uint64_t rows = 0;
  // One per column: its Arrow type, nullptr where the type text is not one
  // the typed read knows.
  std::vector<std::shared_ptr<arrow::DataType>> types;
  // The size of the table's text, when the sidecar records it.
  std::optional<std::uint64_t> text_bytes;
};

// The peak a conversion is estimated to hold: a fixed part (decoders,
// Arrow's reader and writer and their blocks in flight) and the larger of
// its two steps: decoding the container, which holds about three times the
// table's text, and the table it reads from that text (typed_table_bytes:
// the rows times each column's width, strings their share of the text) with
// the text beside it (when it is held in memory) and the column chunk the
// Parquet writer holds. The text's size is `decoded_bytes` once it is known,
// else the one the sidecar gives (`text_bytes`, written since tiering
// records it); for an older sidecar, the larger of the container's size
// times a ratio typical of tables and a few bytes a cell.
std::uint64_t estimated_conversion_bytes(std::uint64_t container_bytes, const TableShape& shape,
                                         std::optional<std::uint64_t> decoded_bytes = std::nullopt);
// The same for `columns` columns whose types are not known.
std::uint64_t estimated_conversion_bytes(std::uint64_t container_bytes, std::uint64_t rows, std::uint64_t columns,
                                         std::optional<std::uint64_t> text_bytes = std::nullopt);

// The pool conversions take their Arrow buffers from. A buffer of 64 KiB or
// more (a column's chunk, a block of text in flight, a page the Parquet
// writer holds) is mapped apart and given back to the system the moment it
// is freed, so a conversion's table never settles in the C library's heap,
// where a few blocks allocated beside it would keep that memory mapped
// after it (no trimming can return a heap beneath a block in use) and the
// next conversion's large blocks, which need room to be mapped, could not
// have it. Smaller buffers, a buffer asking for more than a page's
// alignment, and one whose mapping the system refuses (address space
// spent, too many mappings), come from the C library's heap, which
// return_free_memory() empties (Arrow's default pool keeps freed memory for
// the threads that used it). Thread-safe; one for the life of the process.
arrow::MemoryPool* conversion_memory_pool();

// Gives back to the system the free memory the heaps and Arrow's pools hold.
void give_back_conversion_memory();

// Makes Arrow's default pool, which the Parquet writer still takes a few
// buffers from (the schema it stores), the C library's heap
// (ARROW_DEFAULT_MEMORY_POOL=system, unless the user named a pool): the
// pool Arrow is built with here (mimalloc) reserves address space of its
// own on first use (128 MiB at a time) and keeps it for the life of the
// process, room that give_back_conversion_memory cannot return. For a
// program that serves conversions, at its start, before any thread.
void keep_arrows_default_pool_on_the_heap();

}  // namespace qel
