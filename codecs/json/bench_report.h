// The size report of the NDJSON benchmark programs: encode a file, pack the
// streams into the benchmark blob, decode the blob with a fresh codec object,
// compare with the covered bytes and set the size against plain LZMA of the
// same bytes. Both programs share it; a flavour names what differs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codecs/json/bench_blob.h"
#include "common/program_top_level.h"
#include "core/codec.h"

namespace qel::ndjson {

struct BenchFlavour {
  std::string program;       // "jsonshred_v3"
  std::string method;        // "shred+derive"
  std::string label;         // "QEL v3"
  NameEncoding names;
  // Line 4's last field: (" | derived leaves: ", "derived", with separators).
  std::string last_stat_caption;
  std::string last_stat;
  bool last_stat_commas;
  std::function<EncodeResult(const std::string&, std::optional<std::int64_t>)> encode;  // a new object each call
  std::function<std::string(const StreamMap&)> decode;                                  // likewise
};

struct BenchResult {
  bool lossless;
  std::uint64_t blob_bytes;
  std::uint64_t baseline_bytes;
};

// Does all the work, then prints the report on standard output. Covered
// bytes of length 0 are a whole report with "(empty input)" for the shares
// of the original.
BenchResult run_bench(const BenchFlavour& flavour, const std::string& input_path, int preset,
                      std::optional<std::int64_t> max_lines);

// The command line both programs share around run_bench: [input_path
// [preset [max_lines]]], preset 0 to 9 (another raises InvalidValue before
// any work), max_lines any count (0 meaning no limit, a negative -N all but
// the last N lines).
// Returns 0 when the round trip matched, 1 when it did not; errors pass out.
int run_bench_command(const BenchFlavour& flavour, const std::vector<std::string>& args);

// How the programs report an error that ends the run: one "error: " line,
// Python's name for running out of memory.
TopLevelReporting bench_reporting();

}  // namespace qel::ndjson
