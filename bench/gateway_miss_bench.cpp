// The cold-tier gateway's cache miss as its cache folder fills, measured by
// hand:
//   cmake --build build --target gateway_miss_bench && build/bench/gateway_miss_bench [--files 3000] [--samples 200]
// One gateway serves plain 4 KiB files, as a reply asks for them: first
// `samples` misses with its cache folder empty, then, once `files` more have
// been published, `samples` misses with the folder full (its budget a little
// below what they take, so every miss then also evicts one). Printed side by
// side: the median time of a miss (the copy, its publication and eviction)
// in each, and their ratio, which stays near 1 when a miss costs the same
// however full the folder is. Files live in TMPDIR and are removed.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/file_io.h"
#include "common/file_trust.h"
#include "lakehouse/cold_tier_gateway.h"

namespace {

using qel::bench::seconds_since;

constexpr std::size_t kFileBytes = 4096;

// The median time, in milliseconds, of a miss of each name.
double median_miss_ms(qel::ColdTierGateway& gateway, const std::vector<std::string>& names) {
  std::vector<double> times;
  for (const std::string& name : names) {
    const auto start = std::chrono::steady_clock::now();
    if (!gateway.fetch(name, false).file) {
      std::cerr << "no cache file for " << name << "\n";
      std::exit(1);
    }
    times.push_back(seconds_since(start) * 1e3);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::vector<std::string> names_from(int first, int count) {
  std::vector<std::string> names;
  for (int k = first; k < first + count; ++k) names.push_back("f" + std::to_string(k) + ".bin");
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 3000;
  int samples = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--samples") == 0) samples = std::atoi(argv[i + 1]);
  }
  if (files < 256 || samples < 1) {
    std::cerr << "usage: gateway_miss_bench [--files N (256 or more)] [--samples N]\n";
    return 2;
  }
  qel::TempDir root("gateway-miss-bench-root-");
  qel::TempDir cache("gateway-miss-bench-cache-");
  const int total = files + 2 * samples;
  for (int k = 0; k < total; ++k)
    qel::write_file_atomic(root.path() + "/f" + std::to_string(k) + ".bin",
                           std::string(kFileBytes, static_cast<char>('a' + k % 26)));
  // Served only once settled: older than the step of any file system.
  std::this_thread::sleep_for(std::chrono::nanoseconds(qel::TIMESTAMP_STEP_NS) + std::chrono::milliseconds(200));

  // Full a little before the last of the files is published.
  const std::int64_t budget_mb = std::max<std::int64_t>(1, static_cast<std::int64_t>(files) * kFileBytes / (1 << 20));
  qel::ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path(), budget_mb);
  const double empty_ms = median_miss_ms(gateway, names_from(0, samples));
  auto start = std::chrono::steady_clock::now();
  for (const std::string& name : names_from(samples, files))
    if (!gateway.fetch(name, false).file) return 1;
  const double fill_s = seconds_since(start);
  const double full_ms = median_miss_ms(gateway, names_from(samples + files, samples));

  std::cout << "plain files of " << kFileBytes << " B, cache budget " << budget_mb << " MiB (" << files
            << " files published to fill it, in " << fill_s << " s)\n"
            << "median miss, empty cache folder: " << empty_ms << " ms\n"
            << "median miss, full cache folder:  " << full_ms << " ms (every miss evicting)\n"
            << "full / empty: " << full_ms / empty_ms << "\n";
  return 0;
}
