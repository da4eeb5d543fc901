// The optimizer's five entropy back-ends, their fixed settings, and the list
// of back-ends the search may use. Ids are stored in the column container and
// never change meaning: 0 xz (raw LZMA2, preset 9 extreme), 1 zstd (level 19),
// 2 bz2 (level 9), 3 zlib (level 9), 4 brotli (quality 11). They are unrelated
// to the pipeline's back-ends in container/backends.h.
//
// zstd and brotli are optional facilities: when one's library cannot be
// loaded its id codes and decodes exactly as id 0 does. Whether each is
// present is settled once, the first time the table is used, and never
// changes for the life of the process. Every back-end's library is bound on
// first use (common/lazy_library.h), so a run loads only those it codes with.
//
// Decoders never trust a size from the payload: output is produced in pieces
// as the library yields it, and a payload that does not decode, stops before
// its end, or has bytes after its end raises the library's error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qel::optimize {

// Receives decoded bytes piece by piece.
using ChunkSink = std::function<void(std::string_view)>;

struct BackEnd {
  std::string_view name;
  std::string (*compress)(std::string_view b);
  std::string (*decompress)(std::string_view b);
  // The same decode, handing the output over in pieces instead of whole.
  void (*decompress_into)(std::string_view b, const ChunkSink& sink);
};

// The back-end of a stored id; KeyLookup for an id outside 0 to 4.
const BackEnd& CODECS(std::uint64_t id);
inline constexpr int BACKEND_COUNT = 5;

// Back-end ids in the order the search tries them (also its tie-break):
// 0, 2, 3, then 1 when zstd is present, then 4 when brotli is.
std::span<const int> available_backends();

bool zstd_present();
bool brotli_present();

std::string _xz_c(std::string_view b);
std::string _xz_d(std::string_view b);
std::string _zs_c(std::string_view b);
std::string _zs_d(std::string_view b);
std::string _bz_c(std::string_view b);
std::string _bz_d(std::string_view b);
std::string _zl_c(std::string_view b);
std::string _zl_d(std::string_view b);
std::string _br_c(std::string_view b);
std::string _br_d(std::string_view b);

}  // namespace qel::optimize
