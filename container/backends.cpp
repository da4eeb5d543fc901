// xz through liblzma (automatic detection of xz and legacy LZMA-alone on
// decode), zstd through libzstd (bound by the first zstd stream coded or
// decoded: an installation without it codes and decodes the others), and
// the stored pass-through. Output buffers
// grow with the bytes actually produced, never from a size declared inside
// the untrusted payload.
#include "container/backends.h"

#include <lzma.h>

#include <algorithm>
#include <memory>
#include <new>

#include "common/errors.h"
#include "common/zstd_library.h"

namespace qel {
namespace {

// Decoded output goes to its consumer in pieces of this size.
constexpr std::size_t kPiece = 1 << 20;
// A declared zstd content size is only a hint for the first reservation.
constexpr std::uint64_t kMaxHintedReserve = 64ULL * 1024 * 1024;
// Far above what any preset needs (preset 9: a 64 MiB dictionary, about
// 65 MiB to decode); a payload that declares more is refused unallocated.
constexpr std::uint64_t kXzMemoryLimit = 1ULL << 30;

const char* lzma_error_text(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return "Memory allocation failed";
    case LZMA_OPTIONS_ERROR: return "Invalid or unsupported options";
    case LZMA_UNSUPPORTED_CHECK: return "Unsupported integrity check";
    case LZMA_FORMAT_ERROR: return "Input format not supported by decoder";
    case LZMA_DATA_ERROR: return "Corrupt input data";
    case LZMA_BUF_ERROR: return "Compressed data ended before the end-of-stream marker was reached";
    default: return "Internal error";
  }
}

// Room for a worst-case output, left uninitialised: the pages that the coder
// never writes (most of them, for compressible data) are never touched, so
// coding a large input does not cost another input-sized block of memory.
std::unique_ptr<char[]> scratch_output(std::size_t bound) { return std::unique_ptr<char[]>(new char[bound]); }

std::string xz_compress(std::string_view data, int preset) {
  if (preset < 0) throw XZError(lzma_error_text(LZMA_OPTIONS_ERROR));
  const std::size_t bound = lzma_stream_buffer_bound(data.size());
  std::unique_ptr<char[]> out = scratch_output(bound);
  std::size_t out_pos = 0;
  lzma_ret ret = lzma_easy_buffer_encode(static_cast<std::uint32_t>(preset), LZMA_CHECK_CRC64, nullptr,
                                         reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                         reinterpret_cast<std::uint8_t*>(out.get()), &out_pos, bound);
  if (ret != LZMA_OK) throw XZError(lzma_error_text(ret));
  return std::string(out.get(), out_pos);
}

// The frame carries zstd's content checksum, so a damaged payload is refused
// instead of decoding to altered bytes; it stays a standard frame, and
// frames written without the checksum decode as before.
std::string zstd_compress(std::string_view data, int preset) {
  const ZstdLibrary& zstd = zstd_library();
  int level = preset >= 10 ? preset : 3;
  if (level > zstd.maxCLevel())
    throw InvalidValue("zstd level must be at most " + std::to_string(zstd.maxCLevel()) + " (got " +
                       std::to_string(level) + ")");
  std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> cctx(zstd.createCCtx(), zstd.freeCCtx);
  if (!cctx) throw std::bad_alloc();
  zstd.CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  zstd.CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  const std::size_t bound = zstd.compressBound(data.size());
  std::unique_ptr<char[]> out = scratch_output(bound);
  std::size_t n = zstd.compress2(cctx.get(), out.get(), bound, data.data(), data.size());
  if (zstd.isError(n)) throw InvalidValue(std::string("zstd compression failed: ") + zstd.getErrorName(n));
  return std::string(out.get(), n);
}

// Room for one piece of decoded output, left uninitialised: a small payload
// touches only the pages it fills.
struct PieceBuffer {
  std::unique_ptr<char[]> bytes{new char[kPiece]};
  char* data() { return bytes.get(); }
  static constexpr std::size_t size() { return kPiece; }
};

// Decodes the first xz (or LZMA-alone) stream of `data`; a stream that does
// not reach its end marker is refused rather than returned as a prefix. A
// stream whose decoder would need more than kXzMemoryLimit is refused before
// anything is allocated for it.
std::uint64_t xz_decompress(std::string_view data, std::uint64_t ceiling, const ByteSink& sink) {
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_auto_decoder(&strm, kXzMemoryLimit, 0);
  if (ret != LZMA_OK) {
    if (ret == LZMA_MEM_ERROR) throw QELError("corrupt backend stream (MemoryError)");
    throw QELError("corrupt backend stream (LZMAError)");
  }
  struct Guard {
    lzma_stream* s;
    ~Guard() { lzma_end(s); }
  } guard{&strm};

  const std::uint64_t limit = ceiling + 1;  // one byte over tells "too large"
  PieceBuffer buf;
  std::uint64_t total = 0;
  strm.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  strm.avail_in = data.size();
  for (;;) {
    const std::uint64_t room = std::min<std::uint64_t>(buf.size(), limit - total);
    strm.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
    strm.avail_out = static_cast<std::size_t>(room);
    ret = lzma_code(&strm, LZMA_FINISH);
    const std::size_t produced = static_cast<std::size_t>(room) - strm.avail_out;
    total += produced;
    if (total > ceiling) throw QELError("xz output exceeds decode ceiling");
    if (produced) sink(std::string_view(buf.data(), produced));
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_OK) continue;
    if (ret == LZMA_BUF_ERROR) throw QELError("corrupt backend stream (EOFError)");
    if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR) throw QELError("corrupt backend stream (MemoryError)");
    throw QELError("corrupt backend stream (LZMAError)");
  }
  return total;
}

