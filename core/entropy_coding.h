// The entropy coders under every stored stream: xz through liblzma and zstd
// through libzstd, for the container's back-ends, the optimizer's, the codec
// framework's components and the codecs' quick trials. zstd is bound on
// first use (common/zstd_library.h): an installation without libzstd codes
// and decodes xz and stored streams, and a zstd call raises
// ModuleLoadFailure there.
//
// Decoding streams the output to a sink in pieces as the coder yields it,
// never trusting a size declared inside the untrusted payload, stops as soon
// as the output passes a ceiling, and reports how it ended instead of
// raising, so each caller keeps the words its users know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qel::entropy {

// Receives decoded bytes piece by piece.
using PieceSink = std::function<void(std::string_view)>;

// liblzma's words for one of its return codes ("Corrupt input data", ...).
const char* xz_error_text(int lzma_ret);

// ---- coding ----------------------------------------------------------------

// `data` as one .xz stream with a CRC-64 check at `preset` (0-9, optionally
// with LZMA_PRESET_EXTREME). XZError with liblzma's words when it refuses
// ("Invalid or unsupported options" for a preset out of range); OutOfMemory
// when liblzma cannot have the memory the preset needs (the machine's lack,
// never a fault of the data or the preset).
std::string xz_encode(std::string_view data, int preset);

// `data` as raw LZMA2 (no container, no check) at `preset`. With
// `window_fits_input`, the dictionary is the smallest power of two from
// 4 KiB up that holds the input, when that is below the preset's: setting
// up tables for a larger window costs more than coding a small input.
// XZError and OutOfMemory as for xz_encode.
std::string xz_encode_raw(std::string_view data, std::uint32_t preset, bool window_fits_input = false);

// `data` as one zstd frame at `level`, with zstd's content checksum when
// `checksum`. InvalidValue "zstd compression failed: <zstd's words>";
// OutOfMemory (or std::bad_alloc) when zstd cannot have its memory.
std::string zstd_encode(std::string_view data, int level, bool checksum = false);

// ---- decoding --------------------------------------------------------------

struct DecodeLimits {
  // Output past this many bytes ends the decode as past_ceiling; it is seen
  // after at most ceiling + 1 bytes, and nothing past the ceiling is handed on.
  std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max();
  // An xz stream whose decoder would need more memory is refused before
  // that memory is allocated.
  std::uint64_t memory = std::numeric_limits<std::uint64_t>::max();
  // Largest piece handed to the sink.
  std::size_t piece = 1 << 20;
};

struct Decoded {
  enum End {
    complete,           // the first stream or frame decoded to its end
    cut_short,          // the input ended before the stream did
    corrupt,            // the coder refused the input
    past_memory_limit,  // the stream asks for more memory than DecodeLimits::memory
    out_of_memory,      // the coder's memory could not be had: the machine's lack, not the stream's fault
    past_ceiling,       // the output would pass DecodeLimits::ceiling
  } end = complete;
  std::uint64_t size = 0;  // bytes handed to the sink
  std::size_t unread = 0;  // input bytes after the end of the stream (complete)
  std::string why;         // the coder's own words for a failure
  bool ok() const { return end == complete; }
};

// How the xz payload is framed.
struct XzFraming {
  enum Kind {
    xz_or_lzma_alone,  // an .xz stream or a legacy LZMA-alone one, told apart by their headers
    xz_streams,        // one or more .xz streams one after another, decoded as one
    raw_lzma2,         // raw LZMA2 coded at `raw_preset`
  } kind = xz_or_lzma_alone;
  std::uint32_t raw_preset = 0;
};

// How many bytes of the input a decoder has taken so far, told after each
// piece it handed on (for a progress line).
using ConsumedSink = std::function<void(std::uint64_t)>;

// Decodes the first xz stream of `data` into `sink`. `why` holds
// xz_error_text's words for a failure.
Decoded xz_decode(std::string_view data, const XzFraming& framing, const DecodeLimits& limits,
                  const PieceSink& sink);
Decoded xz_decode(std::string_view data, const XzFraming& framing, const DecodeLimits& limits,
                  const PieceSink& sink, const ConsumedSink& consumed);

// Decodes the first zstd frame of `data` into `sink`, whether or not the
// frame records its content size (a recorded size above the ceiling is
// past_ceiling at once); a frame's content checksum, when it has one, must
// match. `why` holds zstd's words for a refusal.
Decoded zstd_decode(std::string_view data, const DecodeLimits& limits, const PieceSink& sink);
Decoded zstd_decode(std::string_view data, const DecodeLimits& limits, const PieceSink& sink,
                    const ConsumedSink& consumed);

// The content size a zstd frame records, when it records one.
std::optional<std::uint64_t> zstd_declared_size(std::string_view data);

}  // namespace qel::entropy
