// Hand-run benchmark of qcolumnar on tables of many columns: one header row
// and one data row of N columns (default 40,000), line-feed ended or CR-only
// ended, encoded and decoded back; prints the time and the peak memory of
// this process, which should follow the input's bytes, not its column count.
//   build/bench/wide_row_bench [lf|cr] [columns]   (one case per process)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "common/file_io.h"
#include "codecs/qcolumnar/queryable_columnar.h"

int main(int argc, char** argv) {
  const bool cr = argc > 1 && std::strcmp(argv[1], "cr") == 0;
  const long columns = argc > 2 ? std::atol(argv[2]) : 40000;
  const char end = cr ? '\r' : '\n';
  std::string text;
  for (int row = 0; row < 2; ++row) {
    for (long c = 0; c < columns; ++c) {
      if (c) text += ',';
      text += row == 0 ? "c" + std::to_string(c) : std::to_string(c * 7);
    }
    text += end;
  }
  qel::TempFile input(".csv");
  {
    qel::FileWriter w = input.writer();
    w.write(text);
    w.close();
  }
  const auto start = std::chrono::steady_clock::now();
  qel::QueryableColumnar codec;
  qel::EncodeResult encoded = codec.encode(input.path());
  const double encode_s = qel::bench::seconds_since(start);
  const std::string back = qel::QueryableColumnar().decode(encoded.streams);
  if (back != text) qel::bench::fail("round trip");
  std::printf("%s, %ld columns, %.1f KB: encode %.2f s, encode+decode %.2f s, peak RSS %ld MiB\n",
              cr ? "CR-only" : "LF", columns, text.size() / 1e3, encode_s, qel::bench::seconds_since(start),
              qel::bench::peak_rss_mb());
  return 0;
}
