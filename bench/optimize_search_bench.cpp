// The numeric optimizer's full search: time and size of compress_column on
// generated columns of 10^6 and 10^7 values, or on the columns given (any
// file _load reads: .npy, .csv/.txt numbers, raw bytes), next to xz -9 and
// zstd -19 of the same column as a raw little-endian int64 array and as
// text with one value per line ("never worse" shown side by side).
//   optimize_search_bench [--values N]... [FILE]...
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "optimize/column_compression.h"
#include "optimize/column_container.h"
#include "optimize/column_input.h"
#include "optimize/numeric_text.h"

using namespace qel::optimize;
using qel::bench::seconds_since;

namespace {

Column generated(std::size_t n) {
  // A sensor-like column: slow drift, a daily cycle and noise.
  std::mt19937_64 rng(5);
  Column x(n);
  double level = 20000.0;
  for (std::size_t i = 0; i < n; ++i) {
    level += static_cast<double>(static_cast<int>(rng() % 5) - 2) * 0.3;
    x[i] = std::llround(level + 3000.0 * std::sin(2.0 * M_PI * static_cast<double>(i) / 1440.0)) +
           static_cast<std::int64_t>(rng() % 9) - 4;
  }
  return x;
}

void report(const std::string& name, const Column& x) {
  std::string raw(x.size() * 8, '\0');
  std::memcpy(raw.data(), x.data(), raw.size());
  const std::string text = column_as_text(x);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string container = compress_column(x);
  const double seconds = seconds_since(t0);
  const ColumnMetadata m = decompress_column(container).metadata;
  std::printf("%-28s %10zu %11zu %12s %10zu %10zu %10zu %10zu %8.1f\n", name.c_str(), x.size(), container.size(),
              (m.method + "/" + m.codec).c_str(), qel::bench::xz9_size(raw), qel::bench::zstd19_size(raw),
              qel::bench::xz9_size(text), qel::bench::zstd19_size(text), seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--values" && i + 1 < argc) sizes.push_back(std::strtoull(argv[++i], nullptr, 10));
    else files.push_back(argv[i]);
  }
  if (sizes.empty() && files.empty()) sizes = {1'000'000, 10'000'000};
  std::printf("%-28s %10s %11s %12s %10s %10s %10s %10s %8s\n", "column", "values", "qelo bytes", "method/codec",
              "xz9 raw", "zstd19 raw", "xz9 text", "zstd19 txt", "seconds");
  for (std::size_t n : sizes) report("generated sensor " + std::to_string(n), generated(n));
  for (const std::string& f : files) report(f.substr(f.find_last_of('/') + 1), _load(f));
  std::printf("peak memory: %ld MiB\n", qel::bench::peak_rss_mb());
  return 0;
}
