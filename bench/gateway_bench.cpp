// The cold-tier gateway measured by hand:
//   cmake --build build --target gateway_bench && build/bench/gateway_bench [--rows 3000000] [--wrk-seconds 5]
// A generated table is written as uncompressed Parquet and tiered into a
// container; then the gateway's miss (container to Parquet bytes), memory
// hit and disk hit (a new gateway over the same cache folder) are timed,
// and, when wrk is installed, a bounded wrk run on loopback asks for cached
// 64 KiB ranges. Files live in TMPDIR and are removed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "bench/bench_support.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "lakehouse/cold_tier_gateway.h"
#include "lakehouse/tier_directory.h"
#include "tests/support/arrow_tables.h"

namespace {

using qel::bench::seconds_since;
using qel::testing_support::arrow_ok;

std::shared_ptr<arrow::Table> generate(long rows) {
  arrow::Int64Builder id;
  arrow::DoubleBuilder amount;
  arrow::StringBuilder region;
  const char* names[] = {"north", "south", "east", "west", "centre"};
  for (long i = 0; i < rows; ++i) {
    arrow_ok(id.Append(5000000 + i));
    arrow_ok(amount.Append(static_cast<double>((i * 2654435761u) % 1000000) / 100.0));
    arrow_ok(region.Append(names[(i * 3 + i / 11) % 5]));
  }
  std::shared_ptr<arrow::Array> a, b, c;
  arrow_ok(id.Finish(&a));
  arrow_ok(amount.Finish(&b));
  arrow_ok(region.Finish(&c));
  auto schema = arrow::schema(
      {arrow::field("id", a->type()), arrow::field("amount", b->type()), arrow::field("region", c->type())});
  return arrow::Table::Make(schema, {a, b, c});
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 3000000;
  int wrk_seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--wrk-seconds") == 0) wrk_seconds = std::atoi(argv[i + 1]);
  }
  qel::TempDir root("gateway-bench-root-");
  qel::TempDir cache("gateway-bench-cache-");
  const std::string parquet = root.path() + "/t.parquet";
  qel::testing_support::write_parquet(*generate(rows), parquet, 1 << 20, parquet::Compression::UNCOMPRESSED);
  const auto parquet_size = qel::file_size(parquet);

  auto start = std::chrono::steady_clock::now();
  const qel::TierResult tiered = qel::tier_dir_to_qel(root.path());
  const double tier_s = seconds_since(start);

  qel::ColdTierGateway gateway(root.path(), "127.0.0.1", 0, cache.path());
  start = std::chrono::steady_clock::now();
  const qel::Bytes served = gateway.materialize("t.parquet");
  const double miss_s = seconds_since(start);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) gateway.materialize("t.parquet");
  const double mem_s = seconds_since(start) / 1000;
  qel::ColdTierGateway second(root.path(), "127.0.0.1", 0, cache.path());
  start = std::chrono::steady_clock::now();
  second.materialize("t.parquet");
  const double disk_s = seconds_since(start);

  std::cout << "\nrows " << rows << ": Parquet (uncompressed) " << qel::with_commas_u(parquet_size)
            << " B, container " << qel::with_commas(tiered.qel_bytes) << " B, tier " << tier_s << " s\n"
            << "served Parquet " << qel::with_commas_u(served->size()) << " B\n"
            << "miss (container -> Parquet, published): " << miss_s << " s\n"
            << "memory hit: " << mem_s * 1e6 << " us\n"
            << "disk hit (new gateway): " << disk_s << " s\n";

  const std::string url = gateway.start() + "/t.parquet";
  if (std::system("command -v wrk >/dev/null 2>&1") == 0) {
    const std::string command = "wrk -t2 -c8 -d" + std::to_string(wrk_seconds) +
                                "s --timeout 10s -H 'Range: bytes=0-65535' " + url;
    std::cout << "\n" << command << "\n" << std::flush;
    if (std::system(command.c_str()) != 0) std::cout << "wrk failed\n";
  } else {
    std::cout << "wrk not installed: no HTTP run\n";
  }
  gateway.stop();
  return 0;
}
