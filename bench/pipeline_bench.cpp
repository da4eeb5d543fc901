// Compress and decompress throughput and peak memory for a line codec, whole
// file and streaming. Run by hand, one mode per process so peak RSS is its own:
//   build/bench/pipeline_bench whole [domain] [input]
//   build/bench/pipeline_bench stream [domain] [input]
// Without an input, ~200 MB of NDJSON lines are generated (domain json).
// In stream mode peak RSS should stay near one chunk, whatever the input size.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "common/file_io.h"
#include "container/compress.h"
#include "container/decompress.h"
#include "container/stream_compress.h"
#include "bench/bench_support.h"

namespace {

using qel::bench::seconds_since;
using qel::bench::peak_rss_mb;

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "stream";
  const std::string domain = argc > 2 ? argv[2] : "json";
  qel::TempFile generated(".ndjson");
  std::string input = argc > 3 ? argv[3] : generated.path();
  if (argc <= 3) {
    qel::FileWriter w = generated.writer();
    std::string block;
    for (int i = 0; i < 100000; ++i)
      block += "{\"id\":" + std::to_string(i) + ",\"user\":\"u" + std::to_string(i % 97) +
               "\",\"ok\":true,\"score\":" + std::to_string((i * 37) % 1000) + ".5}\n";
    while (w.bytes_written() < (200u << 20)) w.write(block);
    w.close();
  }
  const double mb = qel::file_size(input) / 1e6;
  qel::TempFile container(".qel"), output(".out");
  std::ostringstream lines;
  auto t0 = std::chrono::steady_clock::now();
  if (mode == "whole") {
    qel::CompressOptions o;
    o.quiet = true;
    qel::compress(domain, input, container.path(), o, lines);
  } else {
    qel::compress_stream(domain, qel::StreamInput::from_path(input), container.path(), {}, lines);
  }
  double t_c = seconds_since(t0);
  long rss_c = peak_rss_mb();
  t0 = std::chrono::steady_clock::now();
  qel::decompress(container.path(), output.path(), lines);
  double t_d = seconds_since(t0);
  std::printf("%-6s %-8s %8.1f MB -> %10llu B  compress %6.1f MB/s (peak %ld MB)  decompress %6.1f MB/s (peak %ld MB)\n",
              mode.c_str(), domain.c_str(), mb, static_cast<unsigned long long>(qel::file_size(container.path())),
              mb / t_c, rss_c, mb / t_d, peak_rss_mb());
  return 0;
}
