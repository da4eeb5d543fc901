// The Parquet bridge measured by hand:
//   cmake --build build --target bridge_bench && build/bench/bridge_bench [--rows 1000000]
// A generated table (id, price, category, timestamp, flag) is written by
// Arrow as Parquet with zstd and with snappy; to_qel turns the zstd file
// into a container and from_qel_table reads it back. Prints wall times,
// peak RSS after each step, and the container's size next to both Parquet
// files and to xz -9 of the table CSV. Files live in TMPDIR and are removed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <arrow/csv/writer.h>
#include <arrow/io/memory.h>

#include "bench/bench_support.h"
#include "common/file_io.h"
#include "lakehouse/parquet_bridge.h"
#include "tests/support/arrow_tables.h"

namespace {

using qel::bench::peak_rss_mb;
using qel::bench::seconds_since;
using qel::testing_support::arrow_ok;

std::shared_ptr<arrow::Table> generate(long rows) {
  arrow::Int64Builder id;
  arrow::DoubleBuilder price;
  arrow::StringBuilder category;
  arrow::TimestampBuilder at(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
  arrow::BooleanBuilder flag;
  const char* names[] = {"books", "garden", "toys", "food", "tools", "music", "sports"};
  for (long i = 0; i < rows; ++i) {
    arrow_ok(id.Append(1000000 + i));
    arrow_ok(price.Append(static_cast<double>((i * 2654435761u) % 100000) / 100.0));
    arrow_ok(category.Append(names[(i * 7 + i / 13) % 7]));
    arrow_ok(at.Append(1700000000000000LL + i * 1500000LL + (i % 977)));
    arrow_ok(flag.Append(i % 3 == 0));
  }
  std::shared_ptr<arrow::Array> a, b, c, d, e;
  arrow_ok(id.Finish(&a));
  arrow_ok(price.Finish(&b));
  arrow_ok(category.Finish(&c));
  arrow_ok(at.Finish(&d));
  arrow_ok(flag.Finish(&e));
  auto schema = arrow::schema({arrow::field("id", a->type()), arrow::field("price", b->type()),
                               arrow::field("category", c->type()), arrow::field("at", d->type()),
                               arrow::field("flag", e->type())});
  return arrow::Table::Make(schema, {a, b, c, d, e});
}

std::string table_csv(const arrow::Table& table) {
  auto sink = arrow_ok(arrow::io::BufferOutputStream::Create());
  auto options = arrow::csv::WriteOptions::Defaults();
  options.include_header = false;
  arrow_ok(arrow::csv::WriteCSV(table, options, sink.get()));
  return arrow_ok(sink->Finish())->ToString();
}

// Runs `work` in a child process (its own peak memory; standard output
// silenced) and returns (seconds, peak RSS in MiB); exits on failure.
std::pair<double, long> in_child(const std::function<bool()>& work) {
  auto t0 = std::chrono::steady_clock::now();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::ostringstream quiet;
    std::cout.rdbuf(quiet.rdbuf());
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) qel::bench::fail("child step failed");
  return {seconds_since(t0), usage.ru_maxrss / 1024};
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atol(argv[i + 1]);

  qel::TempFile zstd_file(".parquet"), snappy_file(".parquet"), container(".qel");
  const std::string sidecar = container.path() + ".schema.json";
  auto table = generate(rows);
  qel::testing_support::write_parquet(*table, zstd_file.path(), 1 << 20, parquet::Compression::ZSTD);
  qel::testing_support::write_parquet(*table, snappy_file.path(), 1 << 20, parquet::Compression::SNAPPY);
  const std::string csv = table_csv(*table);
  const std::size_t xz = qel::bench::xz9_size(csv);
  table.reset();
  std::printf("rows %ld  table CSV %zu bytes  peak RSS after setup %ld MiB\n", rows, csv.size(), peak_rss_mb());

  auto [to_seconds, to_rss] = in_child([&] {
    qel::to_qel(zstd_file.path(), container.path());
    return true;
  });
  auto [from_seconds, from_rss] = in_child([&] {
    auto back = qel::from_qel_table(container.path());
    return qel::same_table_values(*back, *qel::read_table(zstd_file.path()));
  });
  std::printf("to_qel    %.2f s  peak RSS %ld MiB\n", to_seconds, to_rss);
  std::printf("from_qel  %.2f s  typed table equal to the source (checked in the same child)  peak RSS %ld MiB\n",
              from_seconds, from_rss);
  std::printf("sizes: container %llu  parquet zstd %llu  parquet snappy %llu  xz -9 of the CSV %zu\n",
              static_cast<unsigned long long>(qel::file_size(container.path())),
              static_cast<unsigned long long>(qel::file_size(zstd_file.path())),
              static_cast<unsigned long long>(qel::file_size(snappy_file.path())), xz);
  qel::remove_quietly(sidecar);
  return 0;
}
