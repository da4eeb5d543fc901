// Fuzz target for the qjson codec: decode of hostile streams and round trips
// of NDJSON text (codecs/queryable/fuzz/codec_round_trip.h).
#include "codecs/qjson/queryable_json.h"
#include "codecs/queryable/fuzz/codec_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzzing::fuzz_codec_round_trip(
      data, size, "lines.ndjson", [](std::uint8_t) { return qel::QueryableJSON(3); },
      [] { return qel::QueryableJSON(); });
  return 0;
}
