// The queryable path beside DuckDB and xz, by hand, on one table of about
// 100 MB or more (generated, or --csv FILE): wall time and peak RSS of
//   - `qel compress qcolumnar --keep-queryable` (the program, whose summary
//     needs the raw alternative's size) at QEL_THREADS 1, 2 and all cores,
//     next to `xz -9 -T1` of the same file;
//   - compress through the library with quiet set (no raw alternative) at
//     QEL_THREADS 1 and all cores, next to DuckDB writing the same rows as
//     zstd Parquet (CSV in, Parquet out) on one thread and on all;
//   - queries on the container at QEL_THREADS 1 and all, next to DuckDB's
//     same queries on the Parquet file (best of three each, the reader's
//     opening included): full scans with a text equality (a count, and the
//     ids of the matching rows) and with a decimal range (a count), and a
//     selective id range that the zone maps narrow to one row group.
// Every measurement runs in a child process of its own, so peak RSS is its
// own and QEL_THREADS applies. With --reuse DIR the compress steps are left
// out and the queries run on DIR/table.qel and DIR/table.parquet, kept by an
// earlier --keep DIR (the same files before and after a change).
//   cmake --build build --target queryable_speed_bench
//   build/bench/queryable_speed_bench [--rows 3000000] [--csv FILE] [--keep DIR | --reuse DIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/file_io.h"
#include "common/task_pool.h"
#include "container/compress.h"
#include "readers/duckdb_connection.h"
#include "readers/qel_reader.h"

