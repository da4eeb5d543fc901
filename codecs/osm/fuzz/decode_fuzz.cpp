// Fuzz target for the osm decoder: the input is the codec's one stream. Any
// input must end in decoded bytes or a qel error, never a crash; the output
// ceiling is kept small so hostile counts cannot allocate gigabytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "codecs/osm/columnar_osm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::StreamMap streams;
  streams.set("osm", std::string(reinterpret_cast<const char*>(data), size));
  try {
    qel::ColumnarOSM().decode_within(streams, 1 << 24);
  } catch (const qel::Error&) {
  }
  return 0;
}
