// Measuring one file for the savings scan: a head sample cut at a line end,
// run through the real automatic codec choice and the verified compression
// pipeline. Everything written goes to two temporary files that are removed
// again on every way out (also when SIGINT or SIGTERM ends the program).
#pragma once

#include <cstdint>
#include <iostream>
#include <string>

#include "container/codec_factory.h"

namespace qel::reports {

inline constexpr std::int64_t MB = 1048576;  // the sample size's unit

// The result for one file: measured, or an error row when `error` is set.
struct MeasurementRow {
  std::string file;        // the path as given to measure
  std::uint64_t size = 0;  // the whole file's size
  std::string error;       // non-empty: why the sample could not be measured
  std::uint64_t sample = 0;  // bytes in the sample
  std::uint64_t out = 0;     // bytes of the container written for it
  double ratio = 0.0;        // sample / out (0.0 when out is 0)
  std::string codec;         // the codec the sample was compressed with
  bool raw_fallback = false;  // the raw container won

  bool is_error() const { return !error.empty(); }
};

inline constexpr const char* GATE_REFUSED = "did not verify (gate refused)";

struct Sample {
  std::string data;
  std::uint64_t size = 0;  // the whole file's size
};

// The first `sample_bytes` bytes of the file (all of it when negative). When
// the file goes on beyond them, the sample is cut just after its last line
// feed, unless that is its first byte or there is none.
Sample _sample(const std::string& path, std::int64_t sample_bytes);

// Measures the head sample of `sample_mb` MB. A refusal by the verification
// gate and any other error of the compression become error rows; a failing
// codec choice falls back to "log" with ","; an interruption, a file or
// temporary file that cannot be read or written and memory that runs out
// (is_system_failure, also inside the choice or the compression) pass
// through. `codecs`
// makes the compression's codecs (tests inject faulty ones).
MeasurementRow measure(const std::string& path, std::int64_t sample_mb = 8,
                       const CodecFactory& codecs = registry_codecs(), std::ostream& out = std::cout);

}  // namespace qel::reports
