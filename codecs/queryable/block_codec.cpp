// Block compression for the queryable codecs, with bounded decompression so
// a hostile block cannot make us allocate more than BLOCK_OUT_MAX.
#include "codecs/queryable/block_codec.h"

#include <lzma.h>

#include <memory>

#include "codecs/queryable/queryable_format.h"
#include "codecs/queryable/table_decoder.h"
#include "common/errors.h"
#include "common/per_thread.h"
#include "common/task_pool.h"
#include "common/zstd_library.h"
#include "core/byte_reader.h"
#include "core/typed_columns.h"
#include "core/varint.h"

namespace qel {

namespace {

constexpr unsigned char TAG_XZ = 0;
constexpr unsigned char TAG_ZSTD = 1;
constexpr unsigned char TAG_CELLS = 0x40;
constexpr int XZ_PRESET = 6;
constexpr int ZSTD_LEVEL = 9;
constexpr std::size_t kXzWorthTrying = 256;

// The preset's settings with the dictionary no larger than the block needs:
// a wider window finds nothing more in a block this size, while the encoder
// would still allocate and clear match tables for all of it (tens of
// megabytes per block, which made many small blocks slow and costly).
lzma_options_lzma block_xz_options(std::size_t size) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, XZ_PRESET)) throw XZError("xz preset unavailable");
  std::uint32_t dict = LZMA_DICT_SIZE_MIN;
  while (dict < size && dict < opt.dict_size) dict <<= 1;
  if (dict < opt.dict_size) opt.dict_size = dict;
  return opt;
}

// Blocks carry a CRC32 so that a damaged block is refused before a query
// uses its cells (readers still accept older blocks written without one).
std::string xz_compress(std::string_view data) {
  lzma_options_lzma opt = block_xz_options(data.size());
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t out_pos = 0;
  lzma_ret r = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr,
                                         reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                         reinterpret_cast<uint8_t*>(out.data()), &out_pos, out.size());
  // Memory the encoder cannot have is the machine's lack, as when decoding.
  if (r == LZMA_MEM_ERROR) throw OutOfMemory("not enough memory to code a block (xz)");
  if (r != LZMA_OK) throw XZError("xz block compression failed (code " + std::to_string(r) + ")");
  out.resize(out_pos);
  return out;
}

// One compression context per thread, reused for every block: a table of
// many columns writes many small blocks. Kept as an object of the thread's
// own (per_thread.h): a server's thread may first need it where memory has
// run out, which must fail the request, not end the process.
struct ZstdEncoderHolder {
  const ZstdLibrary& zstd = zstd_library();
  ZSTD_CCtx* cctx = zstd.createCCtx();
  ~ZstdEncoderHolder() { zstd.freeCCtx(cctx); }
};
PerThread<ZstdEncoderHolder> g_zstd_encoders;

ZSTD_CCtx* block_zstd_context() {
  ZstdEncoderHolder& holder = g_zstd_encoders.get();
  if (!holder.cctx) throw OutOfMemory("zstd encoder");
  return holder.cctx;
}

// The frame carries zstd's content checksum, so a damaged block is refused
// by the decoder instead of yielding altered cells; it is still a standard
// frame, and frames without the checksum (older blocks) decode as before.
std::string zstd_compress(std::string_view data) {
  const ZstdLibrary& zstd = zstd_library();
  ZSTD_CCtx* cctx = block_zstd_context();
  zstd.CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  zstd.CCtx_setParameter(cctx, ZSTD_c_compressionLevel, ZSTD_LEVEL);
  zstd.CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  std::string out(zstd.compressBound(data.size()), '\0');
  std::size_t n = zstd.compress2(cctx, out.data(), out.size(), data.data(), data.size());
  if (zstd.isError(n) && zstd.getErrorCode(n) == ZSTD_error_memory_allocation)
    throw OutOfMemory("not enough memory to code a block (zstd)");
  if (zstd.isError(n)) throw QELError(std::string("zstd block compression failed: ") + zstd.getErrorName(n));
  out.resize(n);
  return out;
}

// Output room sized by need: the first guess follows the coded size (small
// blocks are common: a wide table has one per column per row group), then
// doubles. A table decode holds every block of a row group at once, so the
// result is trimmed to its bytes as well.
// Raised when a block outgrows a limit below BLOCK_OUT_MAX that its caller
// set (block_decompress_within); never leaves this file.
struct PastCallerLimit {};

[[noreturn]] void past_limit(std::size_t limit) {
  if (limit < BLOCK_OUT_MAX) throw PastCallerLimit{};
  throw QELError("block decompresses past its size limit");
}

