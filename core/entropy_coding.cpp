// xz and zstd coding and streaming decoding (see entropy_coding.h). Output
// buffers are left uninitialised: the pages a coder never writes (most of a
// worst-case bound, for compressible data) are never touched.
#include "core/entropy_coding.h"

#include <lzma.h>

#include <algorithm>
#include <memory>
#include <new>

#include "common/errors.h"
#include "common/zstd_library.h"

namespace qel::entropy {
namespace {

// Plain new char[] rather than std::string or make_unique, which would zero every byte; the coders
// write only a prefix they report, and only that prefix is copied out.
std::unique_ptr<char[]> scratch(std::size_t size) { return std::unique_ptr<char[]>(new char[size]); }

const std::uint8_t* bytes_of(std::string_view b) { return reinterpret_cast<const std::uint8_t*>(b.data()); }

// Room for the next piece: a whole piece, or one byte past the ceiling so
// that passing it shows.
std::size_t room_for(const Decoded& d, const DecodeLimits& limits) {
  // Every piece is checked against the ceiling before it is added, so d.size never exceeds the
  // ceiling and this cannot wrap. Example: ceiling 100, size 90, piece 64 gives left 10 and room
  // 11; a coder that fills all 11 shows the ceiling is passed.
  const std::uint64_t left = limits.ceiling - d.size;
  return left >= limits.piece ? limits.piece : static_cast<std::size_t>(left + 1);
}

// The first two filters of a raw LZMA2 chain at `preset`; false when
// liblzma does not know the preset.
bool lzma2_chain(std::uint32_t preset, lzma_options_lzma& options, lzma_filter (&filters)[2]) {
  // lzma_lzma_preset returns true on failure. filters[0] points at the caller's `options`, which
  // must stay alive while a coder is built from the chain; LZMA_VLI_UNKNOWN ends the chain.
  if (lzma_lzma_preset(&options, preset)) return false;
  filters[0] = {LZMA_FILTER_LZMA2, &options};
  filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
  return true;
}

// Frees the coder on every exit after a successful init, including throws from
// raise_xz_coding_failure and the early returns in xz_decode.
struct LzmaEnd {
  lzma_stream* s;
  ~LzmaEnd() { lzma_end(s); }
};

// With LZMA_FINISH and all input supplied, LZMA_BUF_ERROR means no progress was possible, i.e. the
// input ran out; any code not listed here, such as LZMA_DATA_ERROR or LZMA_FORMAT_ERROR, is
// reported as corrupt.
Decoded::End xz_end_of(lzma_ret ret) {
  if (ret == LZMA_BUF_ERROR) return Decoded::cut_short;
  if (ret == LZMA_MEMLIMIT_ERROR) return Decoded::past_memory_limit;
  if (ret == LZMA_MEM_ERROR) return Decoded::out_of_memory;
  return Decoded::corrupt;
}

// A coder's refusal of its work: the memory it could not have is the
// machine's lack, raised as OutOfMemory so that no caller takes it for a
// fault of the data or of the options; anything else in liblzma's words.
[[noreturn]] void raise_xz_coding_failure(lzma_ret ret) {
  if (ret == LZMA_MEM_ERROR) throw OutOfMemory("not enough memory to code an xz stream");
  throw XZError(xz_error_text(ret));
}

// Takes `d` by value so the size already handed to the sink is reported with the failure.
Decoded failed(Decoded d, Decoded::End end, std::string why) {
  d.end = end;
  d.why = std::move(why);
  return d;
}

}  // namespace

// Any code not listed, LZMA_OK included, reads as "Internal error".
const char* xz_error_text(int lzma_ret) {
  switch (lzma_ret) {
    case LZMA_MEM_ERROR: return "Memory allocation failed";
    case LZMA_MEMLIMIT_ERROR: return "Memory usage limit was exceeded";
    case LZMA_OPTIONS_ERROR: return "Invalid or unsupported options";
    case LZMA_UNSUPPORTED_CHECK: return "Unsupported integrity check";
    case LZMA_FORMAT_ERROR: return "Input format not supported by decoder";
    case LZMA_DATA_ERROR: return "Corrupt input data";
    case LZMA_BUF_ERROR: return "Compressed data ended before the end-of-stream marker was reached";
    default: return "Internal error";
  }
}

std::string xz_encode(std::string_view data, int preset) {
  // A negative preset would turn into a huge unsigned value in the cast below, so it is refused
  // first with the words liblzma uses for a bad preset.
  if (preset < 0) throw XZError(xz_error_text(LZMA_OPTIONS_ERROR));
  // The worst-case output size, so the one-shot encoder cannot run out of room; often far above
  // the result.
  const std::size_t bound = lzma_stream_buffer_bound(data.size());
  std::unique_ptr<char[]> out = scratch(bound);
  std::size_t out_pos = 0;
  const lzma_ret ret = lzma_easy_buffer_encode(static_cast<std::uint32_t>(preset), LZMA_CHECK_CRC64, nullptr,
                                               bytes_of(data), data.size(),
                                               reinterpret_cast<std::uint8_t*>(out.get()), &out_pos, bound);
  if (ret != LZMA_OK) raise_xz_coding_failure(ret);
  return std::string(out.get(), out_pos);
}

std::string xz_encode_raw(std::string_view data, std::uint32_t preset, bool window_fits_input) {
  lzma_options_lzma options{};
  lzma_filter filters[2];
  if (!lzma2_chain(preset, options, filters)) throw XZError(xz_error_text(LZMA_OPTIONS_ERROR));
  if (window_fits_input) {
    // Example: a 10,000-byte input with an 8 MiB preset dictionary steps 4096, 8192, 16384 and
    // stops at the first size not below the input; the preset's own size caps the loop, so the
    // window only ever shrinks.
    std::uint32_t dict = LZMA_DICT_SIZE_MIN;
    while (dict < data.size() && dict < options.dict_size) dict <<= 1;
    options.dict_size = dict;
  }
  lzma_stream strm = LZMA_STREAM_INIT;
  // Raw output has no header, so a decoder must rebuild the chain from the preset alone, as
  // xz_decode's raw_lzma2 framing does.
  lzma_ret ret = lzma_raw_encoder(&strm, filters);
  if (ret != LZMA_OK) raise_xz_coding_failure(ret);
  LzmaEnd end{&strm};
  // Starting guess: a quarter of the input, at least 64 bytes; it doubles whenever a call fills
  // it.
  std::string out(std::max<std::size_t>(64, data.size() / 4), '\0');
  strm.next_in = bytes_of(data);
  strm.avail_in = data.size();
  std::size_t used = 0;
  for (;;) {
    // next_out is set again on every pass because the resize may move the buffer.
    if (used == out.size()) out.resize(out.size() * 2);
    strm.next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    strm.avail_out = out.size() - used;
    ret = lzma_code(&strm, LZMA_FINISH);
    // avail_out counted from the current size, so `used` is the total written so far.
    used = out.size() - strm.avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) raise_xz_coding_failure(ret);
  }
  out.resize(used);
  return out;
}

