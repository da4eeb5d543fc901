// The seek/range reader and the catalog measured by hand:
//   build/bench/catalog_bench catalog [--files 1000] [--rows 2000]
//       a catalog over generated day-partitioned qcolumnar containers: build
//       time, then a selective query (one day) and a full query: files
//       opened, bytes read, wall time
//   build/bench/catalog_bench one-group [--groups 100] [--rows 1000] [--keep FILE]
//       one container of --groups row groups: a query touching one group,
//       bytes read against header bytes + the block bytes requested; with
//       --keep the container is written to FILE and left there (to watch
//       the reads with strace -e trace=pread64)
//   build/bench/catalog_bench scan FILE LO HI
//       a scan of column 0 in [LO, HI] on FILE and its stats, nothing else
//       (the driver for strace)
// Inputs are generated in TMPDIR and removed afterwards.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "bench/bench_support.h"
#include "common/file_io.h"
#include "common/printed_forms.h"
#include "container/queryable_stream_compress.h"
#include "readers/qel_catalog.h"
#include "readers/range_reader.h"

namespace {

using qel::bench::seconds_since;

std::uint64_t arg(int argc, char** argv, const std::string& name, std::uint64_t fallback) {
  for (int i = 2; i + 1 < argc; ++i)
    if (argv[i] == name) return std::stoull(argv[i + 1]);
  return fallback;
}

std::string text_arg(int argc, char** argv, const std::string& name) {
  for (int i = 2; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return "";
}

// day,seq,user,amount rows for days [first_day, first_day + days).
void write_container(const std::string& out, std::uint64_t first_day, std::uint64_t days, std::uint64_t rows_per_day,
                     std::optional<std::int64_t> row_group) {
  qel::TempFile csv(".csv");
  {
    qel::FileWriter w = csv.writer();
    std::string buf = "day,seq,user,amount\n";
    for (std::uint64_t d = first_day; d < first_day + days; ++d)
      for (std::uint64_t i = 0; i < rows_per_day; ++i)
        buf += std::to_string(20240000 + d) + "," + std::to_string(d * rows_per_day + i) + ",user" +
               std::to_string((d * 31 + i) % 997) + "," + std::to_string((i * 2654435761u) % 100000) + "." +
               std::to_string(i % 100) + "\n";
    w.write(buf);
    w.close();
  }
  qel::QueryableStreamOptions o;
  o.preset = 6;
  o.row_group = row_group;
  std::ostringstream quiet;
  qel::compress_queryable_streaming("qcolumnar", csv.path(), out, o, quiet);
}

void print_stats(const char* what, const qel::Stats& s, double secs) {
  std::printf("%-10s %s  (%.3fs)\n", what, qel::repr_value(s).c_str(), secs);
}

void bench_catalog(std::uint64_t files, std::uint64_t rows) {
  const std::string folder = (std::filesystem::temp_directory_path() / ("qel-catalog-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(folder);
  auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t f = 0; f < files; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/day%05llu.qel", static_cast<unsigned long long>(f));
    write_container(folder + name, f, 1, rows, std::nullopt);
  }
  std::printf("%llu containers of %llu rows written in %.1fs\n", (unsigned long long)files, (unsigned long long)rows,
              seconds_since(t0));
  t0 = std::chrono::steady_clock::now();
  qel::QELCatalog catalog(folder);
  std::printf("catalog built over %zu files in %.3fs\n", catalog.entries().size(), seconds_since(t0));

  const std::string day = std::to_string(20240000 + files / 2);
  t0 = std::chrono::steady_clock::now();
  qel::QueryResult one = catalog.scan({{qel::QueryValue("day"), qel::QueryValue::array({day, day})}});
  print_stats("one day", one.stats, seconds_since(t0));
  t0 = std::chrono::steady_clock::now();
  qel::QueryResult few = catalog.scan({{qel::QueryValue("day"), qel::QueryValue::array({day, day})},
                                       {qel::QueryValue("amount"), qel::QueryValue::array({0, 500})}});
  print_stats("one day, amount <= 500", few.stats, seconds_since(t0));
  t0 = std::chrono::steady_clock::now();
  qel::QueryResult all = catalog.scan({}, std::vector<qel::QueryValue>{"seq"});
  print_stats("full", all.stats, seconds_since(t0));
  std::filesystem::remove_all(folder);
}

void bench_one_group(std::uint64_t groups, std::uint64_t rows, const std::string& keep) {
  qel::TempFile tmp(".qel");
  const std::string path = keep.empty() ? tmp.path() : keep;
  write_container(path, 0, groups, rows, static_cast<std::int64_t>(rows));
  qel::RangeReader reader(path);
  // seq values inside one group (the header row shifts groups by one row).
  const std::uint64_t first = groups / 2 * rows + 10;
  auto t0 = std::chrono::steady_clock::now();
  qel::QueryResult r = reader.scan({{qel::QueryValue("seq"), qel::QueryValue::array({first, first + 100})}});
  const double secs = seconds_since(t0);
  print_stats("one group", r.stats, secs);
  const long long header = static_cast<long long>(reader.header_bytes());
  const long long requested = r.stats["bytes_read"].get<long long>();
  std::printf("header bytes %lld + block bytes requested %lld = %lld; file_bytes_read %lld; file %llu B\n", header,
              requested, header + requested, r.stats["file_bytes_read"].get<long long>(),
              (unsigned long long)reader.file_size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "catalog") {
    bench_catalog(arg(argc, argv, "--files", 1000), arg(argc, argv, "--rows", 2000));
  } else if (mode == "one-group") {
    bench_one_group(arg(argc, argv, "--groups", 100), arg(argc, argv, "--rows", 1000), text_arg(argc, argv, "--keep"));
  } else if (mode == "scan" && argc == 5) {
    qel::RangeReader reader(argv[2]);
    qel::QueryResult r = reader.scan({{qel::QueryValue(0), qel::QueryValue::array({argv[3], argv[4]})}});
    std::printf("%s\n", qel::repr_value(r.stats).c_str());
  } else {
    std::fprintf(stderr, "usage: catalog_bench catalog|one-group [options] | scan FILE LO HI\n");
    return 2;
  }
  return 0;
}
