// jsonshred_v2 [input_path [preset [max_lines]]]: the older shredder's size
// report against plain LZMA (strict UTF-8 input, no derivation).
#include "codecs/json/bench_report.h"
#include "codecs/json/shred_json.h"

int main(int argc, char** argv) {
  qel::ndjson::BenchFlavour f{
      "jsonshred_v2", "shredded", "QEL v2", qel::ndjson::NameEncoding::Utf8, " | keys: ", "keys", false,
      [](const std::string& path, std::optional<std::int64_t> max_lines) {
        return qel::ShredJSON().encode(path, max_lines);
      },
      [](const qel::StreamMap& streams) { return qel::ShredJSON().decode(streams); }};
  return qel::ndjson::bench_main(f, std::vector<std::string>(argv + 1, argv + argc));
}