void grow(std::string& out, std::size_t coded_size, std::size_t limit) {
  if (out.size() >= limit) past_limit(limit);
  std::size_t first = coded_size < 16 ? 64 : (coded_size < 16384 ? coded_size * 4 : 65536);
  std::size_t next = out.empty() ? first : out.size() * 2;
  if (next > limit) next = limit;
  out.resize(next);
}

void trim(std::string& out, std::size_t used) {
  out.resize(used);
  if (out.capacity() - used > 1024) out.shrink_to_fit();
}

std::string xz_decompress(std::string_view data, std::size_t limit) {
  lzma_stream strm = LZMA_STREAM_INIT;
  // Memory the machine cannot give is no fault of the block, here and below.
  const lzma_ret started = lzma_stream_decoder(&strm, 256u << 20, 0);
  if (started == LZMA_MEM_ERROR) throw OutOfMemory("not enough memory to decode a block (xz)");
  if (started != LZMA_OK) throw QELError("corrupt block (xz decoder)");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);
  std::string out;
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) grow(out, data.size(), limit);
    strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    strm.avail_out = out.size() - used;
    lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    used = out.size() - strm.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_MEM_ERROR) throw OutOfMemory("not enough memory to decode a block (xz)");
    if (r != LZMA_OK && r != LZMA_BUF_ERROR) throw QELError("corrupt block (xz)");
    if (r == LZMA_BUF_ERROR && strm.avail_out != 0) throw QELError("truncated block (xz)");
  }
  if (strm.avail_in != 0) throw QELError("corrupt block (trailing bytes after xz data)");
  trim(out, used);
  return out;
}

// One decoding context per thread, reused for every block (kept as the
// encoder's is).
struct ZstdDecoderHolder {
  const ZstdLibrary& zstd = zstd_library();
  ZSTD_DCtx* dctx = zstd.createDCtx();
  ~ZstdDecoderHolder() { zstd.freeDCtx(dctx); }
};
PerThread<ZstdDecoderHolder> g_zstd_decoders;

ZSTD_DCtx* block_zstd_decoder() {
  ZstdDecoderHolder& holder = g_zstd_decoders.get();
  if (!holder.dctx) throw OutOfMemory("zstd decoder");
  holder.zstd.DCtx_reset(holder.dctx, ZSTD_reset_session_and_parameters);
  return holder.dctx;
}

std::string zstd_decompress(std::string_view data, std::size_t limit) {
  const ZstdLibrary& zstd = zstd_library();
  ZSTD_DCtx* dctx = block_zstd_decoder();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) grow(out, data.size(), limit);
    ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
    std::size_t r = zstd.decompressStream(dctx, &ob, &in);
    if (zstd.isError(r) && zstd.getErrorCode(r) == ZSTD_error_memory_allocation)
      throw OutOfMemory("not enough memory to decode a block (zstd)");
    if (zstd.isError(r)) throw QELError("corrupt block (zstd)");
    used += ob.pos;
    if (r == 0) break;
    if (in.pos == in.size && ob.pos < ob.size) throw QELError("truncated block (zstd)");
  }
  if (in.pos != in.size) throw QELError("corrupt block (trailing bytes after zstd data)");
  trim(out, used);
  return out;
}

// The streams a modeled block may hold, in the order the payload lists them:
// a bitmask of the present ones (two bytes, bit k for name k), then per
// present stream a varint length and its bytes. Names cost nothing this way,
// which matters for the many small blocks of a wide or short table.
constexpr const char* BLOCK_STREAMS[] = {"quotes map", "cols", "dict",   "ids",  "nums",
                                          "pads",       "quotes", "shared", "text"};
constexpr std::size_t BLOCK_STREAM_COUNT = sizeof BLOCK_STREAMS / sizeof BLOCK_STREAMS[0];

std::string join_block_streams(const StreamMap& streams) {
  unsigned mask = 0;
  for (const auto& [name, bytes] : streams) {
    std::size_t k = 0;
    while (k < BLOCK_STREAM_COUNT && name != BLOCK_STREAMS[k]) ++k;
    if (k == BLOCK_STREAM_COUNT) throw AssertionFailure("a block stream without a place: " + name);
    mask |= 1u << k;
  }
  std::string out;
  out += static_cast<char>(mask & 0xff);
  out += static_cast<char>(mask >> 8);
  for (std::size_t k = 0; k < BLOCK_STREAM_COUNT; ++k) {
    if (!(mask & (1u << k))) continue;
    const std::string& bytes = *streams.find(BLOCK_STREAMS[k]);
    append_varint(out, bytes.size());
    out += bytes;
  }
  return out;
}

StreamMap split_block_streams(std::string_view payload) {
  ByteReader r(payload, "block");
  unsigned mask = r.byte();
  mask |= static_cast<unsigned>(r.byte()) << 8;
  if (mask >> BLOCK_STREAM_COUNT) r.fail("unknown streams");
  StreamMap out;
  for (std::size_t k = 0; k < BLOCK_STREAM_COUNT; ++k)
    if (mask & (1u << k)) out.set(BLOCK_STREAMS[k], std::string(r.length_prefixed()));
  r.expect_end();
  return out;
}

