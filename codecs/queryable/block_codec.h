// One column block of one row group: the group's cells, modeled by what they
// hold (core/typed_columns.h: numbers of each cell shape in binary,
// enumerations as ids, the rest as text) with, for quote-aware tables, a
// bitmap of the cells that were written in quotes; the model's streams and
// the bitmap ("quotes map") travel as one buffer (a two-byte mask of the
// streams present, then each as varint length + bytes, in a fixed order),
// compressed with xz or zstd behind a one-byte tag. The tail region's chunks
// are plain bytes behind the same tag.
//
// Tag byte: 0 = xz, 1 = zstd, plus 0x40 when the payload is modeled cells.
// Any other tag is refused. Blocks are written with a check of their
// decoded bytes (xz CRC32, zstd's content checksum), so a damaged block is
// refused before its cells are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream_map.h"

namespace qel {

// No block decompresses to more than this; the encoder refuses larger ones.
inline constexpr std::size_t BLOCK_OUT_MAX = std::size_t{1} << 30;

// "auto": per block, the smaller of xz and zstd (xz alone in an installation
// without libzstd); "zstd": always zstd.
enum class BlockBackend { Auto, Zstd };

// Refuses anything but "auto" and "zstd" with InvalidValue.
BlockBackend parse_block_backend(const std::string& name);

// `cells` joined by "\n"; `quote_map` empty means no bitmap. Memory the
// coder cannot have raises OutOfMemory, never a refusal of the cells.
std::string block_compress(std::string_view cells, std::string_view quote_map, BlockBackend backend);

// A block of plain bytes (a tail region chunk), not modeled as cells.
std::string block_compress_bytes(std::string_view bytes, BlockBackend backend);

// Refuses (InvalidValue) cells that block_compress would refuse for their
// size, so a writer can refuse them in order before it codes them elsewhere.
void check_block_size(std::string_view cells, std::string_view quote_map);

// About how many bytes block_compress of `size` bytes of cells holds while it
// runs (model, encoder tables and output buffers), for admission by memory.
std::uint64_t block_compress_memory(std::size_t size, BlockBackend backend);

// The decompressed payload and where its cells begin.
struct BlockContent {
  std::string data;
  std::size_t cells_at = 0;  // data[cells_at..] is the cells text
  std::size_t map_len = 0;   // data[cells_at - map_len .. cells_at) is the bitmap
  std::string_view cells() const { return std::string_view(data).substr(cells_at); }
  std::string_view quote_map() const { return std::string_view(data).substr(cells_at - map_len, map_len); }
};

// A block once decompressed and not yet written out: modeled cells (the
// streams of one typed column and the quote bitmap), or the bytes
// themselves (tail chunks, and the cells text of blocks of older writers).
struct BlockPayload {
  std::string data;
  bool modeled = false;
};

// Short, corrupt or oversized input raises QELError.
BlockPayload block_payload(std::string_view raw);
// Within `limit` as block_decompress_within, the payload's bytes counted.
std::optional<BlockPayload> block_payload_within(std::string_view raw, std::size_t limit);
// The payload's cells written out (QELError for an inconsistent model),
// and within `limit` bytes or nullopt.
BlockContent block_content(BlockPayload payload);
std::optional<BlockContent> block_content_within(BlockPayload& payload, std::size_t limit);
// The cells of some rows of a block written out: cells[r] views row r's
// cell, empty for the rows left out. The views lie in `arena` (or, for a
// payload that is not modeled, in `payload`), which stay where they are
// when the whole is moved.
struct CellsOfRows {
  std::unique_ptr<BlockPayload> payload;
  std::unique_ptr<std::string> arena;
  std::vector<std::string_view> cells;
};
// The cells of the rows marked in `keep` (one mark per cell of the block);
// the others are read past without being written out. QELError when the
// block holds another number of cells or its model is inconsistent;
// nullopt when the cells would pass `limit` bytes (below BLOCK_OUT_MAX).
std::optional<CellsOfRows> block_cells_of_rows(const BlockPayload& payload, const std::vector<char>& keep,
                                               std::size_t limit = BLOCK_OUT_MAX);
// The streams of a modeled payload: the typed column's, and "quotes map"
// when the block has one. QELError for a malformed payload.
StreamMap modeled_streams(std::string_view payload);

// block_content(block_payload(raw)).
BlockContent block_decompress_parts(std::string_view raw);

// block_decompress_parts, except that a block whose decompressed payload
// would pass `limit` bytes gives nullopt (and holds no more than `limit`
// while it is tried): decoders that decode several blocks at once bound
// what they hold this way and decode such a block on its own.
std::optional<BlockContent> block_decompress_within(std::string_view raw, std::size_t limit);

// The block's cells in row order joined by "\n" (no trailing "\n").
std::string _block_decompress(std::string_view raw);

// The block's first cell (all of _block_decompress up to its first "\n"),
// without writing out the others: a table's column names.
std::string block_first_cell(std::string_view raw);

}  // namespace qel