// Decodes the first zstd frame of `data` by streaming, whether or not the
// frame records its content size; the frame must be complete, and its
// content checksum, when it has one, must match.
std::uint64_t zstd_decompress(std::string_view data, std::uint64_t ceiling, const ByteSink& sink) {
  const ZstdLibrary& zstd = zstd_library();
  unsigned long long declared = zstd.getFrameContentSize(data.data(), data.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > ceiling)
    throw QELError("zstd output exceeds decode ceiling");

  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(zstd.createDCtx(), zstd.freeDCtx);
  if (!dctx) throw QELError("corrupt backend stream (MemoryError)");

  const std::uint64_t limit = ceiling + 1;
  PieceBuffer buf;
  std::uint64_t total = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  bool complete = false;
  for (;;) {
    const std::uint64_t room = std::min<std::uint64_t>(buf.size(), limit - total);
    ZSTD_outBuffer ob{buf.data(), static_cast<std::size_t>(room), 0};
    std::size_t ret = zstd.decompressStream(dctx.get(), &ob, &in);
    if (zstd.isError(ret)) throw QELError("corrupt zstd stream");
    total += ob.pos;
    if (total > ceiling) throw QELError("zstd output exceeds decode ceiling");
    if (ob.pos) sink(std::string_view(buf.data(), ob.pos));
    if (ret == 0) {
      complete = true;
      break;
    }
    // Input used up with the frame unfinished, and room left: cut short.
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (!complete) throw QELError("corrupt zstd stream");
  return total;
}

}  // namespace

std::string _backend_compress(std::string_view data, int backend, int preset) {
  if (backend == B_STORED) return std::string(data);
  if (backend == B_ZSTD) return zstd_compress(data, preset);
  return xz_compress(data, preset);
}

std::uint64_t _backend_decompress_to(std::string_view data, int backend, const ByteSink& sink,
                                     std::uint64_t ceiling) {
  if (backend == B_STORED) {  // already in memory: no ceiling, as for the whole-string form
    for (std::size_t at = 0; at < data.size(); at += kPiece) sink(data.substr(at, kPiece));
    return data.size();
  }
  try {
    if (backend == B_ZSTD) return zstd_decompress(data, ceiling, sink);
    return xz_decompress(data, ceiling, sink);
  } catch (const std::bad_alloc&) {
    throw QELError("corrupt backend stream (MemoryError)");
  } catch (const std::length_error&) {
    throw QELError("corrupt backend stream (MemoryError)");
  }
}

std::string _backend_decompress(std::string_view data, int backend, std::uint64_t ceiling) {
  if (backend == B_STORED) return std::string(data);
  std::string out;
  if (backend == B_ZSTD) {
    // A declared content size is only a hint for the first reservation.
    unsigned long long declared = zstd_library().getFrameContentSize(data.data(), data.size());
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared <= ceiling)
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, kMaxHintedReserve)));
  }
  try {
    _backend_decompress_to(data, backend, [&](std::string_view piece) { out.append(piece); }, ceiling);
  } catch (const std::bad_alloc&) {
    throw QELError("corrupt backend stream (MemoryError)");
  } catch (const std::length_error&) {
    throw QELError("corrupt backend stream (MemoryError)");
  }
  return out;
}

}  // namespace qel
