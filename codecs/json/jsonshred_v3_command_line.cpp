/*
 * Wires the json codec into the shared benchmark command with latin-1 stream names; one fresh
 * ShredDeriveJSON encodes and another decodes, so decoding rests only on the blob.
 */
#include "codecs/json/jsonshred_v3_command_line.h"

#include "codecs/json/bench_report.h"
#include "codecs/json/shred_derive_json.h"
#include "common/program_top_level.h"

namespace qel::ndjson {

int run_jsonshred_v3(const std::vector<std::string>& words) {
  // The derived-leaf count is printed with thousands separators.
  const BenchFlavour flavour{
      "jsonshred_v3", "shred+derive", "QEL v3", NameEncoding::Latin1, " | derived leaves: ", "derived", true,
      [](const std::string& path, std::optional<std::int64_t> max_lines) { return ShredDeriveJSON().encode(path, max_lines); },
      [](const StreamMap& streams) { return ShredDeriveJSON().decode(streams); }};
  return run_top_level([&] { return run_bench_command(flavour, words); }, bench_reporting());
}

}  // namespace qel::ndjson
