// Fuzz target: a stream table followed by the back-end decoders. Any input must
// end in a decoded mapping or one of the documented error kinds, never a crash
// or a read past the buffer. The ceiling is kept small so that hostile inputs
// cannot make the run allocate gigabytes.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "container/backends.h"
#include "container/stream_table.h"

namespace {

// Limits of the kind a codec declares: a versioned "meta" whose second byte
// counts what "index" may hold, never more than the stored "blocks" has.
const qel::StreamLimits& sample_limits() {
  static const qel::StreamLimits limits = [] {
    qel::StreamLimits l;
    l.cap("meta", qel::StreamLimit{1 << 16,
                                   [](std::string_view head) -> std::uint64_t {
                                     if (head.empty() || head[0] != 1) throw qel::QELError("unsupported version");
                                     return 2;
                                   }})
        .cap_by("index", "meta", [](std::string_view meta, const qel::StoredLength& stored) -> std::uint64_t {
          const std::uint64_t announced = meta.size() > 1 ? static_cast<unsigned char>(meta[1]) : 0;
          return std::min<std::uint64_t>(announced * 64, stored("blocks").value_or(1 << 16));
        });
    return l;
  }();
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view blob(reinterpret_cast<const char*>(data), size);
  try {
    qel::unpack(blob);
  } catch (const qel::Error&) {
  }
  try {
    qel::unpack(blob, 0, sample_limits());
  } catch (const qel::Error&) {
  }
  if (size > 0) {
    try {
      qel::_backend_decompress(blob.substr(1), data[0] % 3, 1 << 24);
    } catch (const qel::QELError&) {
    }
  }
  return 0;
}
