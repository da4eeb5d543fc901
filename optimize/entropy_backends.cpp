/*
 * Implements the five entropy back-ends behind a table indexed by stored id. Each compressor
 * returns one whole string. Each decoder pushes its output into a ChunkSink in pieces, and the
 * whole-string decoders just collect that stream. xz and zstd go through the shared entropy layer,
 * while bz2, zlib and brotli drive their libraries' stream calls directly, feeding input in
 * bounded slices and ending streams through scope guards. Whether zstd and brotli load is probed
 * once and cached, and ids 1 and 4 code and decode as xz when their library is absent.
 */
#include "optimize/entropy_backends.h"

#include <lzma.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "common/brotli_library.h"
#include "common/bzip2_library.h"
#include "common/errors.h"
#include "common/zlib_library.h"
#include "common/zstd_library.h"
#include "core/entropy_coding.h"
#include "optimize/optimizer_errors.h"

namespace qel::optimize {
namespace {

// Size of the scratch output buffer that the bz2, zlib and brotli decoders reuse for every library
// call, so each sink call from them gets at most this many bytes; it is also the piece limit
// passed to the xz and zstd decoders.
constexpr std::size_t kPiece = 256 * 1024;  // decoded bytes handed over at a time
// Used by the bz2 and brotli decoders when all input is consumed but the end marker never came.
constexpr char kEndedEarly[] = "Compressed data ended before the end-of-stream marker was reached";
// Used by every decoder when input remains after the stream's end.
constexpr char kTrailing[] = "unexpected bytes after the end of the compressed stream";

const std::uint8_t* bytes_of(std::string_view b) { return reinterpret_cast<const std::uint8_t*>(b.data()); }

// Collects a streamed decode into one string.
std::string collect(void (*decode)(std::string_view, const ChunkSink&), std::string_view b) {
  // If the decoder throws, the partial string is dropped along with the exception.
  std::string out;
  // The sink appends each piece in order, so the result is the complete decode.
  decode(b, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

// When the stream has used up its input, hands it the next part of `b` (at
// most `most` bytes: bzip2 and zlib count input in unsigned int); `fed`
// counts the bytes handed over so far.
template <class Stream>
void feed(Stream& s, std::string_view b, std::size_t& fed, std::size_t most) {
  // Feeds nothing while the stream still holds unread input, so a slice is never replaced before
  // the library has consumed it. It also does nothing once all of b has been handed over, which is
  // what lets callers test fed == b.size() for end of input.
  if (s.avail_in != 0 || fed >= b.size()) return;
  const std::size_t take = std::min(most, b.size() - fed);
  // bzip2's next_in is a plain char*, so constness is cast away to fit both stream types with one
  // template.
  s.next_in = reinterpret_cast<decltype(s.next_in)>(const_cast<char*>(b.data() + fed));
  // For example, a 3 GiB input with most = 2^30 is fed in three calls of 1 GiB, after which fed
  // equals b.size() and further calls do nothing.
  s.avail_in = static_cast<decltype(s.avail_in)>(take);
  fed += take;
}

// Ends a bzip2 or zlib stream with the library's `finish` when the scope ends.
template <class Stream, class Finish>
struct StreamEnd {
  // Built as a const local right after a successful init, so the end call runs on every exit from
  // the loop, including throws; it is never built when init failed.
  Stream* s;
  Finish finish;
  ~StreamEnd() { finish(s); }
};
// Lets `StreamEnd end{&s, fn}` deduce both template parameters from the stream pointer and the
// library's function member.
template <class Stream, class Finish>
StreamEnd(Stream*, Finish) -> StreamEnd<Stream, Finish>;

// ---- facilities -------------------------------------------------------------

struct Facilities {
  bool zstd = true;
  bool brotli = true;
  // Back-end ids the search may try, in trying order.
  std::vector<int> avail;
};

// Which optional facilities this process has: those whose libraries load,
// tried once, when first asked, and fixed afterwards.
const Facilities& facilities() {
  // A function-local static, so the lambda runs once on the first call (initialisation is
  // thread-safe in C++11 and later), and the answers never change afterwards.
  static const Facilities f = [] {
    Facilities r;
    r.zstd = zstd_available();
    r.brotli = brotli_encoder_available() && brotli_decoder_available();
    // xz, bz2 and zlib come first unconditionally; zstd and brotli are appended only when present,
    // giving {0, 2, 3, 1, 4} when both load and {0, 2, 3} when neither does.
    r.avail = {0, 2, 3};
    if (r.zstd) r.avail.push_back(1);
    if (r.brotli) r.avail.push_back(4);
    return r;
  }();
  return f;
}

// ---- xz: raw LZMA2, preset 9 extreme; zstd: one frame at level 19 ----------

constexpr std::uint32_t kXzPreset = 9 | LZMA_PRESET_EXTREME;
constexpr int kZstdLevel = 19;

std::string xz_compress(std::string_view b) { return entropy::xz_encode_raw(b, kXzPreset); }

// Shared by xz and zstd decoding. The xz path decodes raw LZMA2 with the same preset used to
// encode, because a raw stream carries no header naming its settings.
entropy::Decoded decode_whole(std::string_view b, bool zstd, const ChunkSink& sink) {
  const entropy::DecodeLimits limits{.piece = kPiece};
  return zstd ? entropy::zstd_decode(b, limits, sink)
              : entropy::xz_decode(b, {entropy::XzFraming::raw_lzma2, kXzPreset}, limits, sink);
}

void xz_decompress_into(std::string_view b, const ChunkSink& sink) {
  const entropy::Decoded d = decode_whole(b, false, sink);
  // Out of memory is tested before ok(), so it surfaces as OutOfMemory rather than XZError; a
  // nonzero d.unread is reported as trailing bytes.
  if (d.end == entropy::Decoded::out_of_memory) throw OutOfMemory("xz decoder: out of memory");
  if (!d.ok()) throw XZError(d.why);
  if (d.unread != 0) throw XZError(kTrailing);
}

std::string zstd_compress(std::string_view b) { return entropy::zstd_encode(b, kZstdLevel); }

void zstd_decompress_into(std::string_view b, const ChunkSink& sink) {
  const entropy::Decoded d = decode_whole(b, true, sink);
  // Every zstd failure except out of memory becomes a BackendDecodeError tagged ZstdError.
  const auto refuse = [](const std::string& why) {
    throw BackendDecodeError("ZstdError", "zstd decompress error: " + why);
  };
  if (d.end == entropy::Decoded::out_of_memory) throw OutOfMemory("zstd decoder: out of memory");
  // Tested before !ok() so a truncated frame gets this specific message.
  if (d.end == entropy::Decoded::cut_short) refuse("input ends before the frame is complete");
  if (!d.ok()) refuse(d.why);
  if (d.unread != 0) refuse(kTrailing);
}

// ---- bz2: block size 9, default work factor ----------------------------------

constexpr std::size_t kBzFeed = 1u << 30;  // bzip2 counts input in unsigned int

// Runs BZ_RUN until every input byte is fed, then BZ_FINISH until BZ_STREAM_END, doubling the
// output buffer whenever it fills.
std::string bz2_compress(std::string_view b) {
  const Bzip2Library& bz2 = bzip2_library();
  bz_stream s{};
  if (bz2.bzCompressInit(&s, 9, 0, 0) != BZ_OK) throw OutOfMemory("bz2 encoder: out of memory");
  const StreamEnd end{&s, bz2.bzCompressEnd};
  // Starts at a quarter of the input and at least 64 bytes; for example, 1000 input bytes start
  // with a 250-byte buffer.
  std::string out(std::max<std::size_t>(64, b.size() / 4), '\0');
  std::size_t used = 0, fed = 0;
  for (;;) {
    feed(s, b, fed, kBzFeed);
    // Grows only when full, so each bzCompress call gets some room. Room is capped at kBzFeed
    // because avail_out is an unsigned int.
    if (used == out.size()) out.resize(out.size() * 2);
    std::size_t room = std::min(kBzFeed, out.size() - used);
    s.next_out = out.data() + used;
    s.avail_out = static_cast<unsigned>(room);
    // BZ_FINISH is chosen only once all input is fed; bzip2 then returns BZ_FINISH_OK until the
    // rest of its output is drained.
    int ret = bz2.bzCompress(&s, fed < b.size() ? BZ_RUN : BZ_FINISH);
    // Advances by exactly the bytes written in this call.
    used += room - s.avail_out;
    if (ret == BZ_STREAM_END) break;
    if (ret != BZ_RUN_OK && ret != BZ_FINISH_OK) throw InvalidValue("bz2 compress error " + std::to_string(ret));
  }
  out.resize(used);
  return out;
}

void bz2_decompress_into(std::string_view b, const ChunkSink& sink) {
  const Bzip2Library& bz2 = bzip2_library();
  bz_stream s{};
  if (bz2.bzDecompressInit(&s, 0, 0) != BZ_OK) throw OutOfMemory("bz2 decoder: out of memory");
  const StreamEnd end{&s, bz2.bzDecompressEnd};
  // One buffer reused for every call, so the sink gets a view into it that is overwritten on the
  // next iteration and must copy what it keeps.
  std::string piece(kPiece, '\0');
  std::size_t fed = 0;
  for (;;) {
    feed(s, b, fed, kBzFeed);
    s.next_out = piece.data();
    s.avail_out = static_cast<unsigned>(piece.size());
    int ret = bz2.bzDecompress(&s);
    const std::size_t made = piece.size() - s.avail_out;
    if (made) sink(std::string_view(piece.data(), made));
    if (ret == BZ_STREAM_END) break;
    if (ret == BZ_MEM_ERROR) throw OutOfMemory("bz2 decoder: out of memory");
    if (ret != BZ_OK) throw OSError("Invalid data stream");
    // Truncation test: nothing left to feed and the buffer not filled means bzip2 produced all it
    // could without reaching the end marker. A full buffer instead loops again, since more output
    // may be pending.
    if (s.avail_in == 0 && fed == b.size() && made < piece.size()) throw InvalidValue(kEndedEarly);
  }
  // After the end marker, input still in the stream or not yet fed counts as trailing bytes; for
  // example, two concatenated bz2 streams are refused rather than decoded as one.
  if (s.avail_in != 0 || fed != b.size()) throw OSError(std::string("Invalid data stream: ") + kTrailing);
}

// ---- zlib: level 9, default window and memory --------------------------------

std::string zlib_compress(std::string_view b) {
  const ZlibLibrary& zlib = zlib_library();
  // compressBound gives the worst-case output size for this input length, so the single compress2
  // call has room; size then comes back as the bytes actually written.
  uLongf size = zlib.compressBound(b.size());
  std::string out(size, '\0');
  int ret = zlib.compress2(reinterpret_cast<Bytef*>(out.data()), &size, bytes_of(b), b.size(), 9);
  if (ret == Z_MEM_ERROR) throw OutOfMemory("zlib encoder: out of memory");
  if (ret != Z_OK) throw BackendDecodeError("zlib.error", "Error " + std::to_string(ret) + " while compressing data");
  out.resize(size);
  return out;
}

void zlib_decompress_into(std::string_view b, const ChunkSink& sink) {
  const ZlibLibrary& zlib = zlib_library();
  z_stream zs{};
  int ret = zlib.inflate_init(&zs);
  if (ret == Z_MEM_ERROR) throw OutOfMemory("zlib decoder: out of memory");
  if (ret != Z_OK) throw BackendDecodeError("zlib.error", "Error " + std::to_string(ret) + " while preparing to decompress data");
  // Created only after init succeeded, so inflateEnd never runs on an uninitialised stream.
  const StreamEnd end{&zs, zlib.inflateEnd};
  std::string piece(kPiece, '\0');
  std::size_t fed = 0;
  for (;;) {
    // UINT_MAX because zlib counts avail_in in uInt.
    feed(zs, b, fed, UINT_MAX);
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    ret = zlib.inflate(&zs, Z_NO_FLUSH);
    const std::size_t made = piece.size() - zs.avail_out;
    if (made) sink(std::string_view(piece.data(), made));
    if (ret == Z_STREAM_END) break;
    if (ret == Z_MEM_ERROR) throw OutOfMemory("zlib decoder: out of memory");
    if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_STREAM_ERROR)
      throw BackendDecodeError("zlib.error", std::string("Error -3 while decompressing data: ") +
                                                 (zs.msg ? zs.msg : "invalid data"));
    // Z_OK or Z_BUF_ERROR: stuck only when the input is gone.
    if (zs.avail_in == 0 && fed == b.size() && made < piece.size())
      throw BackendDecodeError("zlib.error", "Error -5 while decompressing data: incomplete or truncated stream");
  }
  // As with bz2, input left after Z_STREAM_END is refused as trailing bytes.
  if (zs.avail_in != 0 || fed != b.size())
    throw BackendDecodeError("zlib.error", std::string("Error -3 while decompressing data: ") + kTrailing);
}

// ---- brotli: quality 11, other settings at their defaults --------------------

// The input left and one piece of output, as brotli's stream calls take them.
struct BrotliBuffers {
  std::size_t avail_in;
  const std::uint8_t* next_in;
  std::string piece = std::string(kPiece, '\0');
  std::size_t avail_out = 0;
  std::uint8_t* next_out = nullptr;

  // The whole input is offered at once, since brotli counts it in size_t; the library advances
  // next_in and lowers avail_in as it consumes.
  explicit BrotliBuffers(std::string_view b) : avail_in(b.size()), next_in(bytes_of(b)) {}
  // Called before every stream call, so made() is exactly what that one call wrote.
  void empty_piece() {
    avail_out = piece.size();
    next_out = reinterpret_cast<std::uint8_t*>(piece.data());
  }
  std::string_view made() const { return std::string_view(piece.data(), piece.size() - avail_out); }
};

std::string brotli_compress(std::string_view b) {
  const BrotliEncoderLibrary& brotli = brotli_encoder_library();
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
      brotli.CreateInstance(nullptr, nullptr, nullptr), brotli.DestroyInstance);
  // A failed create and a refused quality setting are both reported as OutOfMemory.
  if (!enc || !brotli.SetParameter(enc.get(), BROTLI_PARAM_QUALITY, 11))
    throw OutOfMemory("brotli encoder: out of memory");
  std::string out;
  BrotliBuffers io(b);
  for (;;) {
    io.empty_piece();
    // BROTLI_OPERATION_FINISH on every call because the whole input is already available; the loop
    // only drains output piece by piece until IsFinished.
    if (!brotli.CompressStream(enc.get(), BROTLI_OPERATION_FINISH, &io.avail_in, &io.next_in, &io.avail_out,
                               &io.next_out, nullptr))
      throw BackendDecodeError("brotli.error", "BrotliEncoderCompressStream failed");
    out.append(io.made());
    if (brotli.IsFinished(enc.get())) break;
  }
  return out;
}

void brotli_decompress_into(std::string_view b, const ChunkSink& sink) {
  const BrotliDecoderLibrary& brotli = brotli_decoder_library();
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      brotli.CreateInstance(nullptr, nullptr, nullptr), brotli.DestroyInstance);
  if (!dec) throw OutOfMemory("brotli decoder: out of memory");
  BrotliBuffers io(b);
  for (;;) {
    io.empty_piece();
    const BrotliDecoderResult ret =
        brotli.DecompressStream(dec.get(), &io.avail_in, &io.next_in, &io.avail_out, &io.next_out, nullptr);
    if (!io.made().empty()) sink(io.made());
    // Only NEEDS_MORE_OUTPUT loops: the piece was full and has been handed over. NEEDS_MORE_INPUT
    // cannot be met because all input was offered at once, so it means the stream is cut.
    if (ret == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (ret == BROTLI_DECODER_RESULT_ERROR)
      throw BackendDecodeError("brotli.error", std::string("BrotliDecompress failed: ") +
                                                   brotli.ErrorString(brotli.GetErrorCode(dec.get())));
    if (ret == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      throw BackendDecodeError("brotli.error", std::string("BrotliDecompress failed: ") + kEndedEarly);
  }
  // Bytes brotli did not consume after a successful end are trailing data.
  if (io.avail_in != 0) throw BackendDecodeError("brotli.error", std::string("BrotliDecompress failed: ") + kTrailing);
}

// ---- the optional ones fall back to id 0 -------------------------------------

void zs_decompress_into(std::string_view b, const ChunkSink& sink) {
  // Same fallback as _zs_c, so data coded as xz under id 1 decodes here.
  if (zstd_present()) zstd_decompress_into(b, sink);
  else xz_decompress_into(b, sink);
}

void br_decompress_into(std::string_view b, const ChunkSink& sink) {
  if (brotli_present()) brotli_decompress_into(b, sink);
  else xz_decompress_into(b, sink);
}

// Row order must match the stored ids 0 to 4; rows 1 and 4 keep their names even when they code as
// xz.
const std::array<BackEnd, BACKEND_COUNT> kTable = {{
    {"xz", _xz_c, _xz_d, xz_decompress_into},
    {"zstd", _zs_c, _zs_d, zs_decompress_into},
    {"bz2", _bz_c, _bz_d, bz2_decompress_into},
    {"zlib", _zl_c, _zl_d, zlib_decompress_into},
    {"brotli", _br_c, _br_d, br_decompress_into},
}};

}  // namespace

bool zstd_present() { return facilities().zstd; }
bool brotli_present() { return facilities().brotli; }
// The view refers to the cached static, so it stays valid for the whole process.
std::span<const int> available_backends() { return facilities().avail; }

const BackEnd& CODECS(std::uint64_t id) {
  // id is unsigned, so this one bound check rejects every id past 4.
  if (id >= kTable.size()) throw KeyLookup("unknown back-end id " + std::to_string(id));
  return kTable[id];
}

std::string _xz_c(std::string_view b) { return xz_compress(b); }
std::string _xz_d(std::string_view b) { return collect(xz_decompress_into, b); }
// The choice between zstd and xz is read per call from the cached flag, matching
// zs_decompress_into.
std::string _zs_c(std::string_view b) { return zstd_present() ? zstd_compress(b) : xz_compress(b); }
std::string _zs_d(std::string_view b) { return collect(zs_decompress_into, b); }
std::string _bz_c(std::string_view b) { return bz2_compress(b); }
std::string _bz_d(std::string_view b) { return collect(bz2_decompress_into, b); }
std::string _zl_c(std::string_view b) { return zlib_compress(b); }
std::string _zl_d(std::string_view b) { return collect(zlib_decompress_into, b); }
// Same per-call choice as _zs_c, matching br_decompress_into.
std::string _br_c(std::string_view b) { return brotli_present() ? brotli_compress(b) : xz_compress(b); }
std::string _br_d(std::string_view b) { return collect(br_decompress_into, b); }

}  // namespace qel::optimize
