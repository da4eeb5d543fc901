// jsonshred_v3 [input_path [preset [max_lines]]]: the json codec's size
// report against plain LZMA, with a byte-for-byte round trip through the
// benchmark blob and a fresh decoder.
#include "codecs/json/bench_report.h"
#include "codecs/json/shred_derive_json.h"

int main(int argc, char** argv) {
  qel::ndjson::BenchFlavour f{
      "jsonshred_v3", "shred+derive", "QEL v3", qel::ndjson::NameEncoding::Latin1, " | derived leaves: ", "derived",
      true,
      [](const std::string& path, std::optional<std::int64_t> max_lines) {
        return qel::ShredDeriveJSON().encode(path, max_lines);
      },
      [](const qel::StreamMap& streams) { return qel::ShredDeriveJSON().decode(streams); }};
  return qel::ndjson::bench_main(f, std::vector<std::string>(argv + 1, argv + argc));
}
