// Bundle tool throughput and peak memory: create, extract and verify of a
// bundle of generated 1 MiB entries (mixed CSV, log and NDJSON text). Run by
// hand, one operation per process so that peak RSS is its own:
//   build/bench/bundle_bench create [entries]   (writes the bundle, keeps it)
//   build/bench/bundle_bench extract
//   build/bench/bundle_bench verify
// The inputs and the bundle live in $TMPDIR/qel-bundle-bench/; "clean"
// removes that folder.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bundle/bundle_create.h"
#include "bundle/bundle_read.h"
#include "common/file_io.h"

namespace {

namespace fs = std::filesystem;
using qel::bench::peak_rss_mb;
using qel::bench::seconds_since;

constexpr std::size_t kEntryBytes = 1u << 20;

std::string entry_text(int i) {
  std::string s;
  int row = 0;
  while (s.size() < kEntryBytes) {
    switch (i % 3) {
      case 0:
        s += std::to_string(row) + ",sensor" + std::to_string(row % 17) + "," + std::to_string((row * 31 + i) % 1000) +
             "." + std::to_string(row % 10) + ",ok\n";
        break;
      case 1:
        s += "2024-03-0" + std::to_string(1 + row % 9) + "T12:" + std::to_string(10 + row % 50) + ":00Z INFO job " +
             std::to_string(row % 400) + " finished in " + std::to_string(row % 977) + "ms\n";
        break;
      default:
        s += "{\"id\":" + std::to_string(row) + ",\"user\":\"u" + std::to_string(row % 91) +
             "\",\"score\":" + std::to_string((row * 7) % 500) + "}\n";
    }
    ++row;
  }
  s.resize(kEntryBytes);
  s.back() = '\n';
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "create";
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / "qel-bundle-bench";
  const std::string bundle = (root / "bench.qelb").string();
  std::ostringstream lines;  // the tools' own lines, not part of the report

  if (op == "clean") {
    fs::remove_all(root);
    return 0;
  }
  if (op == "create") {
    const int entries = argc > 2 ? std::atoi(argv[2]) : 100;
    fs::create_directories(root / "in");
    std::vector<std::string> paths;
    for (int i = 0; i < entries; ++i) {
      const std::string suffix = i % 3 == 0 ? ".csv" : i % 3 == 1 ? ".log" : ".ndjson";
      paths.push_back((root / "in" / ("entry" + std::to_string(i) + suffix)).string());
      qel::write_file_atomic(paths.back(), entry_text(i));
    }
    const double mb = entries * static_cast<double>(kEntryBytes) / 1e6;
    const auto t0 = std::chrono::steady_clock::now();
    qel::bundle::create(bundle, paths, true, lines);
    const double t = seconds_since(t0);
    std::printf("create  %d entries, %.1f MB -> %llu B: %.2f MB/s, peak RSS %ld MB\n", entries, mb,
                static_cast<unsigned long long>(qel::file_size(bundle)), mb / t, peak_rss_mb());
    return 0;
  }
  const double mb = [&] {
    double total = 0;
    for (const auto& r : qel::bundle::list_entries(bundle)) total += r["size"].get<double>();
    return total / 1e6;
  }();
  const auto t0 = std::chrono::steady_clock::now();
  if (op == "extract") {
    const std::string out = (root / "out").string();
    fs::remove_all(out);
    qel::bundle::extract(bundle, out, std::nullopt, true, lines);
  } else if (op == "verify") {
    qel::bundle::verify(bundle, lines);
  } else {
    std::fprintf(stderr, "usage: bundle_bench create [entries] | extract | verify | clean\n");
    return 2;
  }
  const double t = seconds_since(t0);
  std::printf("%-7s %.1f MB: %.2f MB/s, peak RSS %ld MB\n", op.c_str(), mb, mb / t, peak_rss_mb());
  return 0;
}
