/*
 * Wires the older shredder into the shared benchmark command: one fresh ShredJSON encodes and
 * another decodes, so the round trip shares no codec state.
 */
#include "codecs/json/jsonshred_v2_command_line.h"

#include "codecs/json/bench_report.h"
#include "codecs/json/shred_json.h"
#include "common/program_top_level.h"

namespace qel::ndjson {

int run_jsonshred_v2(const std::vector<std::string>& words) {
  const BenchFlavour flavour{
      "jsonshred_v2", "shredded", "QEL v2", NameEncoding::Utf8, " | keys: ", "keys", false,
      [](const std::string& path, std::optional<std::int64_t> max_lines) { return ShredJSON().encode(path, max_lines); },
      [](const StreamMap& streams) { return ShredJSON().decode(streams); }};
  // Failures leave as one "error: " line and a nonzero status, through run_top_level.
  return run_top_level([&] { return run_bench_command(flavour, words); }, bench_reporting());
}

}  // namespace qel::ndjson
