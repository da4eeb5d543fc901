// Any bytes given to the container reader must end in a column or a typed
// error, never a crash, a hang or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "optimize/column_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    qel::optimize::decompress_column(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const qel::Error&) {
  }
  return 0;
}
