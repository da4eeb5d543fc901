// xz through liblzma (automatic detection of xz and legacy LZMA-alone on
// decode), zstd through libzstd, and the stored pass-through. Output buffers
// grow with the bytes actually produced, never from a size declared inside
// the untrusted payload.
#include "container/backends.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "common/errors.h"

namespace qel {
namespace {

constexpr std::size_t kFirstChunk = 64 * 1024;
// A declared zstd content size is only a hint for the first reservation.
constexpr std::uint64_t kMaxHintedReserve = 64ULL * 1024 * 1024;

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

// Grows `out` so that at least one more byte fits, never past `limit` bytes.
void grow(std::string& out, std::size_t used, std::uint64_t limit) {
  std::uint64_t want = std::max<std::uint64_t>(kFirstChunk, static_cast<std::uint64_t>(out.size()) * 2);
  want = std::min(want, limit);
  if (want <= used) want = used + 1;
  out.resize(static_cast<std::size_t>(want));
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

std::string zstd_compress(std::string_view data, int preset) {
  int level = preset >= 10 ? preset : 3;
  if (level > ZSTD_maxCLevel())
    throw InvalidValue("zstd level must be at most " + std::to_string(ZSTD_maxCLevel()) + " (got " +
                       std::to_string(level) + ")");
  const std::size_t bound = ZSTD_compressBound(data.size());
  std::unique_ptr<char[]> out = scratch_output(bound);
  std::size_t n = ZSTD_compress(out.get(), bound, data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw InvalidValue(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  return std::string(out.get(), n);
}

// Decodes the first xz (or LZMA-alone) stream of `data`; a stream that does
// not reach its end marker is refused rather than returned as a prefix.
std::string xz_decompress(std::string_view data, std::uint64_t ceiling) {
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_auto_decoder(&strm, UINT64_MAX, 0);
  if (ret != LZMA_OK) {
    if (ret == LZMA_MEM_ERROR) throw QELError("corrupt backend stream (MemoryError)");
    throw QELError("corrupt backend stream (LZMAError)");
  }
  struct Guard {
    lzma_stream* s;
    ~Guard() { lzma_end(s); }
  } guard{&strm};

  const std::uint64_t limit = ceiling + 1;  // one byte over tells "too large"
  std::string out;
  std::size_t used = 0;
  strm.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  strm.avail_in = data.size();
  for (;;) {
    if (used == out.size()) {
      if (used >= limit) break;
      grow(out, used, limit);
    }
    strm.next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    strm.avail_out = out.size() - used;
    ret = lzma_code(&strm, LZMA_FINISH);
    used = out.size() - strm.avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_OK) continue;
    if (ret == LZMA_BUF_ERROR) throw QELError("corrupt backend stream (EOFError)");
    if (ret == LZMA_MEM_ERROR) throw QELError("corrupt backend stream (MemoryError)");
    throw QELError("corrupt backend stream (LZMAError)");
  }
  if (used > ceiling) throw QELError("xz output exceeds decode ceiling");
  out.resize(used);
  return out;
}

// Decodes the first zstd frame of `data` by streaming, whether or not the
// frame records its content size; the frame must be complete.
std::string zstd_decompress(std::string_view data, std::uint64_t ceiling) {
  unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > ceiling)
    throw QELError("zstd output exceeds decode ceiling");

  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) throw QELError("corrupt backend stream (MemoryError)");
  struct Guard {
    ZSTD_DCtx* d;
    ~Guard() { ZSTD_freeDCtx(d); }
  } guard{dctx};

  const std::uint64_t limit = ceiling + 1;
  std::string out;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    std::uint64_t hint = std::min<std::uint64_t>(declared, kMaxHintedReserve) + 1;
    out.resize(static_cast<std::size_t>(std::min(hint, limit)));
  }
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t used = 0;
  bool complete = false;
  for (;;) {
    if (used == out.size()) {
      if (used >= limit) break;
      grow(out, used, limit);
    }
    ZSTD_outBuffer ob{out.data(), out.size(), used};
    std::size_t ret = ZSTD_decompressStream(dctx, &ob, &in);
    used = ob.pos;
    if (ZSTD_isError(ret)) throw QELError("corrupt zstd stream");
    if (ret == 0) {
      complete = true;
      break;
    }
    // Input used up with the frame unfinished, and room left: cut short.
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (used > ceiling) throw QELError("zstd output exceeds decode ceiling");
  if (!complete) throw QELError("corrupt zstd stream");
  out.resize(used);
  return out;
}

}  // namespace

std::string _backend_compress(std::string_view data, int backend, int preset) {
  if (backend == B_STORED) return std::string(data);
  if (backend == B_ZSTD) return zstd_compress(data, preset);
  return xz_compress(data, preset);
}

std::string _backend_decompress(std::string_view data, int backend, std::uint64_t ceiling) {
  if (backend == B_STORED) return std::string(data);
  try {
    if (backend == B_ZSTD) return zstd_decompress(data, ceiling);
    return xz_decompress(data, ceiling);
  } catch (const std::bad_alloc&) {
    throw QELError("corrupt backend stream (MemoryError)");
  } catch (const std::length_error&) {
    throw QELError("corrupt backend stream (MemoryError)");
  }
}

}  // namespace qel
