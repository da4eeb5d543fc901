// Query and region extraction measured by hand, one mode per process so peak
// RSS is its own:
//   build/bench/query_bench query [--mb 1024]    a qcolumnar container of generated rows: wall time and
//                                    block bytes read by a selective and a full query, next to xz -dc | awk
//   build/bench/query_bench region [--mb 2048]   a vcf stream container: region extraction time and peak RSS
// Inputs are generated in TMPDIR and removed afterwards.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cli/vcf_region.h"
#include "common/file_io.h"
#include "container/queryable_stream_compress.h"
#include "container/stream_compress.h"
#include "readers/qel_reader.h"
#include "bench/bench_support.h"

namespace {

using qel::bench::peak_rss_mb;
using qel::bench::seconds_since;
using qel::bench::shell_quoted;

// Writes about `mb` MB of lines made by `line(i)`; returns the line count.
template <class LineFn>
std::uint64_t generate(qel::TempFile& file, std::uint64_t mb, LineFn line, const std::string& head = "") {
  // Lines gather in a buffer that is written once it passes 4 MiB.
  qel::FileWriter w = file.writer();
  std::string buf = head;
  std::uint64_t written = 0, i = 0;
  // Only flushed bytes count toward the limit, so the file overshoots: with mb = 1, the first
  // flush already holds more than 4 MiB, the loop ends, and the file is about 4 MiB.
  while (written < mb << 20) {
    buf += line(i++);
    if (buf.size() > (4u << 20)) {
      written += buf.size();
      w.write(buf);
      buf.clear();
    }
  }
  w.write(buf);
  w.close();
  // The count covers the generated lines only; the head is not included.
  return i;
}

// A nonzero status from std::system is reported on stderr, but the elapsed time is still returned
// and used.
double shell_seconds(const std::string& command) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
  return seconds_since(t0);
}

// A generated CSV is compressed both into a qcolumnar container and with single-threaded xz -6.
// Selective and full scans on the container are then timed against xz -dc | awk over the whole
// file.
void bench_query(std::uint64_t mb) {
  qel::TempFile csv(".csv"), qel_file(".qel"), xz_file(".csv.xz");
  std::uint64_t rows = generate(
      csv, mb,
      [](std::uint64_t i) {
        // Column 0 is the row number, so ids increase with the rows and a range on column 0 picks
        // out one contiguous run; ts is 1700000000 + 7i.
        return std::to_string(i) + "," + std::to_string(1700000000 + i * 7) + ",user" + std::to_string(i % 9973) +
               "," + std::to_string((i * 2654435761u) % 100000) + "." + std::to_string(i % 100) + "\n";
      },
      "id,ts,user,amount\n");
  std::ostringstream quiet;
  qel::compress_queryable_streaming("qcolumnar", csv.path(), qel_file.path(), {}, quiet);
  shell_seconds("xz -6 -T1 -c " + shell_quoted(csv.path()) + " > " + shell_quoted(xz_file.path()));
  std::printf("rows %llu, csv %llu B, qcolumnar %llu B, xz -6 %llu B\n", (unsigned long long)rows,
              (unsigned long long)qel::file_size(csv.path()), (unsigned long long)qel::file_size(qel_file.path()),
              (unsigned long long)qel::file_size(xz_file.path()));

  // The bounds are strings spanning 1001 ids starting at the middle row.
  const std::string lo = std::to_string(rows / 2), hi = std::to_string(rows / 2 + 1000);
  for (bool selective : {true, false}) {
    auto t0 = std::chrono::steady_clock::now();
    // The reader is opened inside each pass, so opening is counted in that pass's total.
    qel::QELReader reader(qel_file.path());
    double open_s = seconds_since(t0);
    qel::Where where;
    // The full pass leaves the Where empty, so every block is read and matched is the row count.
    if (selective) where.emplace_back(qel::QueryValue(0), qel::QueryValue::array({lo, hi}));
    qel::QueryResult r = reader.scan(where);
    std::printf("%-9s open %.2fs, total %.2fs, matched %lld, block bytes read %lld / %lld\n",
                selective ? "selective" : "full", open_s, seconds_since(t0), r.stats["matched"].get<long long>(),
                r.stats["bytes_read"].get<long long>(), r.stats["total_block_bytes"].get<long long>());
  }
  // NR>1 skips the header and awk compares $1 numerically. Both pipelines decompress the whole xz
  // file, and the count from wc -l is thrown away.
  double awk_sel = shell_seconds("xz -dc " + shell_quoted(xz_file.path()) + " | awk -F, 'NR>1 && $1>=" + lo +
                                 " && $1<=" + hi + "' | wc -l > /dev/null");
  double awk_full = shell_seconds("xz -dc " + shell_quoted(xz_file.path()) + " | awk -F, 'NR>1' | wc -l > /dev/null");
  std::printf("xz -dc | awk: selective %.2fs, full %.2fs (reads all %llu compressed bytes each time)\n", awk_sel,
              awk_full, (unsigned long long)qel::file_size(xz_file.path()));
  std::printf("peak RSS %ld MB\n", peak_rss_mb());
}

