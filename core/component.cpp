// One-shot xz compression of components.
#include "core/component.h"

#include <lzma.h>

#include "common/errors.h"

namespace qel::framework {

std::string compress_to_xz(std::string_view data, int preset) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t out_pos = 0;
  lzma_ret ret = preset < 0 ? LZMA_OPTIONS_ERROR
                            : lzma_easy_buffer_encode(static_cast<std::uint32_t>(preset), LZMA_CHECK_CRC64,
                                                      nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                                      data.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                                                      &out_pos, out.size());
  switch (ret) {
    case LZMA_OK: break;
    case LZMA_OPTIONS_ERROR: throw XZError("Invalid or unsupported xz preset: " + std::to_string(preset));
    case LZMA_MEM_ERROR: throw XZError("Memory allocation failed");
    default: throw XZError("xz compression failed (liblzma error " + std::to_string(ret) + ")");
  }
  out.resize(out_pos);
  return out;
}

const std::string& Component::compress(int preset) {
  compressed = compress_to_xz(raw, preset);
  return *compressed;
}

}  // namespace qel::framework