std::string zstd_encode(std::string_view data, int level, bool checksum) {
  const ZstdLibrary& zstd = zstd_library();
  const std::size_t bound = zstd.compressBound(data.size());
  std::unique_ptr<char[]> out = scratch(bound);
  std::size_t n;
  // The one-shot compress takes only a level; the checksum flag needs a context and compress2.
  if (checksum) {
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> cctx(zstd.createCCtx(), zstd.freeCCtx);
    if (!cctx) throw std::bad_alloc();
    zstd.CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    zstd.CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    n = zstd.compress2(cctx.get(), out.get(), bound, data.data(), data.size());
  } else {
    n = zstd.compress(out.get(), bound, data.data(), data.size(), level);
  }
  // zstd reports failure in the returned size; an allocation failure is told apart so it is raised
  // as the machine's lack.
  if (zstd.isError(n) && zstd.getErrorCode(n) == ZSTD_error_memory_allocation)
    throw OutOfMemory("not enough memory to code a zstd frame");
  if (zstd.isError(n)) throw InvalidValue(std::string("zstd compression failed: ") + zstd.getErrorName(n));
  return std::string(out.get(), n);
}

Decoded xz_decode(std::string_view data, const XzFraming& framing, const DecodeLimits& limits,
                  const PieceSink& sink) {
  // An empty ConsumedSink tests false, so the loop skips the progress call.
  return xz_decode(data, framing, limits, sink, ConsumedSink{});
}

