// The numeric optimizer's lowest layers: each entropy back-end at its fixed
// setting on about 10 MB of packed residuals (size, coding and decoding
// speed), and packing / unpacking of 10^7 values (target: at least 200 M
// values per second unpacking on one core).
//   optimize_core_bench [megabytes]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "optimize/entropy_backends.h"
#include "optimize/residual_packing.h"

using namespace qel::optimize;
using qel::bench::seconds_since;

namespace {

// CPU time of this thread: on a shared machine it tells what one core does,
// where wall time also counts the waits for a core.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 10.0;

  // Residuals of a noisy sensor-like signal after a difference transform:
  // mostly one- and two-byte varints.
  std::mt19937_64 rng(42);
  std::normal_distribution<double> noise(0.0, 40.0);
  std::vector<std::int64_t> residual;
  std::string packed;
  while (packed.size() < megabytes * 1e6) {
    residual.clear();
    for (int i = 0; i < 100000; ++i) residual.push_back(static_cast<std::int64_t>(noise(rng)));
    packed += _varint(residual);
  }
  std::printf("residual bytes: %zu\n\n", packed.size());
  std::printf("%-8s %12s %8s %12s %12s\n", "backend", "size", "ratio", "code MB/s", "decode MB/s");
  for (int id = 0; id < BACKEND_COUNT; ++id) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string coded = CODECS(id).compress(packed);
    const double code_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const std::string back = CODECS(id).decompress(coded);
    const double decode_s = seconds_since(t0);
    if (back != packed) qel::bench::fail("round trip");
    std::printf("%-8s %12zu %8.3f %12.1f %12.1f\n", std::string(CODECS(id).name).c_str(), coded.size(),
                static_cast<double>(coded.size()) / packed.size(), packed.size() / 1e6 / code_s,
                packed.size() / 1e6 / decode_s);
  }

  // Packing speed over 10^7 values of mixed widths.
  constexpr std::size_t kValues = 10'000'000;
  std::vector<std::int64_t> values(kValues);
  for (auto& v : values) v = static_cast<std::int64_t>(noise(rng) * ((rng() % 16 == 0) ? 100000 : 1));
  auto t0 = std::chrono::steady_clock::now();
  const std::string bytes = _varint(values);
  const double pack_s = seconds_since(t0);
  double best_unpack = 1e9, best_unpack_cpu = 1e9;
  for (int round = 0; round < 5; ++round) {
    t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    auto [back, used] = _unvarint(bytes, kValues);
    best_unpack_cpu = std::min(best_unpack_cpu, thread_cpu_seconds() - cpu0);
    best_unpack = std::min(best_unpack, seconds_since(t0));
    if (back != values || used != bytes.size()) qel::bench::fail("unpack");
  }
  std::printf("\npack   %zu values (%zu bytes): %.1f M values/s\n", kValues, bytes.size(), kValues / 1e6 / pack_s);
  std::printf("unpack %zu values: %.1f M values/s wall, %.1f M values/s of CPU time (best of 5)\n", kValues,
              kValues / 1e6 / best_unpack, kValues / 1e6 / best_unpack_cpu);
  std::printf("peak memory: %ld MiB\n", qel::bench::peak_rss_mb());
  return 0;
}
