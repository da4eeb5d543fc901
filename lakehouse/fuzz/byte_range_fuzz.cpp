// Fuzz target for the gateway's Range header parser. The first eight bytes
// give the entity's size (little-endian, top bit cleared), the rest is the
// header value. Every value must end in the whole entity (only when it does
// not begin with "bytes="), one range inside the entity, or a refusal as
// malformed (InvalidValue) or not satisfiable (416), never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/errors.h"
#include "lakehouse/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | data[i];
  const std::int64_t total = static_cast<std::int64_t>(bits & INT64_MAX);
  const std::string value(reinterpret_cast<const char*>(data + 8), size - 8);
  try {
    const auto range = qel::parse_byte_range(value, total);
    if (!range) {
      if (value.rfind("bytes=", 0) == 0) std::abort();
      return 0;
    }
    const auto [start, end] = *range;
    if (start < 0 || start > end || end >= total) std::abort();
  } catch (const qel::RangeNotSatisfiable&) {
  } catch (const qel::InvalidValue&) {
  }
  return 0;
}