Decoded xz_decode(std::string_view data, const XzFraming& framing, const DecodeLimits& limits,
                  const PieceSink& sink, const ConsumedSink& consumed) {
  Decoded d;
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_options_lzma options{};
  lzma_filter filters[2];
  lzma_ret ret;
  // A preset liblzma does not know is reported as a corrupt ending, not raised.
  if (framing.kind == XzFraming::raw_lzma2) {
    if (!lzma2_chain(framing.raw_preset, options, filters))
      return failed(d, Decoded::corrupt, xz_error_text(LZMA_OPTIONS_ERROR));
    ret = lzma_raw_decoder(&strm, filters);
  } else if (framing.kind == XzFraming::xz_streams) {
    // LZMA_CONCATENATED decodes back-to-back streams into one output, ending only after the last;
    // the auto decoder with no flags stops after the first stream.
    ret = lzma_stream_decoder(&strm, limits.memory, LZMA_CONCATENATED);
  } else {
    ret = lzma_auto_decoder(&strm, limits.memory, 0);
  }
  if (ret != LZMA_OK)
    return failed(d, ret == LZMA_MEM_ERROR ? Decoded::out_of_memory : Decoded::corrupt, xz_error_text(ret));
  LzmaEnd end{&strm};

  // One buffer reused for every piece: a sink must copy what it keeps before the next pass
  // overwrites it.
  std::unique_ptr<char[]> piece = scratch(limits.piece);
  strm.next_in = bytes_of(data);
  strm.avail_in = data.size();
  for (;;) {
    const std::size_t room = room_for(d, limits);
    strm.next_out = reinterpret_cast<std::uint8_t*>(piece.get());
    strm.avail_out = room;
    ret = lzma_code(&strm, LZMA_FINISH);
    const std::size_t produced = room - strm.avail_out;
    // Example: ceiling 100, size 90, room 11 and produced 11, which is more than the 10 left, so
    // nothing of this piece reaches the sink and d.size stays 90.
    if (produced > limits.ceiling - d.size) return failed(d, Decoded::past_ceiling, "");
    d.size += produced;
    if (produced) sink(std::string_view(piece.get(), produced));
    if (consumed) consumed(data.size() - strm.avail_in);
    if (ret == LZMA_STREAM_END) break;
    // LZMA_OK means only that output room ran out, so the loop continues with a fresh piece.
    if (ret != LZMA_OK) return failed(d, xz_end_of(ret), xz_error_text(ret));
  }
  // Input left after the end of the stream or streams stays unread.
  d.unread = strm.avail_in;
  return d;
}

Decoded zstd_decode(std::string_view data, const DecodeLimits& limits, const PieceSink& sink) {
  return zstd_decode(data, limits, sink, ConsumedSink{});
}

Decoded zstd_decode(std::string_view data, const DecodeLimits& limits, const PieceSink& sink,
                    const ConsumedSink& consumed) {
  const ZstdLibrary& zstd = zstd_library();
  Decoded d;
  // The header's size only allows an early refusal; it never sizes a buffer, and the per-piece
  // check still catches a frame that understates it.
  const std::optional<std::uint64_t> declared = zstd_declared_size(data);
  if (declared && *declared > limits.ceiling) return failed(d, Decoded::past_ceiling, "");
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(zstd.createDCtx(), zstd.freeDCtx);
  if (!dctx) return failed(d, Decoded::out_of_memory, "out of memory");

  std::unique_ptr<char[]> piece = scratch(limits.piece);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    // ob.pos starts at 0 each pass, so after the call it counts only this pass's bytes.
    ZSTD_outBuffer ob{piece.get(), room_for(d, limits), 0};
    const std::size_t ret = zstd.decompressStream(dctx.get(), &ob, &in);
    // The window the frame asks for that cannot be had is the machine's
    // lack; a window past zstd's own limit is the frame's fault.
    if (zstd.isError(ret))
      return failed(d,
                    zstd.getErrorCode(ret) == ZSTD_error_memory_allocation ? Decoded::out_of_memory : Decoded::corrupt,
                    zstd.getErrorName(ret));
    if (ob.pos > limits.ceiling - d.size) return failed(d, Decoded::past_ceiling, "");
    d.size += ob.pos;
    if (ob.pos) sink(std::string_view(piece.get(), ob.pos));
    if (consumed) consumed(in.pos);
    // decompressStream returns 0 only once a whole frame is decoded and flushed, leaving in.pos
    // just past that frame.
    if (ret == 0) break;  // frame complete
    // All input taken, the frame unfinished and room left: cut short.
    if (in.pos == in.size && ob.pos < ob.size) return failed(d, Decoded::cut_short, "");
  }
  d.unread = in.size - in.pos;
  return d;
}

std::optional<std::uint64_t> zstd_declared_size(std::string_view data) {
  // Reads only the frame header; a frame that leaves out its size and data that is no valid header
  // both give no declared size.
  const unsigned long long declared = zstd_library().getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return declared;
}

}  // namespace qel::entropy