// The cells of a column block, modeled by what they hold (core/typed_columns.h)
// with the quote bitmap beside them, as one buffer for the back-end.
std::string model_cells(std::string_view cells, std::string_view quote_map) {
  TypedColumnsWriter column;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = cells.find('\n', start);
    if (nl == std::string_view::npos) break;
    column.add(0, cells.substr(start, nl - start));
    start = nl + 1;
  }
  column.add(0, cells.substr(start));
  StreamMap streams;
  if (!quote_map.empty()) streams.set("quotes map", std::string(quote_map));
  column.finish(streams);
  return join_block_streams(streams);
}

// The modeled payload back to the quote bitmap followed by the cells joined
// by "\n"; QELError for anything inconsistent or past BLOCK_OUT_MAX.
BlockContent unmodel_cells(std::string_view payload, std::size_t limit) {
  StreamMap streams = split_block_streams(payload);
  TypedColumnsReader column(streams);
  if (column.columns() != 1) throw QELError("corrupt block (not one column of cells)");
  BlockContent content;
  content.data = streams.get_or_empty("quotes map");
  content.map_len = content.cells_at = content.data.size();
  std::uint64_t n = column.cells(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i) content.data += '\n';
    content.data += column.next(0);
    if (content.data.size() > limit) past_limit(limit);
  }
  column.expect_consumed();
  trim(content.data, content.data.size());
  return content;
}

std::string compress_payload(std::string_view body, BlockBackend backend, unsigned char flags) {
  // "auto" in an installation without libzstd: xz for every block, which
  // every reader decodes; "zstd" there is refused by the binding.
  if (backend == BlockBackend::Auto && !zstd_available()) {
    std::string out(1, static_cast<char>(TAG_XZ | flags));
    out += xz_compress(body);
    return out;
  }
  std::string best, xz;
  unsigned char tag = TAG_ZSTD;
  // Below kXzWorthTrying bytes xz's fixed framing (some 50 bytes against
  // zstd's 13) outweighs anything it could gain, and setting up its encoder
  // costs more than the block: a table of many columns has many such blocks.
  const bool try_xz = backend == BlockBackend::Auto && body.size() >= kXzWorthTrying;
  // The two codings are independent, so they run side by side.
  TaskPool::shared().run_indexed(try_xz ? 2 : 1, [&](std::size_t which) {
    if (which == 0)
      best = zstd_compress(body);
    else
      xz = xz_compress(body);
  });
  if (try_xz) {
    if (xz.size() < best.size()) {
      best = std::move(xz);
      tag = TAG_XZ;
    }
  }
  std::string out;
  out.reserve(best.size() + 1);
  out += static_cast<char>(tag | flags);
  out += best;
  return out;
}

}  // namespace

BlockBackend parse_block_backend(const std::string& name) {
  if (name == "auto") return BlockBackend::Auto;
  if (name == "zstd") return BlockBackend::Zstd;
  throw InvalidValue("block_backend must be 'auto' or 'zstd', not '" + name + "'");
}

std::string block_compress(std::string_view cells, std::string_view quote_map, BlockBackend backend) {
  if (cells.size() > BLOCK_OUT_MAX)
    throw InvalidValue("a column of one row group exceeds 1 GiB; use a smaller row group");
  return compress_payload(model_cells(cells, quote_map), backend, TAG_CELLS);
}

std::string block_compress_bytes(std::string_view bytes, BlockBackend backend) {
  if (bytes.size() > BLOCK_OUT_MAX) throw InvalidValue("a block of more than 1 GiB; use a smaller row group");
  return compress_payload(bytes, backend, 0);
}

void check_block_size(std::string_view cells, std::string_view /*quote_map*/) {
  if (cells.size() > BLOCK_OUT_MAX)
    throw InvalidValue("a column of one row group exceeds 1 GiB; use a smaller row group");
}

std::uint64_t block_compress_memory(std::size_t size, BlockBackend backend) {
  // zstd at this level: window and match tables of a few times the block,
  // up to its window of some megabytes.
  const std::uint64_t window = size < (std::size_t{4} << 20) ? size : (std::size_t{4} << 20);
  std::uint64_t bytes = 4 * window + (std::uint64_t{1} << 20) + ZSTD_COMPRESSBOUND(size);
  if (backend == BlockBackend::Auto && size >= kXzWorthTrying) {
    lzma_options_lzma opt = block_xz_options(size);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    bytes += lzma_raw_encoder_memusage(filters) + lzma_stream_buffer_bound(size);
  }
  return bytes + 2 * size;  // the cells and their modeled form
}

