// The three entropy back-ends (xz, zstd, stored) behind one pair of calls.
// _backend_decompress is the single place where untrusted coded bytes are
// expanded: it caps the output, requires a complete stream and turns every
// refusal of the bytes into QELError (memory the machine cannot give is
// OutOfMemory instead).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "container/constants.h"

namespace qel {

// The presets a user may give each back-end: xz's own 0 to 9; zstd's
// levels 10 to 22, any lower preset meaning level 3.
constexpr int MOST_XZ_PRESET = 9;
constexpr int MOST_ZSTD_PRESET = 22;

// Codes `data` with back-end `backend` (B_STORED, B_ZSTD; every other id is
// xz) at the user's `preset`: xz presets as they stand, zstd level 3 for
// presets below 10 and the preset itself from 10 on. Library refusals (an xz
// preset above 9, say) raise XZError / InvalidValue; memory the coder cannot
// have raises OutOfMemory (or std::bad_alloc), never either of those.
std::string _backend_compress(std::string_view data, int backend, int preset);

// Decodes one payload. Never returns more than `ceiling` bytes: a larger
// output is detected after at most ceiling + 1 bytes and refused with
// "<xz|zstd> output exceeds decode ceiling". Damaged or cut-short input gives
// "corrupt zstd stream" or "corrupt backend stream (<kind>)". Bytes after
// the end of the first complete stream/frame are ignored.
// An xz payload whose decoder would need more than 1 GiB of memory is refused
// ("corrupt backend stream (MemoryError)") before that memory is allocated.
// Memory the decoding cannot get for a stream within those limits (the
// machine's lack, not the payload's fault) raises OutOfMemory, never a
// QELError. zstd payloads are written with zstd's content checksum (a frame that
// carries one is refused as "corrupt zstd stream" when it does not match).
std::string _backend_decompress(std::string_view data, int backend,
                                std::uint64_t ceiling = MAX_BACKEND_OUT);

// The same decoding, handed to `sink` in pieces of at most 1 MiB as it
// comes, so memory stays flat whatever the payload expands to. Returns the
// number of bytes decoded. A failure raised after some pieces were handed
// on means those pieces are not to be trusted. `consumed`, when given, is
// told after each piece how many bytes of `data` have been taken.
using ByteSink = std::function<void(std::string_view)>;
std::uint64_t _backend_decompress_to(std::string_view data, int backend, const ByteSink& sink,
                                     std::uint64_t ceiling = MAX_BACKEND_OUT,
                                     const std::function<void(std::uint64_t)>& consumed = {});

}  // namespace qel