namespace {

using qel::bench::seconds_since;

// An id, a timestamp, a decimal and two low-cardinality texts.
void generate(qel::TempFile& file, long rows) {
  qel::FileWriter w = file.writer();
  std::string buf = "id,ts,amount,city,status\n";
  const char* cities[] = {"Berlin", "Paris",  "London", "Madrid", "Rome",     "Vienna",
                          "Prague", "Warsaw", "Lisbon", "Dublin", "Helsinki", "Oslo"};
  const char* states[] = {"ok", "pending", "failed", "refunded", "cancelled"};
  unsigned long x = 42;
  long t = 1704067200;  // 2024-01-01
  for (long i = 0; i < rows; ++i) {
    x = x * 6364136223846793005ul + 1442695040888963407ul;
    t += static_cast<long>((x >> 33) % 21);
    std::time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
    double u = static_cast<double>((x >> 11) % 1000000 + 1) / 1000001.0;
    double amount = std::exp(3.0 + 1.2 * std::sqrt(-2 * std::log(u)) * std::cos(6.2831853 * ((x >> 40) % 1000) / 1000.0));
    unsigned pick = (x >> 50) % 100;
    const char* state = pick < 80 ? states[0] : pick < 88 ? states[1] : pick < 93 ? states[2] : pick < 97 ? states[3] : states[4];
    char line[160];
    int n = std::snprintf(line, sizeof line, "%ld,%s,%.2f,%s,%s\n", 1000000 + i, ts, amount, cities[(x >> 20) % 12], state);
    buf.append(line, static_cast<std::size_t>(n));
    if (buf.size() > (8u << 20)) w.write(buf), buf.clear();
  }
  w.write(buf);
  w.close();
}

struct Measured {
  double seconds = 0;
  long peak_mb = 0;
  int status = 0;
};

// Runs `child` in a forked process with QEL_THREADS set (empty: unset).
Measured in_child(const std::string& threads, const std::function<int()>& child) {
  std::fflush(stdout);  // or the child prints what is buffered again
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!threads.empty()) setenv("QEL_THREADS", threads.c_str(), 1);
    _exit(child());
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return {seconds_since(t0), ru.ru_maxrss / 1024, WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

int exec_quiet(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
  if (!freopen(out_path.c_str(), "w", stdout)) return 127;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  return 127;
}

void row(const char* what, const std::string& threads, const Measured& m, const char* note = "") {
  std::printf("  %-46s %-8s %8.2f s %7ld MB  %s%s\n", what, threads.c_str(), m.seconds, m.peak_mb, note,
              m.status ? "  (FAILED)" : "");
  std::fflush(stdout);
}

// Best of three runs of `run`, which returns its own time in seconds.
double best_of_three(const std::function<double()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, run());
  return best;
}

// One query, as the reader takes it and as DuckDB's SQL over the Parquet file.
struct BenchQuery {
  const char* label;
  const char* column;
  qel::QueryValue predicate;
  bool ids;  // the ids of the matching rows, else a count
  const char* sql;  // %s: the Parquet file
};

std::vector<BenchQuery> bench_queries() {
  using J = qel::QueryValue;
  return {
      {"count where status = 'failed'", "status", J::array({"=", "failed"}), false,
       "SELECT count(*) FROM '%s' WHERE status = 'failed'"},
      {"ids where city = 'Paris'", "city", J::array({"=", "Paris"}), true, "SELECT id FROM '%s' WHERE city = 'Paris'"},
      {"count where amount 100..200", "amount", J::array({"100", "200"}), false,
       "SELECT count(*) FROM '%s' WHERE amount BETWEEN 100 AND 200"},
      {"ids where id 1500000..1500999", "id", J::array({"1500000", "1500999"}), true,
       "SELECT id FROM '%s' WHERE id BETWEEN 1500000 AND 1500999"},
  };
}

std::string sql(const char* form, const std::string& path) {
  char text[1024];
  std::snprintf(text, sizeof text, form, path.c_str());
  return text;
}

void run_queries(const std::string& container, const std::string& parquet, const std::string& all) {
  std::printf("\n  container %llu bytes, parquet %llu bytes\n", static_cast<unsigned long long>(qel::file_size(container)),
              static_cast<unsigned long long>(qel::file_size(parquet)));
  std::printf("  queries (best of three, in-process time):\n");
  const std::vector<BenchQuery> queries = bench_queries();
  for (const std::string& t : {std::string("1"), all}) {
    in_child(t, [&] {
      for (const BenchQuery& q : queries) {
        std::size_t matched = 0;
        double s = best_of_three([&] {
          auto t0 = std::chrono::steady_clock::now();
          qel::QELReader reader(container);
          matched = 0;
          qel::Where where{{qel::QueryValue(q.column), q.predicate}};
          qel::Select select = q.ids ? qel::Select(std::vector<qel::QueryValue>{qel::QueryValue("id")})
                                     : qel::Select(std::vector<qel::QueryValue>{});
          reader.scan_each(where, select, [&](qel::Row&&) { ++matched; });
          return seconds_since(t0);
        });
        std::printf("  qel: %-41s %-8s %8.3f s  (%zu rows)\n", q.label, t.c_str(), s, matched);
      }
      std::fflush(stdout);
      return 0;
    });
  }
  for (int one = 1; one >= 0; --one) {
    in_child("", [&] {
      qel::DuckDBConnection db;
      if (one) db.execute("SET threads = 1");
      for (const BenchQuery& q : queries) {
        std::size_t n = 0;
        double s = best_of_three([&] {
          auto t0 = std::chrono::steady_clock::now();
          qel::DuckDBResult result;
          db.query(sql(q.sql, parquet), result);
          n = result.row_count();
          return seconds_since(t0);
        });
        std::printf("  DuckDB: %-38s %-8s %8.3f s  (%zu result rows)\n", q.label, one ? "1" : all.c_str(), s, n);
      }
      std::fflush(stdout);
      return 0;
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 3000000;
  std::string csv_path, keep, reuse;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rows")) rows = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--csv")) csv_path = argv[i + 1];
    if (!std::strcmp(argv[i], "--keep")) keep = argv[i + 1];
    if (!std::strcmp(argv[i], "--reuse")) reuse = argv[i + 1];
  }
  const std::string all = std::to_string(std::thread::hardware_concurrency());
  if (!reuse.empty()) {
    run_queries(reuse + "/table.qel", reuse + "/table.parquet", all);
    return 0;
  }
  const std::string qel_program = std::string(QEL_BINARY_DIR) + "/bin/qel";
  qel::TempFile generated(".csv"), container(".qel"), library_out(".qel");
  // DuckDB puts a new file under the name it is given, which a temporary
  // file's lock does not cover (a concurrent run once removed it as a
  // leftover): the Parquet file goes into a folder held by its own lock.
  qel::TempDir parquet_dir;
  const std::string parquet_path = parquet_dir.path() + "/table.parquet";
  if (csv_path.empty()) {
    csv_path = generated.path();
    generate(generated, rows);
  }
  std::printf("table %s: %.1f MB; cores %s\n\n", csv_path.c_str(), qel::file_size(csv_path) / 1e6, all.c_str());
  std::printf("  %-46s %-8s %10s %10s\n", "step", "threads", "wall", "peak RSS");

  Measured xz = in_child("", [&] { return exec_quiet({"xz", "-9", "-T1", "-c", csv_path}); });
  row("xz -9 -T1", "1", xz);
  for (const std::string& t : {std::string("1"), std::string("2"), all}) {
    Measured m = in_child(t, [&] {
      return exec_quiet({qel_program, "compress", "qcolumnar", csv_path, container.path(), "--keep-queryable"});
    });
    char note[64];
    std::snprintf(note, sizeof note, "%.2fx xz", m.seconds / xz.seconds);
    row("qel compress qcolumnar --keep-queryable", t, m, note);
  }
  std::printf("  container: %llu bytes\n", static_cast<unsigned long long>(qel::file_size(container.path())));

  Measured duck_write[2];
  for (int one = 1; one >= 0; --one) {
    duck_write[one] = in_child("", [&] {
      qel::DuckDBConnection db;
      if (one) db.execute("SET threads = 1");
      db.execute("COPY (SELECT * FROM read_csv('" + csv_path + "')) TO '" + parquet_path +
                 "' (FORMAT parquet, COMPRESSION zstd)");
      return 0;
    });
    row("DuckDB: CSV to zstd Parquet", one ? "1" : all, duck_write[one]);
  }
  std::printf("  parquet: %llu bytes\n", static_cast<unsigned long long>(qel::file_size(parquet_path)));
  for (const std::string& t : {std::string("1"), all}) {
    Measured m = in_child(t, [&] {
      qel::CompressOptions o;
      o.quiet = true;
      o.keep_queryable = true;
      qel::compress("qcolumnar", csv_path, library_out.path(), o);
      return 0;
    });
    char note[64];
    std::snprintf(note, sizeof note, "%.1fx DuckDB (all cores)", m.seconds / duck_write[0].seconds);
    row("library compress, quiet, keep_queryable", t, m, note);
  }

  run_queries(container.path(), parquet_path, all);
  if (!keep.empty()) {
    qel::write_file_atomic(keep + "/table.qel", qel::read_file(container.path()));
    qel::write_file_atomic(keep + "/table.parquet", qel::read_file(parquet_path));
  }
  return 0;
}
