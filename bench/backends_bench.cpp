// Throughput and peak memory of pack + unpack (stream table, back-ends and the
// SHA-256 pass of the trailer) next to the plain xz / zstd programs on the same
// bytes. Run by hand; one configuration per process so peak RSS is its own:
//   for c in xz6 xz9 zstd3 zstd19; do build/bench/backends_bench $c [input]; done
// Without an input file, ~100 MB of synthetic log lines are generated.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/file_io.h"
#include "container/integrity.h"
#include "container/stream_table.h"
#include "bench/bench_support.h"

namespace {

using qel::bench::peak_rss_mb;
using qel::bench::seconds_since;
using qel::bench::shell_quoted;

std::string synthetic(std::size_t n) {
  std::string s;
  s.reserve(n + 200);
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "2024-05-0" + std::to_string(1 + x % 9) + " host" + std::to_string(x % 17) + " sshd[" +
         std::to_string(1000 + x % 50000) + "]: Accepted publickey for user" + std::to_string(x % 300) +
         " from 10.0." + std::to_string(x % 256) + "." + std::to_string((x >> 8) % 256) + "\n";
  }
  s.resize(n);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config = argc > 1 ? argv[1] : "xz6";
  int backend = config.rfind("zstd", 0) == 0 ? qel::B_ZSTD : qel::B_XZ;
  int preset = std::atoi(config.c_str() + (backend == qel::B_ZSTD ? 4 : 2));
  std::string data = argc > 2 ? qel::read_file(argv[2]) : synthetic(100u << 20);
  double mb = data.size() / 1e6;

  qel::StreamMap streams;
  streams.set("data", data);
  auto t0 = std::chrono::steady_clock::now();
  std::string container = qel::_append_integrity(qel::pack(streams, preset, backend).body, data);
  double t_pack = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto split = qel::_split_integrity(container);
  qel::StreamMap back = qel::unpack(split.core);
  double t_unpack = seconds_since(t0);
  bool ok = back.get_or_empty("data") == data;
  std::printf("%-7s  %8.1f MB -> %10zu B  pack %7.1f MB/s  unpack %7.1f MB/s  peak RSS %ld MB  %s\n",
              config.c_str(), mb, container.size(), mb / t_pack, mb / t_unpack, peak_rss_mb(),
              ok ? "ok" : "MISMATCH");

  // The plain program on the same bytes, single-threaded, for comparison.
  qel::TempFile in(".bin");
  qel::write_file_atomic(in.path(), data);
  std::string tool = backend == qel::B_ZSTD ? "zstd -q -f -" + std::to_string(preset) + " --single-thread"
                                            : "xz -q -f -k -T1 -" + std::to_string(preset);
  t0 = std::chrono::steady_clock::now();
  int rc = std::system((tool + " -c " + shell_quoted(in.path()) + " > " + shell_quoted(in.path() + ".out")).c_str());
  double t_tool = seconds_since(t0);
  std::printf("%-7s  plain program: %7.1f MB/s  (%s)\n", config.c_str(), mb / t_tool, rc == 0 ? "ok" : "failed");
  std::remove((in.path() + ".out").c_str());
  return ok ? 0 : 1;
}
