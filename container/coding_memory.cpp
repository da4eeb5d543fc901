// Memory estimates of the back-end coders, from their libraries' own figures
// and what their coders were measured to touch for a given input size.
#include "container/coding_memory.h"

#include <lzma.h>

#include <algorithm>

#include "common/zstd_library.h"
#include "container/constants.h"

namespace qel {

std::uint64_t backend_coding_memory(std::uint64_t size, int backend, int preset) {
  if (backend == B_STORED || size == 0) return 0;
  if (backend == B_ZSTD) {
    const int level = preset >= 10 ? preset : 3;
    const ZstdLibrary& zstd = zstd_library();
    const ZSTD_compressionParameters params = zstd.getCParams(level, size, 0);
    return zstd.estimateCCtxSize_usingCParams(params);
  }
  // xz: the whole encoder as the library counts it, which a large input
  // touches; a smaller one touches the part of the hash table its positions
  // land in (a page for every few hundred bytes, up to about an eighth of
  // the total) and about ten bytes of match-finder tree and window per byte.
  const std::uint64_t whole = lzma_easy_encoder_memusage(static_cast<std::uint32_t>(std::clamp(preset, 0, 9)));
  if (whole == UINT64_MAX) return 0;
  const std::uint64_t hash = std::min<std::uint64_t>(whole / 8, size * 512);
  return std::min<std::uint64_t>(whole, hash + size * 10 + (1u << 20));
}

std::uint64_t side_by_side_coding_limit(std::uint64_t largest_coding, std::uint64_t held_bytes) {
  return largest_coding + largest_coding / 2 + held_bytes / 2;
}

}  // namespace qel
