// The container's back-ends over the entropy coding layer (core/
// entropy_coding.h): xz (an .xz or legacy LZMA-alone stream on decode), zstd
// (bound by the first zstd stream coded or decoded: an installation without
// it codes and decodes the others) and the stored pass-through, with the
// container's presets, limits and error words.
#include "container/backends.h"

#include <algorithm>
#include <new>

#include "common/errors.h"
#include "common/zstd_library.h"
#include "core/entropy_coding.h"

namespace qel {
namespace {

// Decoded output goes to its consumer in pieces of this size.
constexpr std::size_t kPiece = 1 << 20;
// A declared zstd content size is only a hint for the first reservation.
constexpr std::uint64_t kMaxHintedReserve = 64ULL * 1024 * 1024;
// Far above what any preset needs (preset 9: a 64 MiB dictionary, about
// 65 MiB to decode); a payload that declares more is refused unallocated.
constexpr std::uint64_t kXzMemoryLimit = 1ULL << 30;

// The frame carries zstd's content checksum, so a damaged payload is refused
// instead of decoding to altered bytes; it stays a standard frame, and
// frames written without the checksum decode as before.
std::string zstd_compress(std::string_view data, int preset) {
  const int level = preset >= 10 ? preset : 3;
  const int most = zstd_library().maxCLevel();
  if (level > most)
    throw InvalidValue("zstd level must be at most " + std::to_string(most) + " (got " + std::to_string(level) + ")");
  return entropy::zstd_encode(data, level, /*checksum=*/true);
}

// Decodes the first stream/frame of `data`; one that does not reach its end
// is refused rather than returned as a prefix.
std::uint64_t entropy_decode(std::string_view data, int backend, std::uint64_t ceiling, const ByteSink& sink,
                             const entropy::ConsumedSink& consumed) {
  const entropy::DecodeLimits limits{ceiling, kXzMemoryLimit, kPiece};
  const bool zstd = backend == B_ZSTD;
  const entropy::Decoded d = zstd ? entropy::zstd_decode(data, limits, sink, consumed)
                                  : entropy::xz_decode(data, entropy::XzFraming{}, limits, sink, consumed);
  switch (d.end) {
    case entropy::Decoded::complete:
      return d.size;
    case entropy::Decoded::past_ceiling:
      throw QELError(zstd ? "zstd output exceeds decode ceiling" : "xz output exceeds decode ceiling");
    case entropy::Decoded::past_memory_limit:
      throw QELError("corrupt backend stream (MemoryError)");
    case entropy::Decoded::out_of_memory:
      throw OutOfMemory(std::string("not enough memory to decode ") + (zstd ? "a zstd" : "an xz") + " stream");
    case entropy::Decoded::cut_short:
      throw QELError(zstd ? "corrupt zstd stream" : "corrupt backend stream (EOFError)");
    default:
      throw QELError(zstd ? "corrupt zstd stream" : "corrupt backend stream (LZMAError)");
  }
}

}  // namespace

std::string _backend_compress(std::string_view data, int backend, int preset) {
  if (backend == B_STORED) return std::string(data);
  if (backend == B_ZSTD) return zstd_compress(data, preset);
  return entropy::xz_encode(data, preset);
}

std::uint64_t _backend_decompress_to(std::string_view data, int backend, const ByteSink& sink,
                                     std::uint64_t ceiling, const std::function<void(std::uint64_t)>& consumed) {
  if (backend == B_STORED) {  // already in memory: no ceiling, as for the whole-string form
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      sink(data.substr(at, kPiece));
      if (consumed) consumed(std::min(data.size(), at + kPiece));
    }
    return data.size();
  }
  // Memory that cannot be had while decoding (the decoder's, or the sink's
  // for what the stream holds within the ceiling) is the machine's lack,
  // never a verdict on the bytes: a sound container stays sound.
  try {
    return entropy_decode(data, backend, ceiling, sink, consumed);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("not enough memory to decode a stream");
  } catch (const std::length_error&) {
    throw OutOfMemory("not enough memory to decode a stream");
  }
}

std::string _backend_decompress(std::string_view data, int backend, std::uint64_t ceiling) {
  if (backend == B_STORED) return std::string(data);
  std::string out;
  if (backend == B_ZSTD) {
    // A declared content size is only a hint for the first reservation.
    const std::optional<std::uint64_t> declared = entropy::zstd_declared_size(data);
    if (declared && *declared <= ceiling)
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, kMaxHintedReserve)));
  }
  // The pieces are appended inside the decode, whose refusals of memory
  // already read as OutOfMemory.
  _backend_decompress_to(data, backend, [&](std::string_view piece) { out.append(piece); }, ceiling);
  return out;
}

}  // namespace qel
