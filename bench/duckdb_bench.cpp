// The DuckDB adapter measured by hand:
//   cmake --build build --target duckdb_bench && build/bench/duckdb_bench [--rows 1000000]
// A qcolumnar container of generated rows (int, decimal, text) is read into
// an Arrow table by read_qel (scan, transpose, parse), registered with DuckDB
// and aggregated; next to it DuckDB writes the same table as Parquet itself
// and runs the same aggregate over read_parquet. Inputs live in TMPDIR and
// are removed afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "common/file_io.h"
#include "container/compress.h"
#include "readers/arrow_adapter.h"
#include "readers/duckdb_attach.h"
#include "readers/duckdb_connection.h"

namespace {

using qel::bench::peak_rss_mb;
using qel::bench::seconds_since;

const char* AGGREGATE = "SELECT c2, count(*), sum(c0), avg(c1) FROM t GROUP BY c2 ORDER BY c2 LIMIT 3";

std::string timed_query(const qel::DuckDBConnection& db, const std::string& sql, double& seconds) {
  auto t0 = std::chrono::steady_clock::now();
  qel::DuckDBResult result;
  db.query(sql, result);
  std::string text = qel::result_rows_text(result);
  seconds = seconds_since(t0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atol(argv[i + 1]);

  qel::TempFile csv(".csv"), container(".qel"), parquet(".parquet");
  {
    qel::FileWriter w = csv.writer();
    std::string buf;
    for (long i = 0; i < rows; ++i) {
      buf += std::to_string(i) + "," + std::to_string((i * 2654435761u) % 100000) + "." + std::to_string(i % 100) +
             ",user" + std::to_string(i % 997) + "\n";
      if (buf.size() > (4u << 20)) w.write(buf), buf.clear();
    }
    w.write(buf);
    w.close();
  }
  qel::CompressOptions options;
  options.quiet = true;
  options.keep_queryable = true;
  auto t0 = std::chrono::steady_clock::now();
  qel::compress("qcolumnar", csv.path(), container.path(), options);
  std::printf("rows %ld  csv %llu bytes  container %llu bytes  (compress %.2f s)\n", rows,
              static_cast<unsigned long long>(qel::file_size(csv.path())),
              static_cast<unsigned long long>(qel::file_size(container.path())), seconds_since(t0));

  t0 = std::chrono::steady_clock::now();
  auto table = qel::read_qel(container.path()).table;
  std::printf("read_qel                     %.3f s  (%lld rows, peak RSS %ld MiB)\n", seconds_since(t0),
              static_cast<long long>(table->num_rows()), peak_rss_mb());
  table.reset();

  qel::DuckDBConnection db;
  t0 = std::chrono::steady_clock::now();
  qel::attach_qel(db.get(), "t", container.path());
  std::printf("attach_qel (read + append)   %.3f s\n", seconds_since(t0));
  double q = 0;
  std::string a = timed_query(db, AGGREGATE, q);
  std::printf("aggregate over attached      %.3f s  %s\n", q, a.c_str());

  db.execute("COPY t TO " + std::string("'") + parquet.path() + "' (FORMAT parquet)");
  qel::DuckDBConnection fresh;
  std::string over_parquet = std::string(AGGREGATE).replace(std::string(AGGREGATE).find("FROM t"), 6,
                                                             "FROM read_parquet('" + parquet.path() + "')");
  std::string b = timed_query(fresh, over_parquet, q);
  std::printf("aggregate over DuckDB Parquet %.3f s  %s  (parquet %llu bytes)\n", q, b.c_str(),
              static_cast<unsigned long long>(qel::file_size(parquet.path())));
  std::printf("peak RSS %ld MiB\n", peak_rss_mb());
  return 0;
}