// A VCF with 20 sample columns is compressed as a stream container at preset 1, then one region is
// extracted from it with xz blocks.
void bench_region(std::uint64_t mb) {
  qel::TempFile vcf(".vcf"), src(".qel"), out(".qel");
  std::string head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (int s = 0; s < 20; ++s) head += "\tS" + std::to_string(s);
  head += "\n";
  std::uint64_t lines = generate(
      vcf, mb,
      [](std::uint64_t i) {
        // The chromosome is 1 + i % 22, so one line in 22 is on chromosome 7; the position 1000 +
        // 3i rises across all lines.
        std::string l = std::to_string(1 + i % 22) + "\t" + std::to_string(1000 + i * 3) + "\t.\tA\tG\t50\tPASS\t.\tGT";
        // A sample gets 0/1 when (i + s) % 7 == 0 and 0/0 otherwise.
        for (int s = 0; s < 20; ++s) l += (i + s) % 7 ? "\t0/0" : "\t0/1";
        return l + "\n";
      },
      head);
  std::ostringstream quiet;
  qel::StreamCompressOptions o;
  o.preset = 1;
  qel::compress_stream("vcf", qel::StreamInput::from_path(vcf.path()), src.path(), o, quiet);
  // Peak RSS is taken after compression, so the value printed after extraction can be compared
  // with what compression alone reached.
  long rss_before = peak_rss_mb();
  auto t0 = std::chrono::steady_clock::now();
  // Positions run to 1000 + 3(lines - 1), so the end 1000 + lines reaches about the first third of
  // the lines.
  std::uint64_t kept = qel::extract_vcf_region(src.path(), "7:1000-" + std::to_string(1000 + lines), out.path(),
                                               qel::B_XZ, 1, quiet);
  std::printf("lines %llu, vcf %llu B, stream container %llu B\n", (unsigned long long)lines,
              (unsigned long long)qel::file_size(vcf.path()), (unsigned long long)qel::file_size(src.path()));
  std::printf("region: %llu variants kept in %.2fs; peak RSS %ld MB before, %ld MB after\n", (unsigned long long)kept,
              seconds_since(t0), rss_before, peak_rss_mb());
}

// The search starts at argv[2] because argv[1] is the mode, and "--mb" counts only when a value
// follows it; std::stoull throws on a non-numeric value.
std::uint64_t mb_arg(int argc, char** argv, std::uint64_t fallback) {
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--mb") return std::stoull(argv[i + 1]);
  return fallback;
}

}  // namespace

// Any mode other than query or region prints usage and exits with 2.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "query") {
    bench_query(mb_arg(argc, argv, 1024));
  } else if (mode == "region") {
    bench_region(mb_arg(argc, argv, 2048));
  } else {
    std::fprintf(stderr, "usage: query_bench query|region [--mb N]\n");
    return 2;
  }
  return 0;
}
