// Hand-run benchmark of the jsondoc codec: parse (encode) and decode speed,
// and the size of its streams each packed with xz -9 next to xz -9 of the
// whole file. Inputs are files given on the command line, or with
// "--geojson MB" a generated GeoJSON-like document of about that size.
//   jsondoc_bench --geojson 200
//   jsondoc_bench /usr/share/**/*.json
#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/jsondoc/doc_decoder.h"
#include "codecs/jsondoc/doc_streams.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "bench/bench_support.h"

namespace {

using qel::bench::xz9_size;
using qel::bench::seconds_since;

std::string geojson(std::size_t megabytes) {
  std::string s = "{\n  \"type\": \"FeatureCollection\",\n  \"features\": [\n";
  // The fixed seed for the xorshift generator below means a given size always yields the same
  // document, so runs stay comparable.
  std::uint64_t x = 88172645463325252ULL;
  auto rnd = [&]() { x ^= x << 13; x ^= x >> 7; x ^= x << 17; return x; };
  // The size is checked before each feature is added, so the text passes megabytes << 20 bytes by
  // up to one feature plus the closing brackets; a size of 0 gives an empty features array.
  for (std::size_t i = 0; s.size() < megabytes << 20; ++i) {
    if (i) s += ",\n";
    char buf[512];
    // Longitude is rnd() % 36000000 / 100000 - 180, so it falls in [-180, 180) with five decimals
    // (a draw of 18000000 gives 0.000000); latitude is built the same way in [-90, 90); about one
    // feature in ten has capital true.
    std::snprintf(buf, sizeof buf,
                  "    {\n      \"type\": \"Feature\",\n      \"id\": %zu,\n      \"geometry\": {\n"
                  "        \"type\": \"Point\",\n        \"coordinates\": [\n          %.6f,\n          %.6f\n"
                  "        ]\n      },\n      \"properties\": {\n        \"name\": \"place %llu\",\n"
                  "        \"population\": %llu,\n        \"capital\": %s\n      }\n    }",
                  i, -180.0 + (rnd() % 36000000) / 100000.0, -90.0 + (rnd() % 18000000) / 100000.0,
                  static_cast<unsigned long long>(rnd() % 100000), static_cast<unsigned long long>(rnd() % 5000000),
                  rnd() % 10 ? "false" : "true");
    s += buf;
  }
  return s + "\n  ]\n}\n";
}

// Encoding and decoding are timed separately, the decoded text must equal the input byte for byte
// or MISMATCH is printed, and the streams packed one by one are set against the whole input packed
// once.
void bench(const std::string& label, const std::string& data) {
  const double mb = data.size() / 1048576.0;
  auto t = std::chrono::steady_clock::now();
  qel::DocEncoding enc = qel::_encode_bytes(data);
  const double encode_s = seconds_since(t);
  t = std::chrono::steady_clock::now();
  const std::string back = qel::decode_document(enc.streams);
  const double decode_s = seconds_since(t);
  std::size_t packed = 0;
  // Each stream is packed on its own, so every stream's own xz container overhead is counted in
  // the sum.
  for (const auto& [name, bytes] : enc.streams) packed += xz9_size(bytes);
  const std::size_t whole = xz9_size(data);
  std::printf("%s\n  %s bytes, mode %s, %s cols, %s values%s\n  parse %.1f MB/s, decode %.1f MB/s\n"
              "  streams+xz9 %s  xz -9 %s  (%.1f%%)\n",
              label.c_str(), qel::with_commas_u(data.size()).c_str(), enc.stats["mode"].get<std::string>().c_str(),
              qel::with_commas(enc.stats["cols"].get<std::int64_t>()).c_str(),
              qel::with_commas(enc.stats["values"].get<std::int64_t>()).c_str(), back == data ? "" : "  MISMATCH",
              mb / encode_s, mb / decode_s, qel::with_commas_u(packed).c_str(), qel::with_commas_u(whole).c_str(),
              whole ? 100.0 * packed / whole : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: jsondoc_bench (--geojson MB | FILE...)\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A --geojson with no argument after it falls through to the else branch and is read as a file
    // name; a size strtoul cannot read becomes 0.
    if (arg == "--geojson" && i + 1 < argc) {
      const std::size_t mb = std::strtoul(argv[++i], nullptr, 10);
      bench("generated GeoJSON, " + std::to_string(mb) + " MB", geojson(mb));
    } else {
      bench(arg, qel::read_file(arg));
    }
  }
  return 0;
}