namespace {

BlockPayload payload_of(std::string_view raw, std::size_t limit) {
  if (raw.empty()) throw QELError("empty block");
  auto tag = static_cast<unsigned char>(raw[0]);
  unsigned char method = tag & static_cast<unsigned char>(~TAG_CELLS);
  BlockPayload payload;
  if (method == TAG_XZ) {
    payload.data = xz_decompress(raw.substr(1), limit);
  } else if (method == TAG_ZSTD) {
    payload.data = zstd_decompress(raw.substr(1), limit);
  } else {
    throw QELError("unknown block tag " + std::to_string(tag));
  }
  payload.modeled = (tag & TAG_CELLS) != 0;
  return payload;
}

BlockContent content_of(BlockPayload& payload, std::size_t limit) {
  if (payload.modeled) return unmodel_cells(payload.data, limit);
  BlockContent content;
  content.data = std::move(payload.data);
  return content;
}

}  // namespace

StreamMap modeled_streams(std::string_view payload) { return split_block_streams(payload); }

std::optional<CellsOfRows> block_cells_of_rows(const BlockPayload& payload, const std::vector<char>& keep,
                                               std::size_t limit) {
  CellsOfRows out;
  out.arena = std::make_unique<std::string>();
  if (!payload.modeled) {
    // Cells text as older writers stored it, viewed where it lies.
    if (payload.data.size() > limit && limit < BLOCK_OUT_MAX) return std::nullopt;
    out.payload = std::make_unique<BlockPayload>(payload);
    out.cells = split_cells(out.payload->data, keep.size());
    return out;
  }
  const StreamMap streams = split_block_streams(payload.data);
  TypedColumnsReader column(streams);
  if (column.columns() != 1) throw QELError("corrupt block (not one column of cells)");
  if (column.cells(0) != keep.size()) throw QELError("corrupt block (cell count differs from the row count)");
  std::string& arena = *out.arena;
  std::vector<std::size_t> lengths(keep.size(), 0);
  for (std::size_t r = 0; r < keep.size(); ++r) {
    const TypedColumnsReader::CellParts parts = column.next_parts(0);
    if (!keep[r]) continue;
    const std::size_t start = arena.size();
    arena += column.write(0, parts);
    if (arena.size() > limit) {
      if (limit < BLOCK_OUT_MAX) return std::nullopt;
      throw QELError("block decompresses past its size limit");
    }
    lengths[r] = arena.size() - start;
  }
  column.expect_consumed();
  out.cells.resize(keep.size());
  std::size_t at = 0;
  for (std::size_t r = 0; r < keep.size(); ++r) {
    if (!keep[r]) continue;
    out.cells[r] = std::string_view(arena).substr(at, lengths[r]);
    at += lengths[r];
  }
  return out;
}

BlockPayload block_payload(std::string_view raw) { return payload_of(raw, BLOCK_OUT_MAX); }

std::optional<BlockPayload> block_payload_within(std::string_view raw, std::size_t limit) {
  if (limit >= BLOCK_OUT_MAX) return payload_of(raw, BLOCK_OUT_MAX);
  try {
    return payload_of(raw, limit);
  } catch (const PastCallerLimit&) {
    return std::nullopt;
  }
}

BlockContent block_content(BlockPayload payload) { return content_of(payload, BLOCK_OUT_MAX); }

std::optional<BlockContent> block_content_within(BlockPayload& payload, std::size_t limit) {
  if (limit >= BLOCK_OUT_MAX) return content_of(payload, BLOCK_OUT_MAX);
  if (!payload.modeled && payload.data.size() > limit) return std::nullopt;
  try {
    return content_of(payload, limit);
  } catch (const PastCallerLimit&) {
    return std::nullopt;
  }
}

BlockContent block_decompress_parts(std::string_view raw) { return block_content(block_payload(raw)); }

std::optional<BlockContent> block_decompress_within(std::string_view raw, std::size_t limit) {
  std::optional<BlockPayload> payload = block_payload_within(raw, limit);
  if (!payload) return std::nullopt;
  return block_content_within(*payload, limit);
}

std::string _block_decompress(std::string_view raw) {
  BlockContent c = block_decompress_parts(raw);
  if (c.cells_at == 0) return std::move(c.data);
  return std::string(c.cells());
}

std::string block_first_cell(std::string_view raw) {
  BlockPayload payload = block_payload(raw);
  if (!payload.modeled) return payload.data.substr(0, payload.data.find('\n'));
  const StreamMap streams = split_block_streams(payload.data);
  TypedColumnsReader column(streams);
  if (column.columns() != 1) throw QELError("corrupt block (not one column of cells)");
  if (column.cells(0) == 0) return std::string();
  return std::string(column.next(0));
}

}  // namespace qel
