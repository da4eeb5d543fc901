// Hand-run benchmark of the queryable codecs on a generated sorted CSV (and
// optionally a real one): encode MB/s with block back-end "auto" (every block
// compressed twice, with xz and zstd) and "zstd", encode_streaming peak RSS
// on its own (measured in a child process), a one-group range query's block
// bytes read against all block bytes, full-scan decode MB/s, and container
// size against xz -9 of the whole CSV.
//   build/bench/queryable_bench [--mb 1024] [--groups 100] [--csv real.csv]
#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/file_io.h"
#include "codecs/qcolumnar/queryable_columnar.h"
#include "bench/bench_support.h"

namespace {

using qel::bench::xz9_size;
using qel::bench::seconds_since;

std::string generate(std::size_t bytes) {
  std::string s = "ts,user_id,amount,city,status\n";
  const char* cities[] = {"oslo", "lima", "pune", "kyiv", "rome", "baku"};
  const char* states[] = {"ok", "ok", "ok", "retry", "fail"};
  unsigned x = 7;
  for (long i = 0; s.size() < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    char line[160];
    int n = std::snprintf(line, sizeof line, "%ld,%u,%u.%02u,%s,%s\n", 1700000000L + i * 3, (x >> 8) % 500000,
                          (x >> 4) % 10000, x % 100, cities[(x >> 12) % 6], states[(x >> 20) % 5]);
    s.append(line, static_cast<std::size_t>(n));
  }
  return s;
}

std::size_t total_size(const qel::StreamMap& s) {
  std::size_t n = 0;
  for (const auto& [name, bytes] : s) n += bytes.size();
  return n;
}

void run(const std::string& path, std::size_t groups) {
  std::string csv = qel::read_file(path);
  std::size_t lines = 0;
  for (char c : csv) lines += c == '\n';
  std::int64_t rg = static_cast<std::int64_t>(lines / groups + 1);
  double mb = csv.size() / 1e6;
  std::printf("%s: %.1f MB, %zu lines, row group %lld\n", path.c_str(), mb, lines, static_cast<long long>(rg));

  qel::EncodeResult enc;
  for (const char* backend : {"zstd", "auto"}) {
    qel::QueryableColumnar codec(",", rg);
    codec.set_block_backend(backend);
    auto t0 = std::chrono::steady_clock::now();
    enc = codec.encode(path);
    double s = seconds_since(t0);
    std::printf("  encode (%s): %.1f MB/s, %zu bytes of streams%s\n", backend, mb / s, total_size(enc.streams),
                std::strcmp(backend, "auto") == 0 ? "  (each block compressed with xz and zstd)" : "");
  }

  pid_t child = fork();
  if (child == 0) {
    qel::QueryableColumnar codec(",", rg);
    codec.encode_streaming(path, rg);
    _exit(0);
  }
  int status = 0;
  struct rusage ru {};
  wait4(child, &status, 0, &ru);
  std::printf("  encode_streaming peak RSS: %.1f MB (input %.1f MB)\n", ru.ru_maxrss / 1024.0, mb);

  qel::QueryableColumnar reader;
  qel::QueryMeta meta = reader._parse_meta(*enc.streams.find("meta"));
  auto index = reader._parse_index(*enc.streams.find("index"), meta);
  // A range on column 0 covering about one row group in the middle.
  std::size_t mid = static_cast<std::size_t>(meta.nrg / 2) * meta.ncols;
  qel::Where where;
  if (meta.coltypes[0] == qel::T_INT && std::holds_alternative<std::int64_t>(index[mid].zmin)) {
    std::int64_t lo = std::get<std::int64_t>(index[mid].zmin) + 1;
    where = {{qel::QueryValue(0), qel::QueryValue::array({lo, lo + 10})}};
  }
  auto t1 = std::chrono::steady_clock::now();
  qel::QueryResult q = reader.query(enc.streams, where);
  std::printf("  range query: %zu rows, %.4f s, read %s of %s block bytes (%.2f%%)\n", q.rows.size(),
              seconds_since(t1), q.stats["bytes_read"].dump().c_str(), q.stats["total_block_bytes"].dump().c_str(),
              100.0 * q.stats["bytes_read"].get<double>() / q.stats["total_block_bytes"].get<double>());

  auto t2 = std::chrono::steady_clock::now();
  std::string back = qel::QueryableColumnar().decode(enc.streams);
  std::printf("  full decode: %.1f MB/s, %s\n", mb / seconds_since(t2), back == csv ? "exact" : "MISMATCH");
  std::printf("  container streams %zu bytes vs xz -9 of the CSV %zu bytes\n", total_size(enc.streams),
              xz9_size(csv));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 200, groups = 100;
  std::string real;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mb")) mb = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--groups")) groups = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--csv")) real = argv[i + 1];
  }
  qel::TempFile f(".csv");
  {
    std::ofstream(f.path(), std::ios::binary) << generate(mb << 20);
  }
  run(f.path(), groups);
  if (!real.empty()) run(real, groups);
  return 0;
}
