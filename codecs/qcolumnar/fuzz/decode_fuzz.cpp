// Fuzz target for the qcolumnar codec: decode of hostile streams and round
// trips of delimited text (codecs/queryable/fuzz/codec_round_trip.h). The
// first byte's next bits choose quote handling (on, off, or left to the
// input), the delimiter (',' or tab) and whether the text carries on a
// table of two named columns.
#include "codecs/qcolumnar/queryable_columnar.h"
#include "codecs/queryable/fuzz/codec_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzzing::fuzz_codec_round_trip(
      data, size, "table.csv",
      [](std::uint8_t mode) {
        const std::optional<bool> quoted = (mode & 8) != 0 ? std::nullopt : std::optional<bool>((mode & 2) != 0);
        std::optional<qel::TableContinuation> continues;
        if ((mode & 16) != 0) continues = qel::TableContinuation{2, std::vector<std::string>{"a", "b"}};
        return qel::QueryableColumnar((mode & 4) != 0 ? "\t" : ",", 3, false, quoted, qel::TableHeader::Detect,
                                      continues);
      },
      [] { return qel::QueryableColumnar(); });
  return 0;
}
