// Fuzz target: a stream table followed by the back-end decoders. Any input must
// end in a decoded mapping or one of the documented error kinds, never a crash
// or a read past the buffer. The ceiling is kept small so that hostile inputs
// cannot make the run allocate gigabytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "container/backends.h"
#include "container/stream_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view blob(reinterpret_cast<const char*>(data), size);
  try {
    qel::unpack(blob);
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
